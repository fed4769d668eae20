// Every node type evaluated from more threads than there are cores, through
// the links a scene makes of them: a scalar reader into the volume shader's
// Density and into the blackbody's temperature, the blackbody into the
// shader's AmbientColor, a vec3 reader into its DiffuseColor and an int
// reader into its DensityLightMult. Every shading point, on every thread,
// must come out bit for bit as on one thread. The thread-sanitizer build
// runs this program.

#include "small_grids.h"
#include "test_support.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <thread>

using namespace vdbshade;

namespace {

class ConcurrentEvaluation : public test::PluginTest
{
protected:
    Node* reader(const char* type, const std::string& grid)
    {
        Node* n = create(type, grid);
        universe->setString(n, "FilePath", dir.path().string());
        universe->setString(n, "FileName", "mixed");
        universe->setString(n, "GridName", grid);
        return n;
    }

    test::TempDir dir;
};

/// One evaluation: a node, the kind of ray, the point.
struct Job
{
    const Node* node;
    uint32_t rayType;
    Vector position;
};

TEST_F(ConcurrentEvaluation, EveryNodeTypeThroughLinksMatchesOneThread)
{
    test::WriteSmallGridFiles(dir.path());
    Node* density = reader("VDBGridReaderScalar_ai", "density");
    Node* vel = reader("VDBGridReaderVec3_ai", "vel");
    Node* flags = reader("VDBGridReaderInt_ai", "flags");
    Node* heat = create("VDBBlackbody_ai", "heat");
    Node* shader = create("VDBVolumeShaderSimple_ai", "shader");
    universe->link(heat, "temperature", density);
    universe->link(shader, "Density", density);
    universe->link(shader, "AmbientColor", heat);
    universe->link(shader, "DiffuseColor", vel);
    universe->link(shader, "DensityLightMult", flags);
    universe->setFloat(shader, "ScatteringPhase", 0.3f);
    universe->update();
    ASSERT_TRUE(log.messages().empty());

    // Points over the grids' data (about [-2, 4] x [-2.5, 1.3] x [-2, 1.8])
    // and a margin of background around it.
    std::vector<Job> jobs;
    for (int k = 0; k < 1500; ++k) {
        const auto spread = [k](double step) { return float(step * k - std::floor(step * k)); };
        const Vector p{-2.5f + 7.0f * spread(0.618034), -3.0f + 5.0f * spread(0.414214),
                       -2.5f + 5.0f * spread(0.732051)};
        for (const Node* n : {density, vel, flags, heat}) jobs.push_back({n, RAY_CAMERA, p});
        jobs.push_back({shader, RAY_CAMERA, p});
        jobs.push_back({shader, RAY_SHADOW, p});
    }
    auto run = [&](const Job& job) {
        ShaderGlobals sg = host::makeShaderGlobals(job.position, job.rayType);
        universe->evaluate(job.node, sg);
        return sg;
    };
    std::vector<ShaderGlobals> expected;
    int lit = 0;
    for (const Job& job : jobs) {
        expected.push_back(run(job));
        lit += job.node == heat && expected.back().result.rgb.r > 0.0f;
    }
    ASSERT_GT(lit, 100) << "the blackbody should see temperatures from the grid";

    const unsigned threads = std::max(2u, std::thread::hardware_concurrency()) + 2;
    constexpr int kRounds = 3;
    std::vector<std::size_t> mismatches(threads, 0);
    std::atomic<unsigned> ready{0};
    std::vector<std::thread> pool;
    for (unsigned t = 0; t < threads; ++t)
        pool.emplace_back([&, t] {
            // Start together, each at its own place in the list.
            ready.fetch_add(1);
            while (ready.load() < threads) std::this_thread::yield();
            const std::size_t start = t * jobs.size() / threads;
            for (int round = 0; round < kRounds; ++round)
                for (std::size_t k = 0; k < jobs.size(); ++k) {
                    const std::size_t j = (start + k) % jobs.size();
                    const ShaderGlobals sg = run(jobs[j]);
                    mismatches[t] += std::memcmp(&sg, &expected[j], sizeof sg) != 0;
                }
        });
    for (std::thread& th : pool) th.join();
    for (unsigned t = 0; t < threads; ++t) EXPECT_EQ(mismatches[t], 0u) << "thread " << t << " of " << threads;
}

} // namespace
