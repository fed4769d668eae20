#include "module_calls.h"

#include "frame_render.h"
#include "frames.h"
#include "probe.h"
#include "render_setup.h"
#include "session.h"
#include "starter_scene.h"

#include "host.h"

#include <OpenEXR/ImfChannelList.h>
#include <OpenEXR/ImfFrameBuffer.h>
#include <OpenEXR/ImfHeader.h>
#include <OpenEXR/ImfInputFile.h>
#include <dlfcn.h>

#include <filesystem>
#include <mutex>

namespace vdbshade::python {

namespace {

/// The folder of this module's file: of the shared object that holds this
/// function.
std::filesystem::path moduleDir()
{
    Dl_info info{};
    if (!dladdr(reinterpret_cast<const void*>(&moduleDir), &info) || !info.dli_fname)
        return std::filesystem::current_path();
    return std::filesystem::absolute(info.dli_fname).parent_path();
}

/// One call at a time: the host's log sink and its failure flag belong to
/// the process, and a call's session takes the log over while it lives.
std::mutex gCallMutex;

/// The lines a call's session prints, kept for the caller; the printer is
/// called from the render threads too, never by two at once, and from the
/// calling thread between frames.
class Lines
{
public:
    app::CommandLog::Printer printer()
    {
        return [this](const std::string& line) {
            std::lock_guard<std::mutex> lock(mMutex);
            mLines.push_back(line);
        };
    }

    /// The lines with the count of @a log's warnings.
    CallLog take(const app::CommandLog& log)
    {
        std::lock_guard<std::mutex> lock(mMutex);
        CallLog taken;
        taken.lines = std::move(mLines);
        taken.warnings = log.tally().total();
        if (!log.tally().empty()) taken.summary = log.tally().summary();
        return taken;
    }

private:
    std::mutex mMutex;
    std::vector<std::string> mLines;
};

std::vector<app::ParamOverride> overridesOf(const std::vector<std::string>& settings)
{
    std::vector<app::ParamOverride> overrides;
    for (const std::string& text : settings) overrides.push_back(app::parseOverride(text));
    return overrides;
}

/// The file that @a input names as every command takes it (a pattern or a
/// folder of one sequence gives its first file); throws RequestError.
std::string sequenceFile(const std::string& input)
{
    std::string file;
    if (const std::string bad = app::sequenceInput(input, file); !bad.empty()) throw RequestError(bad);
    return file;
}

/// The render request of @a args, as the command line would fill it.
app::RenderRequest renderRequest(const RenderArgs& args)
{
    app::RenderRequest request;
    request.plugin = modulePluginPath();
    request.scene = args.scene.path.empty() ? moduleScenePath() : args.scene.path;
    if (args.scene.text.empty()) request.scene = sequenceFile(request.scene);
    if (args.frame) request.frames = std::vector<int>{*args.frame};
    request.threads = args.threads;
    request.resolution = args.resolution;
    request.samples = args.samples;
    request.march = args.march;
    request.noLimits = args.noLimits;
    request.quiet = true;
    request.overrides = overridesOf(args.settings);
    if (app::isVdbFile(request.scene)) request.starter = app::starterOf(request);
    return request;
}

/// The one frame that @a request renders of @a scene.
int frameToRender(const app::RenderRequest& request, const app::SceneDesc& scene)
{
    const app::FramePlan plan =
        app::planFrames(scene.options.frame, scene.options.lastFrame, request.frames, scene.framesOnDisk);
    if (!plan.problem.empty()) throw RequestError(plan.problem);
    return plan.frames.front();
}

} // namespace

std::string modulePluginPath()
{
    return (moduleDir() / VDBSHADE_PLUGIN_RELDIR / VDBSHADE_PLUGIN_FILE).lexically_normal().string();
}

std::string moduleScenePath()
{
    return (moduleDir() / VDBSHADE_SCENE_RELDIR / "default.json").lexically_normal().string();
}

RenderOutput render(const RenderArgs& args, RenderControl& control)
{
    std::lock_guard<std::mutex> lock(gCallMutex);
    // Stopped while another call held the lock: the caller raises why.
    if (control.stop) throw RequestError("interrupted");
    host::resetRenderFailed();
    Lines lines;
    app::RenderRequest request = renderRequest(args);
    request.printer = lines.printer();
    app::SceneDesc scene = args.scene.text.empty() ? app::renderInput(request, request.scene)
                                                   : app::parseScene(args.scene.text, args.scene.path);
    app::KeptRegion kept;
    const std::unique_ptr<app::SceneSession> session = app::openRenderSession(request, std::move(scene), kept);
    session->summary(); // a scene without a shader fails here
    const app::RenderOptions& options = session->scene().options;
    if (const std::string bad = app::imageMemoryProblem(options, app::ImageFormat::Exr, true, 0); !bad.empty())
        throw RequestError(bad);
    RenderOutput out;
    out.frame = frameToRender(request, session->scene());
    out.samples = options.samples;

    app::FrameRender::Hooks hooks;
    hooks.progress = [&control](int done, int total) {
        control.total = total;
        control.done = done;
    };
    hooks.planned = [&out](const std::string& march) { out.march = march; };
    hooks.stop = [&control] { return control.stop ? std::string("interrupted") : std::string(); };
    // The volume alone, premultiplied, as an EXR holds it.
    app::FrameLook look;
    look.overBackground = false;
    app::FrameOutcome outcome = app::FrameRender(request, *session, kept).render(out.frame, look, hooks);
    session->universe().finishAll();
    if (outcome.kind == app::FrameOutcome::Failed)
        throw RenderError("frame " + std::to_string(out.frame) + " failed: a node reported a fatal error");
    out.stopped = control.stop;
    if (outcome.kind == app::FrameOutcome::Refused && !out.stopped) throw RequestError(outcome.problem);
    out.image = std::move(outcome.result.image);
    out.seconds = outcome.result.seconds;
    out.evaluations = outcome.result.evaluations;
    const app::EmptySpaceSkipping& empty = outcome.result.emptySpace;
    out.emptySpace = empty.skip ? "empty space skipped" : empty.why.empty() ? "" : "whole volume marched: " + empty.why;
    out.log = lines.take(session->log());
    return out;
}

ProbeOutput probe(const ProbeArgs& args)
{
    std::lock_guard<std::mutex> lock(gCallMutex);
    host::resetRenderFailed();
    if (args.points.empty()) throw RequestError("no points to probe");
    app::ProbeRequest request;
    request.node = args.node;
    request.frame = args.frame;
    request.shadow = args.shadow;
    request.noLimits = args.noLimits;
    request.overrides = overridesOf(args.settings);
    Lines lines;
    app::SceneDesc scene =
        args.scene.text.empty() ? app::loadScene(args.scene.path) : app::parseScene(args.scene.text, args.scene.path);
    app::SceneSession session(modulePluginPath(), std::move(scene), request.overrides, lines.printer());
    ProbeOutput out;
    if (const std::string bad = app::frameToProbe(request, session.scene(), out.frame); !bad.empty())
        throw RequestError(bad);
    std::string problem;
    const Node* node = app::probedNode(session, args.node, problem);
    if (!node) throw RequestError(problem);
    session.log().setFrame(out.frame);
    if (!session.startFrame(out.frame)) throw RenderError("a node reported a fatal error");
    app::NodeProbe probe(session, node, request);
    out.values.reserve(args.points.size() * 3);
    for (const Vector& p : args.points) {
        app::ProbeAnswer answer;
        if (problem = probe.at(p, answer); !problem.empty()) break;
        out.values.insert(out.values.end(), answer.values, answer.values + answer.count);
        out.columns = answer.count;
        out.integer = answer.integer;
        out.names = answer.columns;
    }
    session.universe().finishAll();
    if (!problem.empty()) throw RequestError(problem);
    if (host::renderFailed()) throw RenderError("a node reported a fatal error");
    out.log = lines.take(session.log());
    return out;
}

StarterOutput starterScene(const std::string& vdb, const app::StarterSettings& settings,
                           const std::optional<std::string>& relativeTo)
{
    std::lock_guard<std::mutex> lock(gCallMutex);
    const std::string file = sequenceFile(vdb);
    const std::filesystem::path sceneDir = relativeTo ? std::filesystem::path(*relativeTo) : ".";
    const app::StarterScene starter = app::makeStarterScene(file, settings, sceneDir, relativeTo.has_value());
    return StarterOutput{app::sceneFileText(starter), starter.notes};
}

app::VdbFileInfo fileInfo(const std::string& input)
{
    std::lock_guard<std::mutex> lock(gCallMutex);
    return app::vdbFileInfo(sequenceFile(input));
}

std::string checkSceneFile(const std::string& path)
{
    return app::loadScene(path).file.string();
}

app::Image readExr(const std::string& path)
{
    Imf::InputFile file(path.c_str());
    const Imath::Box2i window = file.header().dataWindow();
    app::Image image;
    image.width = window.max.x - window.min.x + 1;
    image.height = window.max.y - window.min.y + 1;
    image.rgba.assign(std::size_t(image.width) * std::size_t(image.height) * 4, 0.0f);
    // The four channels interleaved, as Image holds them; the origin moved
    // to the data window's corner.
    char* base = reinterpret_cast<char*>(image.rgba.data()) -
                 (std::ptrdiff_t(window.min.x) + std::ptrdiff_t(window.min.y) * image.width) * 4 * sizeof(float);
    Imf::FrameBuffer buffer;
    const char* channels[4] = {"R", "G", "B", "A"};
    for (int c = 0; c < 4; ++c)
        buffer.insert(channels[c], Imf::Slice(Imf::FLOAT, base + c * sizeof(float), 4 * sizeof(float),
                                              4 * sizeof(float) * std::size_t(image.width)));
    file.setFrameBuffer(buffer);
    file.readPixels(window.min.y, window.max.y);
    return image;
}

} // namespace vdbshade::python
