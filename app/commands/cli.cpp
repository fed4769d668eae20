// The command line of vdbshade.
#include "command_log.h"
#include "commands.h"
#include "frames.h"
#include "plugin_nodes.h"
#include "plugin_path.h"
#include "render_setup.h"
#include "scene.h"
#include "terminal_text.h"
#include "vdb_inspect.h"

#include "host.h"
#include "renderer_api.h"
#include "standard_nodes.h"

#include <CLI/CLI.hpp>
#include <openvdb/version.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <new>
#include <optional>
#include <stdexcept>
#include <string_view>

namespace vdbshade::app {

namespace {

/// @a status, or kExitFailed when what the command wrote to stdout could not
/// all be written (a full disk, /dev/full, a closed pipe): output lost is a
/// failure, whatever the command thought.
int checkedOutput(int status)
{
    if (std::fflush(stdout) == 0 && !std::ferror(stdout)) return status;
    std::fprintf(stderr, "vdbshade: cannot write the output: %s\n", std::strerror(errno));
    return status == kExitOk ? kExitFailed : status;
}

int runCommand(CLI::App& app, int argc, char** argv);

} // namespace

namespace {

/// @a message with each of its lines' controls escaped, its line breaks kept.
std::string escapedLines(const std::string& message)
{
    std::string lines;
    std::size_t start = 0;
    for (std::size_t end; (end = message.find('\n', start)) != std::string::npos; start = end + 1)
        lines += escapeControls(std::string_view(message).substr(start, end - start)) + "\n";
    return lines + escapeControls(std::string_view(message).substr(start));
}

} // namespace

int usageError(const char* command, const std::string& message)
{
    std::fprintf(stderr, "vdbshade %s: %s\n", command, escapedLines(message).c_str());
    return kExitUsage;
}

int finishStatus(const Finish& finish)
{
    if (finish.gaps || finish.damagedFrames) return kExitWarnings;
    return finish.warnings && !finish.warningsAllowed ? kExitWarnings : kExitOk;
}

int listNodes(const std::string& pluginPath)
{
    host::Universe universe;
    universe.loadPlugin(pluginPath);
    host::addStandardNodes(universe);
    std::string origin;
    for (const host::NodeType* t : universe.nodeTypes()) {
        if (t->plugin != origin) { // the plug-in's types, then the host's own
            origin = t->plugin;
            std::printf("%s%s\n", t == universe.nodeTypes().front() ? "" : "\n", origin.c_str());
        }
        // The volume shader declares an rgb output but writes no value: it
        // sets closures.
        std::printf("\n%s -> %s\n", t->name.c_str(),
                    t->name == nodes::kVolumeShader ? "closures (declared rgb; writes no value)"
                                                    : host::typeName(t->outputType));
        for (const host::ParamDecl& p : t->params) {
            std::string def = host::formatValue(p.type, p.defaultValue);
            if (p.type == host::ParamType::String) def = "\"" + def + "\"";
            std::printf("  %-22s %-7s %s\n", p.name.c_str(), host::typeName(uint8_t(p.type)), def.c_str());
        }
    }
    return kExitOk;
}

namespace {

/// What --version prints: the command's version, the renderer interface its
/// plug-in is written for, and the OpenVDB it reads grids with.
const char* const kVersionText = "vdbshade " VDBSHADE_VERSION " (renderer interface " RENDERER_INTERFACE_VERSION
                                 ", OpenVDB " OPENVDB_LIBRARY_VERSION_STRING ")";

int fail(int status, const std::string& message)
{
    std::fprintf(stderr, "vdbshade: %s\n", escapeControls(message).c_str());
    return status;
}

const char* const kOutOfMemory = "out of memory: an allocation failed, and vdbshade stopped there "
                                 "(a smaller frame, fewer threads or smaller grids need less)";

/// When memory runs out, OpenVDB can throw std::bad_alloc from a destructor
/// while it frees a grid it was reading (freeing a tree allocates), which
/// ends the program through std::terminate: the same message then, and
/// exit status 1, not an abort with the exception's bare name.
[[noreturn]] void onTerminate()
{
    if (const std::exception_ptr e = std::current_exception()) {
        try {
            std::rethrow_exception(e);
        } catch (const std::bad_alloc&) {
            std::fprintf(stderr, "vdbshade: %s\n", kOutOfMemory);
            std::fflush(stderr);
            std::_Exit(kExitFailed);
        } catch (...) {
        }
    }
    std::fputs("vdbshade: internal error: the program was terminated\n", stderr);
    std::abort();
}

} // namespace

int run(int argc, char** argv)
{
    std::set_terminate(onTerminate);
    CLI::App app{"vdbshade: render OpenVDB volumes through the vdbshade node plug-in"};
    return checkedOutput(runCommand(app, argc, argv));
}

namespace {

/// A value of the command line refused in its command's words ("vdbshade
/// render: --res 10: expected ..."; with no command, "vdbshade: ..."),
/// thrown by the option readers below as CLI11 reads the command line:
/// before any file is read. CLI11's own validators would print their
/// refusals in CLI11's words ("--res: ...", then a line on --help).
class Refusal : public std::runtime_error
{
public:
    Refusal(std::string command, const std::string& message)
        : std::runtime_error(message), mCommand(std::move(command))
    {
    }

    const char* command() const { return mCommand.c_str(); }

private:
    std::string mCommand;
};

/// One side of --res: a decimal number from 1 to 65536 (five digits at most).
bool readSize(std::string_view text, int& value)
{
    const char* end = text.data() + text.size();
    const auto [stop, error] = std::from_chars(text.data(), end, value);
    return text.size() <= 5 && error == std::errc() && stop == end && value >= 1 && value <= kMaxImageSide;
}

/// --res WIDTHxHEIGHT; an empty value is none.
void addResolution(CLI::App& cmd, std::optional<Resolution>& resolution, const char* help)
{
    cmd.add_option_function<std::string>(
        "--res",
        [command = cmd.get_name(), &resolution](const std::string& text) {
            if (text.empty()) return;
            Resolution r;
            const std::size_t x = text.find_first_of("xX");
            if (x == std::string::npos || !readSize(std::string_view(text).substr(0, x), r.width) ||
                !readSize(std::string_view(text).substr(x + 1), r.height))
                throw Refusal(command, "--res " + text + ": expected WIDTHxHEIGHT, each from 1 to 65536 (as 640x360)");
            resolution = r;
        },
        help);
}

void addSamples(CLI::App& cmd, int& samples, const char* help)
{
    cmd.add_option_function<int>(
        "--samples",
        [command = cmd.get_name(), &samples](int n) {
            if (n < 1 || n > kMaxSamplesPerPixel) throw Refusal(command, "--samples: expected 1 to 65536");
            samples = n;
        },
        help);
}

/// --up y or z; an empty value is none.
void addUpAxis(CLI::App& cmd, std::optional<UpAxis>& up, const char* help)
{
    cmd.add_option_function<std::string>(
        "--up",
        [command = cmd.get_name(), &up](const std::string& text) {
            UpAxis axis;
            if (text.empty()) return;
            if (!parseUpAxis(text, axis)) throw Refusal(command, "--up " + text + ": expected y or z");
            up = axis;
        },
        help);
}

/// --frames (or render's --frame) as parseFrames reads them; an empty value
/// is none.
CLI::Option* addFrames(CLI::App& cmd, const char* name, FrameSelection& frames, const char* help)
{
    return cmd.add_option_function<std::string>(
        name,
        [command = cmd.get_name(), &frames](const std::string& text) {
            std::vector<int> list;
            if (text.empty()) return;
            if (!parseFrames(text, list))
                throw Refusal(command, "frames '" + text + "': expected N, A-B with A <= B, or a list of them (1-3,7)");
            frames = std::move(list);
        },
        help);
}

/// --set NODE.PARAM=VALUE, one value each time; a malformed one is refused
/// in the scene reader's words, without a command's name.
void addOverrides(CLI::App& cmd, std::vector<ParamOverride>& overrides)
{
    cmd.add_option_function<std::vector<std::string>>(
           "--set",
           [&overrides](const std::vector<std::string>& texts) {
               for (const std::string& text : texts) {
                   try {
                       overrides.push_back(parseOverride(text));
                   } catch (const SceneError& e) {
                       throw Refusal({}, e.what());
                   }
               }
           },
           "set a node parameter, NODE.PARAM=VALUE (repeatable)")
        ->allow_extra_args(false); // one value per --set: what follows is the scene
}

/// A scale of the look: a finite number above 0.
void addLookScale(CLI::App& cmd, const char* name, double& scale, const char* help)
{
    cmd.add_option_function<double>(
        name,
        [command = cmd.get_name(), name = std::string(name), &scale](double value) {
            if (!(value > 0) || !std::isfinite(value)) throw Refusal(command, name + ": expected a number above 0");
            scale = value;
        },
        help);
}

/// --density and --temperature, the grids of a .vdb input's starter scene,
/// and the options of its look.
void addGridOptions(CLI::App& cmd, RenderRequest& r)
{
    cmd.add_option("--density", r.density, "of a .vdb file: the grid to take as the density (default: 'density', "
                                           "else the only float grid that is no fire; any case)");
    cmd.add_option("--temperature", r.temperature,
                   "of a .vdb file: the grid to glow as fire (default: 'temperature', 'heat', 'flames', ...; any case)");
    addLookScale(cmd, "--density-scale", r.densityScale,
                 "of a .vdb file: multiply the density measured for its starter look by this");
    addLookScale(cmd, "--fire-scale", r.fireScale, "of a .vdb file: multiply the fire's measured glow by this");
    cmd.add_option_function<std::string>(
        "--fire-range",
        [command = cmd.get_name(), &r](const std::string& text) {
            double lo = 0, hi = 0;
            char end = 0;
            if (std::sscanf(text.c_str(), "%lf-%lf%c", &lo, &hi, &end) != 2 || !(lo >= 0) || !(hi > lo) ||
                !std::isfinite(hi))
                throw Refusal(command, "--fire-range " + text + ": expected LO-HI in kelvin, 0 <= LO < HI (e.g. 300-2100)");
            r.fireRange = KelvinRange{lo, hi};
        },
        "of a .vdb file: the kelvin its fire's values are mapped onto, LO-HI (default: 300-2100)");
    cmd.add_flag("--no-color", r.noColor, "of a .vdb file: leave its 'color' grid out (grey smoke)");
}

/// --step or --shadow-step: 0 (the scene's), or 0.01 to 1000 voxels. Steps
/// finer than a hundredth of a voxel see nothing new and take a hundred
/// times as long; a thousand voxels cross any grid.
void addStep(CLI::App& cmd, const char* name, double& step, const char* help)
{
    cmd.add_option_function<double>(
        name,
        [command = cmd.get_name(), name = std::string(name), &step](double value) {
            if (value != 0 && !(value >= 0.01 && value <= 1000))
                throw Refusal(command, name + ": expected 0.01 to 1000 voxels of the density grid");
            step = value;
        },
        help);
}

/// --step, --shadow-step, --preview, --exact-shadows, --scattering and
/// --bounces.
void addMarchOptions(CLI::App& cmd, MarchArgs& march)
{
    addStep(cmd, "--step", march.step, "camera step, in voxels of the density grid (default: the scene's, else 1)");
    addStep(cmd, "--shadow-step", march.shadowStep,
            "shadow step, in voxels of the density grid (default: the scene's, else 4 camera steps)");
    cmd.add_flag("--preview", march.preview,
                 "a quick first look: steps of 2 voxels, shadow steps of 8, one sample per pixel "
                 "(--step, --shadow-step and --samples still win)");
    cmd.add_flag("--exact-shadows", march.exactShadows,
                 "march shadow rays from the camera steps instead of the shadow cache (slow; the reference)");
    cmd.add_option_function<std::string>(
        "--scattering",
        [command = cmd.get_name(), &march](const std::string& value) {
            Scattering parsed;
            if (!parseScattering(value, parsed))
                throw Refusal(command, "--scattering " + value + ": expected single, fast or exact");
            march.scattering = value;
        },
        "fast: light scattered once from each light, and many times from a coarse lattice (default, the "
        "scene's otherwise); single: light scattered once, from each light; exact: path traced, many bounces");
    cmd.add_option_function<int>(
        "--bounces",
        [command = cmd.get_name(), &march](int value) {
            if (value < 1 || value > kMaxBounces)
                throw Refusal(command, "--bounces: expected 1 to " + std::to_string(kMaxBounces));
            march.bounces = value;
        },
        "of fast and exact scattering: the most times a path scatters (default: the scene's, else 8)");
}

CLI::App* addSceneCommand(CLI::App& app, std::string& vdb, std::string& output, RenderRequest& look)
{
    CLI::App* cmd = app.add_subcommand("scene", "write the starter scene of a .vdb file, to edit");
    cmd->add_option("vdb", vdb, ".vdb file (one of a numbered sequence takes the sequence)")->required();
    cmd->add_option("-o,--output", output, "scene file to write (default: standard output)");
    addResolution(*cmd, look.resolution, "image size, WIDTHxHEIGHT (default: 320x240)");
    addSamples(*cmd, look.samples, "samples per pixel (default: 4)");
    addUpAxis(*cmd, look.up, "the cache's up axis, y or z (default: the one its writer uses, else y)");
    addGridOptions(*cmd, look);
    return cmd;
}

void addExposure(CLI::App& cmd, RenderRequest& r)
{
    cmd.add_option_function<double>(
        "--exposure",
        [command = cmd.get_name(), &r](double stops) {
            if (!std::isfinite(stops) || std::abs(stops) > 64) throw Refusal(command, "--exposure: expected -64 to 64 stops");
            r.exposure = stops;
        },
        "brighten (or darken, below 0) by this many stops");
}

void addThreads(CLI::App& cmd, RenderRequest& r)
{
    cmd.add_option_function<int>(
        "--threads",
        [command = cmd.get_name(), &r](int threads) {
            if (threads < 0 || threads > kMaxThreads)
                throw Refusal(command, "--threads " + std::to_string(threads) + ": expected 0 (every core) to " +
                                           std::to_string(kMaxThreads));
            r.threads = threads;
        },
        "render threads, at most 1024 (default: every core)");
}

/// The options of a render that submit takes too and hands on to its
/// tasks: every one but the scene, -o, the frames, --threads and
/// --skip-existing, which submit and its batch script give each task.
void addTaskOptions(CLI::App& cmd, RenderRequest& r)
{
    cmd.add_option("--max-steps", r.maxSteps, "refuse a frame whose rays would take more steps than this")
        ->capture_default_str()->check(CLI::PositiveNumber);
    cmd.add_option("--max-samples", r.maxSamples, "refuse a frame that could take more node evaluations than this")
        ->capture_default_str()->check(CLI::PositiveNumber);
    cmd.add_flag("--no-limits", r.noLimits,
                 "render a frame even when it would take more than an hour here "
                 "(--max-steps and --max-samples still hold)");
    cmd.add_flag("--float", r.floatExr, "write 32-bit float EXR channels instead of half");
    cmd.add_flag("-q,--quiet", r.quiet, "print no progress and no summary");
    cmd.add_flag("--allow-warnings", r.allowWarnings, "exit 0, not 3, when the images were written but a node warned");
    addResolution(cmd, r.resolution, "image size, WIDTHxHEIGHT (default: the scene's)");
    addSamples(cmd, r.samples, "samples per pixel (default: the scene's)");
    addExposure(cmd, r);
    cmd.add_option_function<std::string>(
        "--background",
        [command = cmd.get_name(), &r](const std::string& text) {
            if (text == "scene") r.background = PngBackground::Scene;
            else if (text == "transparent") r.background = PngBackground::Transparent;
            else throw Refusal(command, "--background " + text + ": expected scene or transparent");
        },
        "what a PNG's volume lies over: scene (its background, the default) or transparent (straight alpha); "
        "an EXR always holds the volume alone");
    addMarchOptions(cmd, r.march);
    addUpAxis(cmd, r.up,
              "up axis of the cache for automatic framing, y or z (default: of a .vdb, the one its writer uses; "
              "else y)");
    addGridOptions(cmd, r);
    addOverrides(cmd, r.overrides);
}

CLI::App* addRenderCommand(CLI::App& app, RenderRequest& r)
{
    CLI::App* cmd = app.add_subcommand("render", "render a scene's frames into images");
    cmd->add_option("scene", r.scene,
                    "scene file (JSON), or a .vdb file to render with its starter scene; "
                    "without one, the built-in default scene");
    cmd->add_option("-o,--output", r.output,
                    "image file, .png or .exr; $F4 or #### stands for the frame number "
                    "(default: out/<scene>.$F4.png)");
    CLI::Option* frameOpt = addFrames(*cmd, "--frame", r.frames, "render this frame");
    addFrames(*cmd, "--frames", r.frames, "render the frames A to B, as A-B, or a list (1-10,15)")->excludes(frameOpt);
    addThreads(*cmd, r);
    addTaskOptions(*cmd, r);
    cmd->add_flag("--skip-existing", r.skipExisting,
                  "leave frames whose image is already there (images are written whole or not at all)");
    return cmd;
}

CLI::App* addSubmitCommand(CLI::App& app, SubmitRequest& s)
{
    CLI::App* cmd = app.add_subcommand("submit", "queue a scene's frames on a Slurm cluster, one array task per chunk");
    cmd->add_option("scene", s.render.scene, "scene file (JSON) or .vdb file; without one, the built-in default scene");
    cmd->add_option("-o,--output", s.render.output,
                    "image file pattern, as for render (default: out/<scene>.$F4.png)");
    addFrames(*cmd, "--frames", s.render.frames,
              "the frames, as A-B or a list (1-10,15) (default: the scene's, or the sequence's on disk)");
    cmd->add_option_function<int>(
           "--chunk",
           [&s](int chunk) {
               if (chunk < 1) throw Refusal("submit", "--chunk must be 1 or more");
               s.chunk = chunk;
           },
           "frames per array task")
        ->default_str("1");
    cmd->add_option("--partition", s.partition, "Slurm partition to queue in");
    cmd->add_option("--time", s.time, "time limit of each task, as Slurm takes it (e.g. 2:00:00)");
    cmd->add_option("--sbatch", s.sbatchArgs, "one more argument for sbatch, e.g. --sbatch=--mem=16G (repeatable)")
        ->allow_extra_args(false);
    cmd->add_flag("--dry-run", s.dryRun, "print the batch script and the sbatch command; queue nothing");
    addTaskOptions(*cmd, s.render);
    return cmd;
}

/// view takes what shapes the image as render does, and where to listen.
CLI::App* addViewCommand(CLI::App& app, ViewRequest& v)
{
    CLI::App* cmd = app.add_subcommand("view", "look at a scene in the browser, refining while you turn it");
    RenderRequest& r = v.render;
    cmd->add_option("scene", r.scene,
                    "scene file (JSON), or a .vdb file to look at with its starter scene; "
                    "without one, the built-in default scene");
    cmd->add_option("--listen", v.listen,
                    "address to listen on (default: 127.0.0.1, this machine alone; any other lets whoever "
                    "reaches it and has the printed address see the cache)");
    cmd->add_option("--port", v.port, "port to listen on (default: any free one)")->check(CLI::Range(0, 65535));
    cmd->add_option("--save", v.save,
                    "the scene file that the page's \"Save scene\" writes (default: <name>.view.json, "
                    "beside a scene file, else in the current folder)");
    addThreads(*cmd, r);
    cmd->add_flag("-q,--quiet", r.quiet, "print no choices of the starter scene");
    addResolution(*cmd, r.resolution, "image size, WIDTHxHEIGHT (default: the scene's)");
    addSamples(*cmd, r.samples, "samples per pixel of the converged image (default: the scene's)");
    addExposure(*cmd, r);
    addMarchOptions(*cmd, r.march);
    addUpAxis(*cmd, r.up, "up axis of the cache, y or z (default: of a .vdb, the one its writer uses; else y)");
    addGridOptions(*cmd, r);
    addOverrides(*cmd, r.overrides);
    return cmd;
}

CLI::App* addProbeCommand(CLI::App& app, ProbeRequest& p)
{
    CLI::App* cmd = app.add_subcommand("probe", "evaluate one node of a scene at world points");
    cmd->add_option("scene", p.scene, "scene file (JSON)")->required();
    cmd->add_option("node", p.node, "node to evaluate")->required();
    cmd->add_option_function<std::vector<std::string>>(
        "points",
        [&p](const std::vector<std::string>& texts) {
            for (const std::string& text : texts) {
                Vector point;
                if (!parsePoint(text, false, point))
                    throw Refusal("probe", "point '" + text + "': expected x,y,z (three numbers)");
                p.points.push_back(point);
            }
        },
        "points x,y,z");
    cmd->add_option("--points", p.pointsFile, "file of points, one \"x y z\" per line");
    cmd->add_flag("--shadow", p.shadow, "evaluate as for a shadow ray");
    CLI::Option* headerOpt =
        cmd->add_flag("--header", p.header, "print a line naming the columns first (default on a terminal)");
    cmd->add_flag("--no-header", p.noHeader, "print no such line")->excludes(headerOpt);
    cmd->add_option_function<std::string>(
        "--frame",
        [&p](const std::string& text) {
            std::vector<int> frames;
            if (text.empty()) return;
            if (!parseFrames(text, frames) || frames.size() != 1)
                throw Refusal("probe", "--frame " + text + ": expected one frame number");
            p.frame = frames.front();
        },
        "frame to probe (default: the scene's)");
    cmd->add_flag("--no-limits", p.noLimits, "probe even a node whose one point would take more than a minute here");
    addOverrides(*cmd, p.overrides);
    return cmd;
}

/// Every command's request, filled in as CLI11 reads the command line.
class CommandLine
{
public:
    explicit CommandLine(CLI::App& app)
        : nodes(app.add_subcommand("nodes",
                                   "list the node types (the plug-in's and the host's) with their parameters")),
          info(app.add_subcommand("info", "what .vdb files hold: grids, world boxes, values, frames")),
          scene(addSceneCommand(app, sceneRequest.vdb, sceneRequest.output, sceneLook)),
          render(addRenderCommand(app, renderRequest)), submit(addSubmitCommand(app, submitRequest)),
          probe(addProbeCommand(app, probeRequest)), view(addViewCommand(app, viewRequest))
    {
        info->add_option("files", infoFiles, ".vdb files")->required();
    }

    /// Runs the command given, its request completed: the plug-in, the
    /// default output, a .vdb input's starter settings.
    int run(const std::string& plugin)
    {
        if (nodes->parsed()) return listNodes(plugin);
        if (render->parsed()) {
            if (const std::string bad = sequenceInput(renderRequest.scene, renderRequest.scene); !bad.empty())
                return usageError("render", bad);
            return renderCommand(completed(renderRequest, plugin));
        }
        if (probe->parsed()) {
            probeRequest.plugin = plugin;
            return probeCommand(probeRequest);
        }
        if (submit->parsed()) {
            if (const std::string bad = sequenceInput(submitRequest.render.scene, submitRequest.render.scene); !bad.empty())
                return usageError("submit", bad);
            completed(submitRequest.render, plugin);
            return submitCommand(submitRequest);
        }
        if (info->parsed()) return infoCommand(infoFiles);
        if (view->parsed()) {
            RenderRequest& r = viewRequest.render;
            if (const std::string bad = sequenceInput(r.scene, r.scene); !bad.empty()) return usageError("view", bad);
            if (r.scene.empty()) r.scene = defaultScenePath();
            completed(r, plugin);
            return viewCommand(viewRequest);
        }
        if (scene->parsed()) {
            if (const std::string bad = sequenceInput(sceneRequest.vdb, sceneRequest.vdb); !bad.empty())
                return usageError("scene", bad);
            sceneRequest.starter = starterOf(sceneLook);
            return sceneCommand(sceneRequest);
        }
        return kExitOk;
    }

private:
    static RenderRequest& completed(RenderRequest& request, const std::string& plugin)
    {
        request.plugin = plugin;
        if (request.output.empty()) request.output = defaultOutputName(request.scene);
        if (isVdbFile(request.scene)) request.starter = starterOf(request);
        return request;
    }

    std::vector<std::string> infoFiles;
    SceneRequest sceneRequest;
    RenderRequest sceneLook; ///< scene's --res, --samples, --up and grids
    RenderRequest renderRequest;
    SubmitRequest submitRequest;
    ProbeRequest probeRequest;
    ViewRequest viewRequest;
    // The commands, made after the requests that their options fill.
    CLI::App* nodes;
    CLI::App* info;
    CLI::App* scene;
    CLI::App* render;
    CLI::App* submit;
    CLI::App* probe;
    CLI::App* view;
};

/// The long option of @a app, of its command and of their parents nearest
/// to @a given (its "=value" aside), when one is near enough to have been
/// meant: within a third of its length in edits, and at most 2; else empty.
std::string nearestOption(const CLI::App& app, const std::string& given)
{
    if (given.size() < 3 || given.compare(0, 2, "--") != 0) return {};
    const std::string name = given.substr(0, given.find('='));
    // The command given, or when the line names none that was read, any.
    std::vector<const CLI::App*> apps{&app};
    std::vector<CLI::App*> commands = app.get_subcommands();
    if (commands.empty()) commands = const_cast<CLI::App&>(app).get_subcommands([](CLI::App*) { return true; });
    apps.insert(apps.end(), commands.begin(), commands.end());
    std::string best;
    std::size_t bestDistance = std::min<std::size_t>(2, name.size() / 3) + 1;
    for (const CLI::App* a : apps)
        for (const CLI::Option* option : a->get_options())
            for (const std::string& known : option->get_lnames()) {
                const std::size_t d = editDistance(name, "--" + known);
                if (d > 0 && d < bestDistance) {
                    bestDistance = d;
                    best = "--" + known;
                }
            }
    return best;
}

/// A refusal of CLI11's own (an option unknown, a value missing) as the
/// command's own refusals print: each line with its controls escaped, and
/// for an option unknown, the nearest one that may have been meant.
std::string failureMessage(const CLI::App* app, const CLI::Error& e)
{
    std::string text = e.what();
    if (dynamic_cast<const CLI::ExtrasError*>(&e)) {
        for (const std::string& extra : app->remaining(/*recurse=*/true))
            if (const std::string near = nearestOption(*app, extra); !near.empty()) {
                text += " (did you mean " + near + "?)";
                break;
            }
    }
    return escapedLines(text) + "\nRun with --help for more information.\n";
}

/// Whether --help was given, to @a app or to its command.
bool helpAsked(const CLI::App& app)
{
    if (app.get_help_ptr()->count() > 0) return true;
    for (const CLI::App* command : app.get_subcommands())
        if (command->get_help_ptr()->count() > 0) return true;
    return false;
}

/// Reads the command line into the requests; answers the status to exit
/// with when that is all (a refusal, --help, --version, no command), else
/// nothing.
std::optional<int> parse(CLI::App& app, int argc, char** argv)
{
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        return app.exit(e) == 0 ? kExitOk : kExitUsage;
    } catch (const Refusal& e) {
        // --help wins over a value that can't be read, as over any other
        // fault of the command line.
        if (helpAsked(app)) return app.exit(CLI::CallForHelp()) == 0 ? kExitOk : kExitUsage;
        return *e.command() ? usageError(e.command(), e.what()) : fail(kExitUsage, e.what());
    }
    if (app.get_subcommands().empty()) { // "vdbshade" alone: what it can do
        std::fputs(app.help().c_str(), stderr);
        return kExitUsage;
    }
    return std::nullopt;
}

int runCommand(CLI::App& app, int argc, char** argv)
{
    app.require_subcommand(0, 1);
    app.fallthrough(); // --plugin may follow the subcommand too
    app.set_version_flag("--version", kVersionText);
    app.failure_message(failureMessage);
    std::string pluginPath = defaultPluginPath();
    app.add_option("--plugin", pluginPath, "node plug-in to load")->capture_default_str();
    CommandLine line(app);
    try {
        if (const std::optional<int> status = parse(app, argc, argv)) return *status;
        CommandLog log; // until a session of the command takes over
        return line.run(pluginPath);
    } catch (const SceneError& e) {
        return fail(kExitUsage, e.what());
    } catch (const VdbFileError& e) {
        return fail(kExitUsage, e.what());
    } catch (const host::HostError& e) {
        return fail(kExitUsage, e.what());
    } catch (const std::bad_alloc&) {
        // From anywhere: a buffer of the render, a grid being read, the scene.
        return fail(kExitFailed, kOutOfMemory);
    } catch (const std::exception& e) {
        return fail(kExitFailed, e.what());
    } catch (...) {
        return fail(kExitFailed, "unknown error");
    }
}

/// A number as the command line takes it back, to the last bit.
std::string numberText(double v)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.17g", v);
    return text;
}

} // namespace

std::vector<std::string> RenderRequest::toArgv() const
{
    const RenderRequest defaults;
    std::vector<std::string> argv = {"--plugin", plugin, "render", scene, "-o", output};
    auto flag = [&argv](bool on, const char* name) {
        if (on) argv.push_back(name);
    };
    for (const ParamOverride& o : overrides) argv.push_back("--set=" + o.text);
    flag(floatExr, "--float");
    flag(noLimits, "--no-limits");
    flag(march.preview, "--preview");
    if (march.step > 0) argv.push_back("--step=" + numberText(march.step));
    if (march.shadowStep > 0) argv.push_back("--shadow-step=" + numberText(march.shadowStep));
    flag(march.exactShadows, "--exact-shadows");
    if (!march.scattering.empty()) argv.push_back("--scattering=" + march.scattering);
    if (march.bounces > 0) argv.push_back("--bounces=" + std::to_string(march.bounces));
    if (resolution)
        argv.push_back("--res=" + std::to_string(resolution->width) + "x" + std::to_string(resolution->height));
    if (samples > 0) argv.push_back("--samples=" + std::to_string(samples));
    if (!density.empty()) argv.push_back("--density=" + density);
    if (!temperature.empty()) argv.push_back("--temperature=" + temperature);
    if (densityScale != 1.0) argv.push_back("--density-scale=" + numberText(densityScale));
    if (fireScale != 1.0) argv.push_back("--fire-scale=" + numberText(fireScale));
    if (fireRange) argv.push_back("--fire-range=" + numberText(fireRange->lo) + "-" + numberText(fireRange->hi));
    flag(noColor, "--no-color");
    if (up) argv.push_back(std::string("--up=") + (*up == UpAxis::Z ? "z" : "y"));
    if (frames) argv.push_back("--frames=" + frameListText(*frames));
    if (threads != 0) argv.push_back("--threads=" + std::to_string(threads));
    if (maxSteps != defaults.maxSteps) argv.push_back("--max-steps=" + numberText(maxSteps));
    if (maxSamples != defaults.maxSamples) argv.push_back("--max-samples=" + numberText(maxSamples));
    flag(quiet, "--quiet");
    flag(allowWarnings, "--allow-warnings");
    if (exposure != 0) argv.push_back("--exposure=" + numberText(exposure));
    if (background == PngBackground::Transparent) argv.push_back("--background=transparent");
    flag(skipExisting, "--skip-existing");
    return argv;
}

} // namespace vdbshade::app
