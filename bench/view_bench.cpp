// What `vdbshade view` costs on a production-size cache (the big fog of
// bench/big_fog): after a camera move, the first coarse image and the
// whole image at one sample, the viewer's own passes timed from the change
// to the image; and the whole `vdbshade render --preview` of the same cache
// (loading, the shadow cache, the frame, the PNG), which the one-sample
// image is held against.
//
//   vdbshade_view_bench --fog=FOG.vdb --vdbshade=BIN [--threads=N] [Google Benchmark flags]
//
// The viewer opens the cache's starter scene as `vdbshade view FOG.vdb`
// does, renders it to convergence once (the grids loaded, the shadow
// caches filled), then each iteration turns the camera a few degrees about
// its target and waits for the pass it times. Times are wall-clock,
// reported as manual time.
#include "commands.h"
#include "render_setup.h"
#include "viewer.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

using namespace vdbshade::app;
using Clock = std::chrono::steady_clock;

std::string gFog;
std::string gVdbshade;
int gThreads = 2;

/// The viewer of the fog's starter scene, converged once.
class FogView
{
public:
    FogView()
    {
        mRequest.plugin = VDBSHADE_PLUGIN_PATH;
        mRequest.scene = gFog;
        mRequest.quiet = true;
        mRequest.threads = gThreads;
        mRequest.starter = starterOf(mRequest);
        mSetup.threads = gThreads;
        mSetup.open = [this](const ViewLook&) {
            KeptRegion kept;
            return openRenderSession(mRequest, gFog, kept);
        };
        mViewer = std::make_unique<Viewer>(mSetup, [] { return true; });
        mViewer->start();
        waitFor([this](const nlohmann::json& stats) {
            mWidth = stats["width"];
            return stats.value("converged", false);
        });
    }

    /// The width of the whole image.
    int width() const { return mWidth; }

    /// Turns the camera by a few degrees about its target, and answers the
    /// seconds until the first image that @a done accepts.
    template <typename Done>
    double turnAndTime(Done done)
    {
        nlohmann::json camera = mViewer->state()["settings"]["camera"];
        const double a = 0.05; // radians
        const double x = camera["position"][0].get<double>() - camera["look_at"][0].get<double>();
        const double z = camera["position"][2].get<double>() - camera["look_at"][2].get<double>();
        camera["position"][0] = camera["look_at"][0].get<double>() + x * std::cos(a) - z * std::sin(a);
        camera["position"][2] = camera["look_at"][2].get<double>() + x * std::sin(a) + z * std::cos(a);
        const uint64_t before = mViewer->state()["image"];
        const auto start = Clock::now();
        if (const std::string refused = mViewer->change({{"camera", camera}}); !refused.empty()) {
            std::fprintf(stderr, "view_bench: %s\n", refused.c_str());
            std::exit(1);
        }
        waitFor([&](const nlohmann::json& stats) { return done(stats); }, before);
        return std::chrono::duration<double>(Clock::now() - start).count();
    }

private:
    template <typename Done>
    void waitFor(Done done, uint64_t after = 0)
    {
        for (;;) {
            const nlohmann::json state = mViewer->state();
            if (!state["problem"].get<std::string>().empty()) {
                std::fprintf(stderr, "view_bench: %s\n", state["problem"].get<std::string>().c_str());
                std::exit(1);
            }
            if (state["image"].get<uint64_t>() > after && done(state["stats"])) return;
            mViewer->waitPast(state["version"], std::chrono::milliseconds(100));
        }
    }

    RenderRequest mRequest;
    ViewSetup mSetup;
    std::unique_ptr<Viewer> mViewer;
    int mWidth = 0;
};

FogView& fogView()
{
    static FogView view;
    return view;
}

void BM_CoarseAfterMove(benchmark::State& state)
{
    FogView& view = fogView();
    for (auto _ : state)
        state.SetIterationTime(view.turnAndTime([](const nlohmann::json& stats) { return stats["pass"] == 1; }));
}

void BM_OneSampleAfterMove(benchmark::State& state)
{
    FogView& view = fogView();
    for (auto _ : state)
        state.SetIterationTime(view.turnAndTime([&view](const nlohmann::json& stats) {
            return stats["spp"] == 1 && stats["width"] == view.width();
        }));
}

void BM_RenderPreview(benchmark::State& state)
{
    const std::string command = "'" + gVdbshade + "' render '" + gFog +
                                "' --preview --quiet --no-limits -o /tmp/vdbshade_view_bench.png --threads " +
                                std::to_string(gThreads) + " 2>/dev/null";
    for (auto _ : state) {
        const auto start = Clock::now();
        if (std::system(command.c_str()) != 0) {
            state.SkipWithError("vdbshade render --preview failed");
            return;
        }
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    }
}

} // namespace

BENCHMARK(BM_CoarseAfterMove)->Name("view/first coarse image after a move")->UseManualTime()->Iterations(10)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OneSampleAfterMove)->Name("view/whole image, 1 sample, after a move")->UseManualTime()->Iterations(3)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RenderPreview)->Name("render --preview, the whole command")->UseManualTime()->Iterations(2)
    ->Unit(benchmark::kMillisecond);

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    for (int i = 1; i < argc; ++i) {
        if (std::strncmp(argv[i], "--fog=", 6) == 0) gFog = argv[i] + 6;
        else if (std::strncmp(argv[i], "--vdbshade=", 11) == 0) gVdbshade = argv[i] + 11;
        else if (std::strncmp(argv[i], "--threads=", 10) == 0) gThreads = std::atoi(argv[i] + 10);
        else {
            std::fprintf(stderr, "usage: vdbshade_view_bench --fog=FOG.vdb --vdbshade=BIN [--threads=N]\n");
            return 2;
        }
    }
    if (gFog.empty() || gVdbshade.empty()) {
        std::fprintf(stderr, "usage: vdbshade_view_bench --fog=FOG.vdb --vdbshade=BIN [--threads=N]\n");
        return 2;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
