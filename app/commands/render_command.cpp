// vdbshade render: a scene's frames rendered through the plug-in's nodes and
// written as images.
#include "atomic_file.h"
#include "commands.h"
#include "digest.h"
#include "frame_render.h"
#include "frames.h"
#include "grid_file.h"
#include "image_io.h"
#include "memory_estimate.h"
#include "plugin_nodes.h"
#include "plugin_path.h"
#include "render.h"
#include "render_setup.h"
#include "session.h"
#include "terminal_text.h"
#include "vdb_inspect.h"
#include "warning_tally.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <mutex>
#include <sstream>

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
    return usageError("render", message);
}

/// What an image of @a format holds: an EXR, the volume alone for a
/// compositor with the passes beside it; a PNG, the volume over the
/// scene's background or, with --background transparent, alone.
FrameLook frameLookOf(ImageFormat format, PngBackground background)
{
    FrameLook look;
    look.overBackground = format == ImageFormat::Png && background == PngBackground::Scene;
    look.passes = format == ImageFormat::Exr;
    return look;
}

/// @a light as renderedFrom records it: only what a directional light does
/// not have is added for the others, so that a scene of directional lights
/// keeps its record.
void recordLight(std::ostringstream& s, const Light& light)
{
    const auto vec = [&s](const Vec3& v) { s << ' ' << v.x() << ' ' << v.y() << ' ' << v.z(); };
    s << "light";
    for (const Vec3& v : {light.direction, light.color}) vec(v);
    s << ' ' << light.intensity;
    if (light.kind == Light::Kind::Point || light.kind == Light::Kind::Spot) {
        s << (light.kind == Light::Kind::Point ? " point" : " spot");
        vec(light.position);
        if (light.kind == Light::Kind::Spot) s << ' ' << light.coneAngle << ' ' << light.coneEdge;
    }
    if (light.kind == Light::Kind::Environment) {
        s << " environment";
        for (const Vec3& v : {light.zenith, light.horizon, light.up}) vec(v);
        if (light.map) s << " map " << light.mapFile;
    }
    s << "\n";
}

/// What of a render, beside a frame's number and files, makes its image: the
/// scene as built (every node's parameters in @a universe, --set's
/// included, and the settings after the command line's and after the
/// automatic camera), the exposure, the image's format and channels, and
/// this version. Its digest, with the frame's, is kept in each image's
/// record: --skip-existing keeps an image only when it was made from the
/// same. A reader's folder, file name and frame are left to the frame's
/// files (frameDigest), so that a scene file and the .vdb it names make
/// the same record. Threads and the work limits change no pixel and are
/// left out.
std::string renderedFrom(const SceneDesc& scene, host::Universe& universe, const RenderRequest& args,
                         ImageFormat format)
{
    std::ostringstream s;
    s.precision(17);
    s << "vdbshade " VDBSHADE_VERSION "\n";
    for (const Node* n : universe.nodes()) {
        const host::NodeType& type = host::nodeTypeOf(n);
        s << "node " << host::nodeName(n) << ' ' << type.name << "\n";
        for (int i = 0; i < int(type.params.size()); ++i) {
            const host::ParamDecl& p = type.params[std::size_t(i)];
            if (p.name == nodes::kFilePath || p.name == nodes::kFileName || p.name == nodes::kCurrentFrame) continue;
            s << ' ' << p.name << '=';
            if (const Node* link = host::paramLink(n, i)) s << "->" << host::nodeName(link);
            else if (p.type == host::ParamType::String) s << host::paramString(n, i);
            else s << host::formatValue(p.type, host::paramValue(n, i));
            s << "\n";
        }
    }
    const RenderOptions& o = scene.options;
    s << "options " << o.width << ' ' << o.height << ' ' << o.step << ' ' << o.shadowStep << ' ' << o.stepVoxels
      << ' ' << o.shadowStepVoxels << ' ' << o.seed << ' ' << o.samples << ' ' << o.cutoff << ' '
      << o.skipEmptySpace << ' ' << o.shadowCache;
    if (o.scattering == Scattering::Exact) s << " exact " << o.bounces; // single keeps its record
    if (o.scattering == Scattering::Fast) s << " fast " << o.bounces;
    s << "\n";
    const auto vec = [&s](const Vec3& v) { s << ' ' << v.x() << ' ' << v.y() << ' ' << v.z(); };
    s << "camera";
    for (const Vec3& v : {scene.camera.position, scene.camera.lookAt, scene.camera.up}) vec(v);
    s << ' ' << scene.camera.fov << "\n";
    for (const Light& light : scene.lights) recordLight(s, light);
    s << "background";
    for (const double b : scene.background) s << ' ' << b;
    if (scene.bounds) {
        s << "\nbounds";
        for (const Vec3& v : {scene.bounds->min(), scene.bounds->max()}) vec(v);
    }
    s << "\nshader " << scene.shader << "\nexposure " << args.exposure << "\nformat "
      << (format == ImageFormat::Png ? "png" : args.floatExr ? "exr float" : "exr half");
    const FrameLook look = frameLookOf(format, args.background);
    if (!look.overBackground) s << ", the volume alone";
    if (look.passes)
        for (const std::string& pass : scenePassNames(scene)) s << ' ' << pass;
    s << "\n";
    return s.str();
}

/// The frames of one render, from the first frame's start to the closing
/// lines: each frame started, checked against the work limits, rendered and
/// written; what they add up to.
class FrameLoop
{
public:
    FrameLoop(const RenderRequest& args, SceneSession& session, KeptRegion& kept, ProgressBar& bar, std::string output,
              ImageFormat format, bool frameLines)
        : mArgs(args), mSession(session), mRender(args, session, kept), mScene(session.scene()), mBar(bar),
          mOutput(std::move(output)),
          mFormat(format), mFrameLines(frameLines),
          mRenderedFrom(renderedFrom(mScene, session.universe(), args, format))
    {
    }

    /// Renders @a frames in turn; answers the exit status. @a missing are
    /// frames asked for whose files are not on disk.
    int run(const std::vector<int>& frames, const std::vector<int>& missing)
    {
        for (std::size_t i = 0; i < frames.size(); ++i)
            if (const int status = frame(frames, i); status != kExitOk) return status;
        mSession.universe().finishAll();
        mBar.clear();
        printSummary();
        return finalStatus(missing);
    }

private:
    /// Frame @a frames[i]: skipped when its image is there, otherwise
    /// rendered and written. Answers kExitOk, or the status to stop with.
    int frame(const std::vector<int>& frames, std::size_t i)
    {
        const int number = frames[i];
        const std::filesystem::path path = expandOutputName(mOutput, number);
        const std::vector<ReaderFile> files = mSession.readerFiles(number);
        const std::string digest = frameDigest(number, files);
        if (keepsImage(number, path, digest, files)) return kExitOk;
        if (const std::string bad = notAFile(files); !bad.empty()) {
            // One bad entry of a sequence is one bad frame: the rest render.
            mBar.clear();
            std::fprintf(stderr, "vdbshade render: frame %d failed: %s\n", number,
                         escapeControls(bad).c_str());
            mFailed.push_back(number);
            return kExitOk;
        }
        const auto frameStart = std::chrono::steady_clock::now();
        FrameOutcome outcome = mRender.render(number, frameLookOf(mFormat, mArgs.background), hooksFor(frames, i));
        if (outcome.kind == FrameOutcome::Failed) return failed(number);
        mEvaluations += outcome.result.evaluations;
        if (outcome.kind == FrameOutcome::Refused) {
            mBar.clear();
            return usage(outcome.problem);
        }
        FrameResult result = std::move(outcome.result);
        mEmptySpace = result.emptySpace.skip        ? "empty space skipped"
                      : result.emptySpace.why.empty() ? ""
                                                      : "whole volume marched: " + result.emptySpace.why;
        writeRenderedImage(result.image, path.string(), mArgs.exposure, mArgs.floatExr,
                           ImageRecord{number, mSession.log().tally().count(number), digest});
        mWritten.push_back(path.string());
        if (mFrameLines) printFrameLine(number, path, frameStart, result.evaluations);
        return kExitOk;
    }

    /// What frame @a frames[i] tells as it renders: its progress shown, its
    /// march said when it changes.
    FrameRender::Hooks hooksFor(const std::vector<int>& frames, std::size_t i)
    {
        const int number = frames[i];
        FrameRender::Hooks hooks;
        hooks.progress = [this, i, &frames](int done, int total) {
            mBar.show(int(i), int(frames.size()), done, total);
        };
        hooks.planned = [this, number](const std::string& march) {
            // Said when it changes: at the first frame, and where a frame's
            // voxels or lattice differ from the frame before.
            if (mArgs.quiet || march == mMarch) return;
            mMarch = march;
            mBar.clear();
            std::fprintf(stderr, "vdbshade: frame %d: %s\n", number, escapeControls(march).c_str());
            std::fflush(stderr);
        };
        return hooks;
    }

    /// With --skip-existing, whether the image @a path of frame @a number,
    /// rendered from @a digest and the grid files @a files, is kept as it is
    /// (see staleImage); says
    /// which, unless --quiet.
    bool keepsImage(int number, const std::filesystem::path& path, const std::string& digest,
                    const std::vector<ReaderFile>& files)
    {
        if (!mArgs.skipExisting || !std::filesystem::exists(path)) return false;
        const std::string stale = staleImage(path, number, digest, files);
        if (stale.empty()) {
            ++mSkipped;
            if (!mArgs.quiet)
                std::fprintf(stderr, "vdbshade: frame %d: %s is there, written without a warning after its "
                                     "files: skipped\n",
                             number, escapeControls(path.string()).c_str());
            return true;
        }
        if (!mArgs.quiet)
            std::fprintf(stderr, "vdbshade: frame %d: %s %s: rendered again\n", number,
                         escapeControls(path.string()).c_str(), escapeControls(stale).c_str());
        return false;
    }

    /// The digest of what frame @a number renders from: the render's (see
    /// renderedFrom), the frame's number and the grid files its readers
    /// read (@a files). Their contents are judged by their times, in staleImage.
    std::string frameDigest(int number, const std::vector<ReaderFile>& files) const
    {
        Digest digest;
        digest.add(mRenderedFrom).add("frame " + std::to_string(number) + "\n");
        for (const ReaderFile& r : files)
            digest.add(std::filesystem::path(r.file).lexically_normal().string()).add(std::string(1, '\0'));
        return digest.hex();
    }

    /// What is wrong with a frame's grid files @a files when one is there
    /// but is no file (a FIFO, a folder): no reader can read it, and a FIFO
    /// would keep it waiting. Empty otherwise: a missing or damaged file is
    /// the reader's to report.
    static std::string notAFile(const std::vector<ReaderFile>& files)
    {
        for (const ReaderFile& r : files)
            if (const GridFileCheck check = checkGridFilePath(r.file); check.kind == GridFileKind::NotRegular)
                return "node '" + r.node + "': the grid file " + check.problem;
        return {};
    }

    /// Why the image @a path of frame @a number can't be trusted as the
    /// frame's, or nothing. Images are written whole or not at all, each
    /// with a record of its warnings and of what it was rendered from
    /// (@a digest, see frameDigest); one is kept only when it was written
    /// without a warning, from the same, after the scene and every grid file
    /// of its frame (@a files) last changed, and is whole (a file cut or damaged since
    /// is not), so that a rerun after a cache was mended renders what the
    /// damage spoiled and a rerun with other settings renders every frame.
    /// The record is read within a bound before anything in it is trusted.
    std::string staleImage(const std::filesystem::path& path, int number, const std::string& digest,
                           const std::vector<ReaderFile>& files) const
    {
        const std::optional<ImageRecord> record = readImageRecord(path.string());
        if (!record) return "holds no record of a clean render (not written by this version of vdbshade)";
        if (record->frame != number) return "is the record of frame " + std::to_string(record->frame);
        if (record->warnings > 0)
            return "was written with " + std::to_string(record->warnings) + " warning" +
                   (record->warnings == 1 ? "" : "s");
        if (record->digest.empty()) return "holds no record of what it was rendered from (an older vdbshade's)";
        if (record->digest != digest)
            return "was rendered from another scene or other settings (--res, --samples, --preview, the steps, "
                   "--set, --exposure, the format)";
        std::error_code ec;
        const auto written = std::filesystem::last_write_time(path, ec);
        if (ec) return "can't be read";
        std::vector<std::string> sources;
        if (!mScene.file.empty()) sources.push_back(mScene.file.string());
        for (const ReaderFile& r : files) sources.push_back(r.file);
        for (const std::string& source : sources) {
            const auto changed = std::filesystem::last_write_time(source, ec);
            if (ec) return "is of " + source + ", which is not there now";
            if (changed >= written) return "is older than " + source;
        }
        return imageDamage(path.string(), mScene.options.width, mScene.options.height);
    }

    int failed(int number)
    {
        mBar.clear();
        std::fprintf(stderr, "vdbshade render: frame %d failed: a node reported a fatal error\n", number);
        return kExitFailed;
    }

    void printFrameLine(int number, const std::filesystem::path& path, std::chrono::steady_clock::time_point start,
                        uint64_t evaluations) const
    {
        const std::size_t warnings = mSession.log().tally().count(number);
        std::fprintf(stderr, "vdbshade: frame %d: %s, %.2f s, %.3g M shader samples (%d per pixel), %zu warning%s\n",
                     number, escapeControls(path.string()).c_str(),
                     std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(),
                     double(evaluations) * 1e-6, mScene.options.samples, warnings, warnings == 1 ? "" : "s");
        std::fflush(stderr);
    }

    void printSummary() const
    {
        if (mArgs.quiet) return;
        if (mWritten.empty()) {
            if (mSkipped == 0) return; // every frame failed: the last line says so
            std::fprintf(stderr, "vdbshade: every image was there already (%zu frame%s skipped)\n", mSkipped,
                         mSkipped == 1 ? "" : "s");
            return;
        }
        const double seconds = mBar.seconds();
        const std::string where =
            mWritten.size() == 1 ? mWritten.front() : mWritten.front() + " ... " + mWritten.back();
        const RenderOptions& o = mScene.options;
        std::fprintf(stderr,
                     "vdbshade: %zu frame%s of %dx%d, %d sample%s per pixel, to %s in %.2f s, "
                     "%.3g M shader samples (%.3g M/s)%s%s\n",
                     mWritten.size(), mWritten.size() == 1 ? "" : "s", o.width, o.height, o.samples,
                     o.samples == 1 ? "" : "s", escapeControls(where).c_str(), seconds, double(mEvaluations) * 1e-6,
                     seconds > 0 ? double(mEvaluations) / seconds * 1e-6 : 0.0, mEmptySpace.empty() ? "" : "; ",
                     mEmptySpace.c_str());
    }

    /// The last line, printed even with --quiet: what the exit status stands
    /// for (see finishStatus). Frames without a file on disk are always
    /// reported.
    int finalStatus(const std::vector<int>& missing) const
    {
        const WarningTally& tally = mSession.log().tally();
        std::string gap = missing.empty() ? std::string()
                                          : "frame" + std::string(missing.size() == 1 ? " " : "s ") +
                                                frameListText(missing, kRunsShown) + " not rendered: no file on disk";
        if (!mFailed.empty())
            gap += (gap.empty() ? "" : "; ") + std::string("frame") + (mFailed.size() == 1 ? " " : "s ") +
                   frameListText(mFailed, kRunsShown) + " failed: no grid file to read";
        Finish finish;
        finish.gaps = !missing.empty();
        finish.damagedFrames = !mFailed.empty();
        finish.warnings = !tally.empty();
        finish.warningsAllowed = mArgs.allowWarnings || mScene.options.allowWarnings;
        const int status = finishStatus(finish);
        if (tally.empty()) {
            if (!gap.empty()) std::fprintf(stderr, "vdbshade render: images written, but %s\n", gap.c_str());
            return status;
        }
        std::fprintf(stderr, "vdbshade render: images written with warnings%s: %s%s%s\n",
                     status == kExitOk ? " (allowed)" : "", escapeControls(tally.summary()).c_str(),
                     gap.empty() ? "" : "; ", gap.c_str());
        return status;
    }

    const RenderRequest& mArgs;
    SceneSession& mSession;
    FrameRender mRender;
    const SceneDesc& mScene;
    ProgressBar& mBar;
    const std::string mOutput;
    const ImageFormat mFormat;
    const bool mFrameLines;
    const std::string mRenderedFrom; ///< see renderedFrom
    uint64_t mEvaluations = 0;
    std::string mEmptySpace; ///< how the last frame marched, for the summary
    std::string mMarch;      ///< the steps and shadows said last
    std::vector<std::string> mWritten;
    std::vector<int> mFailed; ///< frames whose grid file is no file
    std::size_t mSkipped = 0;
};

} // namespace

int renderCommand(const RenderRequest& args)
{
    const std::string sceneFile = args.scene.empty() ? defaultScenePath() : args.scene;
    const std::string& output = args.output;
    // A bad -o fails before the scene is read; whether it tells the frames
    // apart is known once they are.
    if (const std::string bad = outputProblem(output, {}); !bad.empty()) return usage(bad);
    ImageFormat format;
    imageFormatOf(output, format);

    // A terminal gets a progress bar; a log file one line per frame. The bar
    // outlives the session, whose log clears it before each message.
    const bool terminal = ::isatty(STDERR_FILENO);
    ProgressBar bar(!args.quiet && terminal);
    KeptRegion kept;
    const std::unique_ptr<SceneSession> session = openRenderSession(args, sceneFile, kept);
    const SceneDesc& scene = session->scene();
    session->summary(); // a scene without a shader fails here, before any frame

    // The image buffers of a frame, against what the machine has left.
    const std::size_t passes = frameLookOf(format, args.background).passes ? scenePassNames(scene).size() : 0;
    if (const std::string bad = imageMemoryProblem(scene.options, format, args.floatExr, passes); !bad.empty())
        return usage(bad);

    const FramePlan plan = planFrames(scene.options.frame, scene.options.lastFrame, args.frames, scene.framesOnDisk);
    // A .vdb input renders the frames of its sequence that are on disk; a
    // gap in the range is told of at the end, not rendered blank.
    if (const std::string bad = outputProblem(output, plan.asked); !bad.empty()) return usage(bad);
    if (!plan.problem.empty()) return usage(plan.problem);
    const std::vector<int>& frames = plan.frames;

    // A bad -o fails now, not after the first frame has rendered.
    const std::filesystem::path firstImage = expandOutputName(output, frames.front());
    const std::string unwritable =
        prepareFolderForWriting(firstImage.has_parent_path() ? firstImage.parent_path() : ".");
    if (!unwritable.empty()) return usage("-o " + output + ": " + unwritable);

    session->log().setBeforePrint([&bar] { bar.clear(); });
    return FrameLoop(args, *session, kept, bar, output, format, !args.quiet && !terminal).run(frames, plan.missing);
}

} // namespace vdbshade::app
