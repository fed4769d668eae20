// vdbshade render: a scene's frames rendered through the plug-in's nodes and
// written as images.
#include "atomic_file.h"
#include "commands.h"
#include "frames.h"
#include "image_io.h"
#include "memory_estimate.h"
#include "plugin_path.h"
#include "render.h"
#include "render_setup.h"
#include "session.h"
#include "terminal_text.h"
#include "warning_tally.h"
#include "work_estimate.h"
#include "tone_curve.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <future>
#include <optional>
#include <mutex>

namespace vdbshade::app {

namespace {

/// A one-line progress bar on stderr, with the time left; drawn only when
/// stderr is a terminal. Node messages clear it before they print.
class ProgressBar
{
public:
    explicit ProgressBar(bool enabled) : mEnabled(enabled), mStart(std::chrono::steady_clock::now()) {}

    /// Shows frame @a frame (0-based) of @a frames, @a done of @a total tiles.
    void show(int frame, int frames, int done, int total)
    {
        if (!mEnabled) return;
        std::lock_guard<std::mutex> lock(mMutex);
        const double fraction = (frame + double(done) / total) / frames;
        const double elapsed = seconds();
        const int width = 30;
        const int filled = int(fraction * width);
        char eta[32] = "";
        if (fraction > 0.02) std::snprintf(eta, sizeof eta, ", %.0f s left", elapsed * (1 - fraction) / fraction);
        std::fprintf(stderr, "\r\033[Kframe %d/%d [%s%s] %3.0f%%%s", frame + 1, frames,
                     std::string(std::size_t(filled), '#').c_str(),
                     std::string(std::size_t(width - filled), ' ').c_str(), fraction * 100.0, eta);
        std::fflush(stderr);
        mDrawn = true;
    }

    void clear()
    {
        std::lock_guard<std::mutex> lock(mMutex);
        if (mDrawn) std::fputs("\r\033[K", stderr);
        mDrawn = false;
    }

    double seconds() const
    {
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - mStart).count();
    }

private:
    bool mEnabled;
    bool mDrawn = false;
    std::mutex mMutex;
    std::chrono::steady_clock::time_point mStart;
};

int usage(const std::string& message)
{
    std::fprintf(stderr, "vdbshade render: %s\n", message.c_str());
    return kExitUsage;
}

} // namespace

int renderCommand(const RenderArgs& args)
{
    const std::string sceneFile = args.scene.empty() ? defaultScenePath() : args.scene;
    const std::string output = args.output.empty() ? defaultOutputName(args.scene) : args.output;
    // A bad -o fails before the scene is read; whether it tells the frames
    // apart is known once they are.
    if (const std::string bad = outputProblem(output, {}); !bad.empty()) return usage(bad);
    ImageFormat format;
    imageFormatOf(output, format);
    if (args.threads < 0 || args.threads > kMaxThreads)
        return usage("--threads " + std::to_string(args.threads) + ": expected 0 (every core) to " +
                     std::to_string(kMaxThreads));
    if (const std::string bad = checkQuickLookArgs(args); !bad.empty()) return usage(bad);

    // A terminal gets a progress bar; a log file one line per frame. The bar
    // outlives the session, whose log clears it before each message.
    const bool terminal = ::isatty(STDERR_FILENO);
    ProgressBar bar(!args.quiet && terminal);
    const bool frameLines = !args.quiet && !terminal;

    const std::unique_ptr<SceneSession> opened = openRenderSession(args, sceneFile);
    SceneSession& session = *opened;
    const SceneDesc& scene = session.scene();
    const Node* shader = session.shader();
    const ShaderSummary& summary = session.summary();

    // The image buffers of a frame, against what the machine has left.
    const uint64_t needed = imageBufferBytes(scene.options.width, scene.options.height, format, args.floatExr);
    const uint64_t available = availableMemory();
    if (available > 0 && needed > available)
        return usage("a frame of " + std::to_string(scene.options.width) + "x" + std::to_string(scene.options.height) +
                     " needs about " + formatBytes(needed) + " for its image buffers; this machine has " +
                     formatBytes(available) + " available");

    std::vector<int> frames;
    for (long f = scene.options.frame; f <= scene.options.lastFrame; ++f) frames.push_back(int(f));
    if (const std::string bad = readFramesOption(args.frames, frames); !bad.empty()) return usage(bad);
    if (const std::string bad = outputProblem(output, frames); !bad.empty()) return usage(bad);

    // A bad -o fails now, not after the first frame has rendered.
    const std::filesystem::path firstImage = expandOutputName(output, frames.front());
    const std::string unwritable =
        prepareFolderForWriting(firstImage.has_parent_path() ? firstImage.parent_path() : ".");
    if (!unwritable.empty()) return usage("-o " + output + ": " + unwritable);

    CommandLog& log = session.log();
    log.setBeforePrint([&bar] { bar.clear(); });
    uint64_t evaluations = 0;
    std::string emptySpace; // how the last frame marched, for the summary
    std::vector<std::string> written;
    auto failed = [&bar](int frame) {
        bar.clear();
        std::fprintf(stderr, "vdbshade render: frame %d failed: a node reported a fatal error\n", frame);
        return kExitFailed;
    };
    std::size_t skipped = 0;
    for (std::size_t i = 0; i < frames.size(); ++i) {
        // Images are written whole or not at all, so one that is there is
        // finished.
        const std::filesystem::path path = expandOutputName(output, frames[i]);
        if (args.skipExisting && std::filesystem::is_regular_file(path)) {
            ++skipped;
            if (!args.quiet)
                std::fprintf(stderr, "vdbshade: frame %d: %s exists, skipped\n", frames[i],
                             escapeControls(path.string()).c_str());
            continue;
        }
        log.setFrame(frames[i]);
        const auto frameStart = std::chrono::steady_clock::now();
        // The frame's region, with the map of empty space, is read from the
        // files while the readers load their grids.
        // (The first frame's may have been read already, before it started.)
        std::optional<VolumeRegion> kept = session.takeRegion(frames[i]);
        std::future<VolumeRegion> reading;
        const bool started = session.startFrame(frames[i], [&] {
            if (!kept) reading = std::async(std::launch::async, readRegion, regionSource(summary, scene, frames[i]));
        });
        const VolumeRegion region = kept ? std::move(*kept) : reading.valid() ? reading.get() : VolumeRegion();
        if (!started) return failed(frames[i]);
        if (!region.empty) {
            const MarchSettings march = marchSettings(scene.options, region.bounds, region.voxelSize);
            const std::string problem =
                workProblem(estimateWork(scene.options, scene.lights.size(), region.bounds, march, summary.nodesPerSample), march,
                            WorkLimits{args.maxSteps, args.maxSamples});
            if (!problem.empty()) {
                bar.clear();
                return usage("frame " + std::to_string(frames[i]) + ": " + problem);
            }
        }
        FrameRequest request;
        request.scene = &scene;
        request.frame = frames[i];
        request.threads = args.threads;
        request.region = &region;
        request.progress = [&bar, i, &frames](int done, int total) {
            bar.show(int(i), int(frames.size()), done, total);
        };
        FrameResult result = renderFrame(session.universe(), shader, request);
        evaluations += result.evaluations;
        emptySpace = result.skippedEmptySpace    ? "empty space skipped"
                     : result.marchedWhole.empty() ? ""
                                                  : "whole volume marched: " + result.marchedWhole;
        if (host::renderFailed()) return failed(frames[i]);
        // Exposure and the tone curve in place: no second frame-sized buffer.
        applyExposure(result.image, args.exposure);
        if (format == ImageFormat::Png) applyPngToneCurve(result.image);
        writeImage(result.image, path.string(), args.floatExr);
        written.push_back(path.string());
        if (frameLines) {
            const std::size_t warnings = log.tally().count(frames[i]);
            std::fprintf(stderr, "vdbshade: frame %d: %s, %.2f s, %.3g M shader samples (%d per pixel), %zu warning%s\n",
                         frames[i], escapeControls(path.string()).c_str(),
                         std::chrono::duration<double>(std::chrono::steady_clock::now() - frameStart).count(),
                         double(result.evaluations) * 1e-6, scene.options.samples, warnings,
                         warnings == 1 ? "" : "s");
            std::fflush(stderr);
        }
    }
    session.universe().finishAll();
    bar.clear();

    if (!args.quiet && written.empty()) {
        std::fprintf(stderr, "vdbshade: every image was there already (%zu frame%s skipped)\n", skipped,
                     skipped == 1 ? "" : "s");
    } else if (!args.quiet) {
        const double seconds = bar.seconds();
        const std::string where =
            written.size() == 1 ? written.front() : written.front() + " ... " + written.back();
        std::fprintf(stderr,
                     "vdbshade: %zu frame%s of %dx%d, %d sample%s per pixel, to %s in %.2f s, "
                     "%.3g M shader samples (%.3g M/s)%s%s\n",
                     written.size(), written.size() == 1 ? "" : "s", scene.options.width, scene.options.height,
                     scene.options.samples, scene.options.samples == 1 ? "" : "s", escapeControls(where).c_str(), seconds,
                     double(evaluations) * 1e-6, seconds > 0 ? double(evaluations) / seconds * 1e-6 : 0.0,
                     emptySpace.empty() ? "" : "; ", emptySpace.c_str());
    }
    if (log.tally().empty()) return kExitOk;
    // Printed even with --quiet: it is what the exit status stands for.
    const bool allowed = args.allowWarnings || scene.options.allowWarnings;
    std::fprintf(stderr, "vdbshade render: images written with warnings%s: %s\n",
                 allowed ? " (allowed)" : "", escapeControls(log.tally().summary()).c_str());
    return allowed ? kExitOk : kExitWarnings;
}

} // namespace vdbshade::app
