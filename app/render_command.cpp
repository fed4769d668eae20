// vdbshade render: a scene's frames rendered through the plug-in's nodes and
// written as images.
#include "commands.h"
#include "frames.h"
#include "image_io.h"
#include "plugin_path.h"
#include "render.h"
#include "render_setup.h"
#include "session.h"
#include "tone_curve.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <future>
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
        // Finished frames plus the share of this one, over all frames: with frame 1 of 4 and 5 of
        // 10 tiles done, (1 + 0.5) / 4 = 0.375, which fills int(11.25) = 11 of the 30 cells.
        const double fraction = (frame + double(done) / total) / frames;
        const double elapsed = seconds();
        const int width = 30;
        const int filled = int(fraction * width);
        char eta[32] = "";
        // The time left assumes that the rest goes at the pace so far: 30 s spent at 0.375 gives
        // 30 * 0.625 / 0.375 = 50 s. Below 2 % the quotient would be too jumpy to show, and at 0
        // it would divide by zero.
        if (fraction > 0.02) std::snprintf(eta, sizeof eta, ", %.0f s left", elapsed * (1 - fraction) / fraction);
        // The carriage return and the erase sequence redraw the bar in place, so a shorter text
        // leaves nothing of a longer one behind. No newline is written, so whatever prints next to
        // stderr must call clear() first.
        std::fprintf(stderr, "\r\033[Kframe %d/%d [%s%s] %3.0f%%%s", frame + 1, frames,
                     std::string(std::size_t(filled), '#').c_str(),
                     std::string(std::size_t(width - filled), ' ').c_str(), fraction * 100.0, eta);
        std::fflush(stderr);
        mDrawn = true;
    }

    void clear()
    {
        // Does nothing visible unless a bar is on the line, so it may be called at any time, also
        // when the bar is disabled or already cleared.
        std::lock_guard<std::mutex> lock(mMutex);
        if (mDrawn) std::fputs("\r\033[K", stderr);
        mDrawn = false;
    }

    // Takes no lock: mStart never changes after construction, and show() calls this while it holds
    // mMutex, which is not recursive.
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

/// Prints node messages as a renderer does ("warning: ..."), after clearing
/// the progress bar; restores the previous sink when it dies.
class RenderLog
{
public:
    explicit RenderLog(ProgressBar& bar)
    {
        // The sink keeps a reference to the bar, so the bar must outlive this object.
        mPrevious = host::setLogSink([&bar](host::Severity severity, const std::string& text) {
            bar.clear();
            std::fprintf(stderr, "%s: %s\n", host::severityName(severity), text.c_str());
        });
    }
    ~RenderLog() { host::setLogSink(std::move(mPrevious)); }
    RenderLog(const RenderLog&) = delete;
    RenderLog& operator=(const RenderLog&) = delete;

private:
    host::LogSink mPrevious;
};

std::string defaultOutput(const std::string& sceneFile, bool builtIn)
{
    return builtIn ? "out/demo.$F4.png" : defaultOutputName(sceneFile);
}

int usage(const std::string& message)
{
    std::fprintf(stderr, "vdbshade render: %s\n", message.c_str());
    return kExitUsage;
}

} // namespace

// Arguments that can be judged alone are checked before the session is opened; the frame list has
// to wait for the scene's options. Each frame is then started, rendered and written before the
// next one begins.
int renderCommand(const RenderArgs& args)
{
    const bool builtIn = args.scene.empty();
    const std::string sceneFile = builtIn ? defaultScenePath() : args.scene;
    const std::string output = args.output.empty() ? defaultOutput(sceneFile, builtIn) : args.output;
    ImageFormat format;
    if (!imageFormatOf(output, format))
        return usage("-o " + output + ": the file name must end in .png or .exr");
    if (args.threads < 0) return usage("--threads must be 0 (every core) or more");
    if (const std::string bad = checkQuickLookArgs(args); !bad.empty()) return usage(bad);

    const std::unique_ptr<SceneSession> opened = openRenderSession(args, sceneFile);
    SceneSession& session = *opened;
    const SceneDesc& scene = session.scene();
    const Node* shader = session.shader();

    std::vector<int> frames;
    // Counting in long keeps the increment from overflowing when the last frame is the largest
    // int, where long is wider than int.
    for (long f = scene.options.frame; f <= scene.options.lastFrame; ++f) frames.push_back(int(f));
    if (!args.frames.empty() && !parseFrames(args.frames, frames))
        return usage("frames '" + args.frames + "': expected N or A-B with A <= B");
    // Without a token every frame would expand to the same name, each overwriting the one before.
    if (frames.size() > 1 && !hasFrameToken(output))
        return usage("-o " + output + ": several frames need a frame token in the file name ($F4 or ####)");

    // Declared before the log, so that it is destroyed after it. Its clock starts here, so the
    // summary's time leaves out opening the session.
    ProgressBar bar(!args.quiet && ::isatty(STDERR_FILENO));
    RenderLog log(bar);
    uint64_t evaluations = 0;
    std::string emptySpace; // how the last frame marched, for the summary
    std::vector<std::string> written;
    auto failed = [&bar](int frame) {
        bar.clear();
        std::fprintf(stderr, "vdbshade render: frame %d failed: a node reported a fatal error\n", frame);
        return kExitFailed;
    };
    for (std::size_t i = 0; i < frames.size(); ++i) {
        // The frame's region, with the map of empty space, is read from the
        // files while the readers load their grids.
        std::future<VolumeRegion> reading;
        const bool started = session.startFrame(frames[i], [&] {
            // regionSource runs on this thread, before the new one starts; only readRegion runs
            // beside the loading.
            reading = std::async(std::launch::async, readRegion, regionSource(scene, shader));
        });
        // The future is invalid if the callback never ran. Otherwise get() waits for the reader,
        // even when the start failed, and rethrows here what it threw.
        const VolumeRegion region = reading.valid() ? reading.get() : VolumeRegion();
        if (!started) return failed(frames[i]);
        FrameRequest request;
        request.scene = &scene;
        request.frame = frames[i];
        request.threads = args.threads;
        request.region = &region;
        request.progress = [&bar, i, &frames](int done, int total) {
            bar.show(int(i), int(frames.size()), done, total);
        };
        const FrameResult result = renderFrame(session.universe(), shader, request);
        evaluations += result.evaluations;
        emptySpace = result.skippedEmptySpace    ? "empty space skipped"
                     : result.marchedWhole.empty() ? ""
                                                  : "whole volume marched: " + result.marchedWhole;
        // Checked before anything is written, so a failed frame leaves no image of its own, while
        // those of earlier frames stay.
        if (host::renderFailed()) return failed(frames[i]);
        const std::filesystem::path path = expandOutputName(output, frames[i]);
        if (path.has_parent_path()) {
            std::error_code ec;
            std::filesystem::create_directories(path.parent_path(), ec);
        }
        Image image = result.image;
        // Exposure applies to both formats and comes before the tone curve, which only PNG gets;
        // EXR keeps its values without the curve.
        applyExposure(image, args.exposure);
        if (format == ImageFormat::Png) applyPngToneCurve(image);
        writeImage(image, path.string(), args.floatExr);
        written.push_back(path.string());
    }
    session.universe().finishAll();
    bar.clear();

    if (!args.quiet) {
        const double seconds = bar.seconds();
        const std::string where =
            written.size() == 1 ? written.front() : written.front() + " ... " + written.back();
        // The time covers writing the images as well as rendering: 7.1e6 evaluations in 2 s print
        // as 7.1 M and 3.55 M/s.
        std::fprintf(stderr,
                     "vdbshade: %zu frame%s of %dx%d, %d sample%s per pixel, to %s in %.2f s, "
                     "%.3g M shader samples (%.3g M/s)%s%s\n",
                     written.size(), written.size() == 1 ? "" : "s", scene.options.width, scene.options.height,
                     scene.options.samples, scene.options.samples == 1 ? "" : "s", where.c_str(), seconds,
                     double(evaluations) * 1e-6, seconds > 0 ? double(evaluations) / seconds * 1e-6 : 0.0,
                     emptySpace.empty() ? "" : "; ", emptySpace.c_str());
    }
    return kExitOk;
}

} // namespace vdbshade::app
