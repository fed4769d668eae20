// Damaged .vdb files through the reader nodes of the dlopen-ed plug-in: each
// small valid file, cut short and bit-flipped at a few hundred fixed places.
// Whatever the damage, a reader must not crash or hang; where OpenVDB itself
// can no longer read the grid, the node logs exactly one warning and answers
// zero; where it still can, the node logs nothing; and Finish gives every
// block back. Copies on which OpenVDB itself crashes (see isolated_read.h)
// are listed, not run.

#include "isolated_read.h"
#include "small_grids.h"
#include "test_support.h"
#include "vdb_file_check.h"

#include <openvdb/io/File.h>
#include <openvdb/openvdb.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>

using namespace vdbshade;
using host::Severity;

namespace {

struct Damage
{
    std::string name;
    std::string bytes;
};

/// A few hundred damaged copies of @a intact, the same on every run: every
/// cut in the first 48 bytes (magic, version, header) and 80 spread over the
/// rest; a flipped bit in each of the first 64 bytes and at 80 places drawn
/// from a fixed seed.
std::vector<Damage> DamagedCopies(const std::string& intact)
{
    std::vector<Damage> out;
    const std::size_t n = intact.size();
    auto cut = [&](std::size_t length) { out.push_back({"cut at " + std::to_string(length), intact.substr(0, length)}); };
    auto flip = [&](std::size_t offset, int bit) {
        std::string bytes = intact;
        bytes[offset] = char(bytes[offset] ^ (1 << bit));
        out.push_back({"bit " + std::to_string(bit) + " of byte " + std::to_string(offset), bytes});
    };
    for (std::size_t length = 0; length < std::min<std::size_t>(48, n); ++length) cut(length);
    for (std::size_t k = 0; k < 80 && n > 48; ++k) cut(48 + (n - 48) * k / 80);
    for (std::size_t offset = 0; offset < std::min<std::size_t>(64, n); ++offset) flip(offset, int(offset % 8));
    std::mt19937 random(20240611);
    for (int k = 0; k < 80; ++k) {
        const uint32_t r = random();
        flip(r % n, int((r >> 24) % 8));
    }
    return out;
}

std::string ReadBytes(const std::filesystem::path& file)
{
    std::ifstream in(file, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

/// Points to sample: fixed ones, and some spread over the active voxels of
/// the intact file's grid.
std::vector<Vector> SamplePoints(const test::SmallGridFile& file)
{
    std::vector<Vector> points = {{0, 0, 0}, {0.3f, -0.7f, 1.1f}, {-1.9f, 2.2f, 0.45f}, {1e6f, 0, 0}};
    openvdb::io::File intact(file.path.string());
    intact.open(/*delayLoad=*/false);
    const openvdb::GridBase::Ptr grid = intact.readGrid(file.gridName);
    const openvdb::CoordBBox box = grid->evalActiveVoxelBoundingBox();
    if (!box.empty()) {
        const openvdb::Vec3d lo = box.min().asVec3d(), ext = box.extents().asVec3d();
        for (const double f : {0.21, 0.5, 0.77}) {
            const openvdb::Vec3d w = grid->transform().indexToWorld(lo + ext * f);
            points.push_back({float(w.x()), float(w.y()), float(w.z())});
        }
    }
    return points;
}

class DamagedFiles : public test::PluginTest
{
protected:
    static void SetUpTestSuite()
    {
        openvdb::initialize();
        test::LimitMemory(512);
    }

    /// Runs every damaged copy of @a file through a reader node; returns the
    /// number of copies that still loaded.
    int RunDamagedCopies(const test::SmallGridFile& file)
    {
        const std::string label = file.path.filename().string() + ", grid '" + file.gridName + "'";
        const std::string intact = ReadBytes(file.path);
        const std::filesystem::path damaged = dir / "damaged.vdb";
        Node* node = universe->node(file.nodeType);
        if (!node) node = create(file.nodeType, file.nodeType);
        universe->setString(node, "FilePath", dir.path().string());
        universe->setString(node, "FileName", "damaged");
        universe->setString(node, "GridName", file.gridName);

        int stillLoads = 0;
        std::vector<std::string> faults, openVdbDefects;
        const std::vector<Vector> points = SamplePoints(file);
        const std::size_t resultBytes = file.nodeType == "VDBGridReaderVec3_ai" ? sizeof(Vector) : sizeof(float);
        const std::vector<Damage> copies = DamagedCopies(intact);
        // OpenVDB's verdicts first, from a file of the child's own.
        const std::filesystem::path checked = dir / "checked.vdb";
        std::vector<std::string> hows;
        const std::vector<test::OpenVdbVerdict> verdicts = test::ReadEachInChildProcesses(
            copies.size(),
            [&](std::size_t i) {
                std::ofstream(checked, std::ios::binary | std::ios::trunc) << copies[i].bytes;
                return checked.string();
            },
            file.gridName, file.nodeType, &hows);
        for (std::size_t i = 0; i < copies.size(); ++i) {
            const Damage& d = copies[i];
            const test::OpenVdbVerdict verdict = verdicts[i];
            if (verdict == test::OpenVdbVerdict::Defect) {
                openVdbDefects.push_back(d.name + " (" + hows[i] + ")");
                continue;
            }
            std::ofstream(damaged, std::ios::binary | std::ios::trunc) << d.bytes;
            bool loads = verdict == test::OpenVdbVerdict::Loads;
            auto fault = [&](const std::string& what) { faults.push_back(label + ", " + d.name + ": " + what); };

            log.clear();
            const std::size_t before = host::MemoryAccount::outstanding();
            universe->callInitialize(node);
            // A root that counts more tiles or children than the rest of the
            // file holds (a cut file, often): OpenVDB reads on past the end
            // and returns what it read last, the node refuses the file.
            if (loads && log.messages().size() == 1 &&
                log.messages()[0].text.find(kDamagedRootCounts) != std::string::npos)
                loads = false;
            stillLoads += loads;
            const std::size_t warnings = log.count(Severity::Warning);
            if (warnings != (loads ? 0u : 1u) || log.messages().size() != warnings)
                fault(std::to_string(warnings) + " warnings and " + std::to_string(log.messages().size()) +
                      " messages where OpenVDB " + (loads ? "reads the grid" : "fails"));
            for (const Vector& p : points) {
                ShaderGlobals sg = host::makeShaderGlobals(p);
                std::memset(&sg.result, 0x7f, sizeof sg.result);
                universe->callEvaluate(node, sg);
                const ShaderResult zero{};
                if (!loads && std::memcmp(&sg.result, &zero, resultBytes) != 0) fault("a failed node answered non-zero");
            }
            universe->callFinish(node);
            if (host::MemoryAccount::outstanding() != before) fault("blocks kept after Finish");
        }
        EXPECT_EQ(host::MemoryAccount::badFrees(), 0u) << label;
        EXPECT_EQ(faults.size(), 0u) << "the first: " << (faults.empty() ? "" : faults.front());
        // Reported, not failed: they are OpenVDB's to fix.
        if (!openVdbDefects.empty()) {
            std::printf("%s: OpenVDB itself crashes on %zu damaged copies, not given to the node:", label.c_str(),
                        openVdbDefects.size());
            for (const std::string& name : openVdbDefects) std::printf("\n  %s", name.c_str());
            std::printf("\n");
        }
        return stillLoads;
    }

    test::TempDir dir;
};

TEST_F(DamagedFiles, SmallFilesWrittenHere)
{
    test::TempDir intact;
    for (const test::SmallGridFile& file : test::WriteSmallGridFiles(intact.path())) {
        SCOPED_TRACE(file.path.filename().string());
        const int stillLoads = RunDamagedCopies(file);
        // Some flips land in voxel values and leave a readable grid, so both
        // outcomes are exercised.
        EXPECT_GT(stillLoads, 0);
    }
}

TEST_F(DamagedFiles, SmallRealFiles)
{
    if (test::realDataDir().empty()) GTEST_SKIP() << "no real data folder (" << VDBSHADE_REAL_DATA_DIR << ")";
    const std::vector<test::SmallGridFile> files = test::SmallRealFiles(test::realDataDir(), 400 * 1024);
    ASSERT_FALSE(files.empty());
    for (const test::SmallGridFile& file : files) {
        SCOPED_TRACE(file.path.filename().string() + " " + file.gridName);
        RunDamagedCopies(file);
    }
}

} // namespace
