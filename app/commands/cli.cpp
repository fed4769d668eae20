// The command line of vdbshade.
#include "command_log.h"
#include "commands.h"
#include "plugin_nodes.h"
#include "plugin_path.h"
#include "scene.h"
#include "terminal_text.h"
#include "vdb_inspect.h"

#include "host.h"
#include "renderer_api.h"
#include "standard_nodes.h"

#include <CLI/CLI.hpp>
#include <openvdb/version.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <new>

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

int usageError(const char* command, const std::string& message)
{
    std::string lines;
    std::size_t start = 0;
    for (std::size_t end; (end = message.find('\n', start)) != std::string::npos; start = end + 1)
        lines += escapeControls(std::string_view(message).substr(start, end - start)) + "\n";
    lines += escapeControls(std::string_view(message).substr(start));
    std::fprintf(stderr, "vdbshade %s: %s\n", command, lines.c_str());
    return kExitUsage;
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

/// --density and --temperature: the grids of a .vdb input's starter scene.
void addGridOptions(CLI::App& cmd, std::string& density, std::string& temperature)
{
    cmd.add_option("--density", density, "of a .vdb file: the grid to take as the density (default: 'density', "
                                         "else the only float grid that is no fire)");
    cmd.add_option("--temperature", temperature,
                   "of a .vdb file: the grid to glow as fire (default: 'temperature', 'heat', 'flames', ...)");
}

/// --step, --shadow-step, --preview and --exact-shadows.
void addMarchOptions(CLI::App& cmd, MarchArgs& march)
{
    cmd.add_option("--step", march.step,
                   "camera step, in voxels of the density grid (default: the scene's, else 1)");
    cmd.add_option("--shadow-step", march.shadowStep,
                   "shadow step, in voxels of the density grid (default: the scene's, else 4 camera steps)");
    cmd.add_flag("--preview", march.preview,
                 "a quick first look: steps of 2 voxels, shadow steps of 8, one sample per pixel "
                 "(--step, --shadow-step and --samples still win)");
    cmd.add_flag("--exact-shadows", march.exactShadows,
                 "march a shadow ray from every step instead of the shadow cache (slow; the reference)");
}

CLI::App* addSceneCommand(CLI::App& app, SceneArgs& args)
{
    CLI::App* cmd = app.add_subcommand("scene", "write the starter scene of a .vdb file, to edit");
    cmd->add_option("vdb", args.vdb, ".vdb file (one of a numbered sequence takes the sequence)")->required();
    cmd->add_option("-o,--output", args.output, "scene file to write (default: standard output)");
    cmd->add_option("--res", args.resolution, "image size, WIDTHxHEIGHT (default: 320x240)");
    cmd->add_option("--samples", args.samples, "samples per pixel (default: 4)");
    cmd->add_option("--up", args.up, "the cache's up axis, y or z (default: the one its writer uses, else y)");
    addGridOptions(*cmd, args.density, args.temperature);
    return cmd;
}

CLI::App* addRenderCommand(CLI::App& app, RenderArgs& args)
{
    CLI::App* cmd = app.add_subcommand("render", "render a scene's frames into images");
    cmd->add_option("scene", args.scene,
                    "scene file (JSON), or a .vdb file to render with its starter scene; "
                    "without one, the built-in default scene");
    cmd->add_option("-o,--output", args.output,
                    "image file, .png or .exr; $F4 or #### stands for the frame number "
                    "(default: out/<scene>.$F4.png)");
    auto* frameOpt = cmd->add_option("--frame", args.frames, "render this frame");
    cmd->add_option("--frames", args.frames, "render the frames A to B, as A-B, or a list (1-10,15)")
        ->excludes(frameOpt);
    cmd->add_option("--threads", args.threads, "render threads, at most 1024 (default: every core)");
    cmd->add_option("--max-steps", args.maxSteps,
                    "refuse a frame whose rays would take more steps than this")
        ->capture_default_str()->check(CLI::PositiveNumber);
    cmd->add_option("--max-samples", args.maxSamples,
                    "refuse a frame that could take more node evaluations than this")
        ->capture_default_str()->check(CLI::PositiveNumber);
    cmd->add_flag("--no-limits", args.noLimits,
                  "render a frame even when it would take more than an hour here "
                  "(--max-steps and --max-samples still hold)");
    cmd->add_flag("--float", args.floatExr, "write 32-bit float EXR channels instead of half");
    cmd->add_flag("-q,--quiet", args.quiet, "print no progress and no summary");
    cmd->add_flag("--allow-warnings", args.allowWarnings,
                    "exit 0, not 3, when the images were written but a node warned");
    cmd->add_option("--res", args.resolution, "image size, WIDTHxHEIGHT (default: the scene's)");
    cmd->add_option("--samples", args.samples, "samples per pixel (default: the scene's)");
    cmd->add_option("--exposure", args.exposure, "brighten (or darken, below 0) by this many stops");
    addMarchOptions(*cmd, args.march);
    cmd->add_option("--up", args.up,
                    "up axis of the cache for automatic framing, y or z (default: of a .vdb, the one its writer "
                    "uses; else y)");
    addGridOptions(*cmd, args.density, args.temperature);
    cmd->add_option("--set", args.overrides, "set a node parameter, NODE.PARAM=VALUE (repeatable)")
        ->allow_extra_args(false); // one value per --set: what follows is the scene
    cmd->add_flag("--skip-existing", args.skipExisting,
                    "leave frames whose image is already there (images are written whole or not at all)");
    return cmd;
}

CLI::App* addSubmitCommand(CLI::App& app, SubmitArgs& args)
{
    CLI::App* cmd = app.add_subcommand("submit", "queue a scene's frames on a Slurm cluster, one array task per chunk");
    cmd->add_option("scene", args.scene,
                    "scene file (JSON) or .vdb file; without one, the built-in default scene");
    cmd->add_option("-o,--output", args.output, "image file pattern, as for render (default: out/<scene>.$F4.png)");
    cmd->add_option("--frames", args.frames,
                    "the frames, as A-B or a list (1-10,15) (default: the scene's, or the sequence's on disk)");
    cmd->add_option("--chunk", args.chunk, "frames per array task")->capture_default_str();
    cmd->add_option("--partition", args.partition, "Slurm partition to queue in");
    cmd->add_option("--time", args.time, "time limit of each task, as Slurm takes it (e.g. 2:00:00)");
    cmd->add_option("--sbatch", args.sbatchArgs,
                    "one more argument for sbatch, e.g. --sbatch=--mem=16G (repeatable)")
        ->allow_extra_args(false);
    cmd->add_option("--set", args.overrides, "set a node parameter, NODE.PARAM=VALUE (repeatable)")
        ->allow_extra_args(false);
    cmd->add_flag("--float", args.floatExr, "write 32-bit float EXR channels instead of half");
    cmd->add_flag("--no-limits", args.noLimits,
                  "let each task render a frame that would take more than an hour on its node");
    cmd->add_flag("--dry-run", args.dryRun, "print the batch script and the sbatch command; queue nothing");
    cmd->add_option("--up", args.up, "of a .vdb file: its up axis, y or z (default: the one its writer uses, else y)");
    cmd->add_option("--res", args.resolution, "image size, WIDTHxHEIGHT (default: the scene's)");
    cmd->add_option("--samples", args.samples, "samples per pixel (default: the scene's)");
    addMarchOptions(*cmd, args.march);
    addGridOptions(*cmd, args.density, args.temperature);
    return cmd;
}

CLI::App* addProbeCommand(CLI::App& app, ProbeArgs& args)
{
    CLI::App* cmd = app.add_subcommand("probe", "evaluate one node of a scene at world points");
    cmd->add_option("scene", args.scene, "scene file (JSON)")->required();
    cmd->add_option("node", args.node, "node to evaluate")->required();
    cmd->add_option("points", args.points, "points x,y,z");
    cmd->add_option("--points", args.pointsFile, "file of points, one \"x y z\" per line");
    cmd->add_flag("--shadow", args.shadow, "evaluate as for a shadow ray");
    auto* headerOpt = cmd->add_flag("--header", args.header,
                    "print a line naming the columns first (default on a terminal)");
    cmd->add_flag("--no-header", args.noHeader, "print no such line")->excludes(headerOpt);
    cmd->add_option("--frame", args.frame, "frame to probe (default: the scene's)");
    cmd->add_flag("--no-limits", args.noLimits,
                  "probe even a node whose one point would take more than a minute here");
    cmd->add_option("--set", args.overrides, "set a node parameter, NODE.PARAM=VALUE (repeatable)")
        ->allow_extra_args(false);
    return cmd;
}

int runCommand(CLI::App& app, int argc, char** argv)
{
    app.require_subcommand(0, 1);
    app.fallthrough(); // --plugin may follow the subcommand too
    app.set_version_flag("--version", kVersionText);
    std::string pluginPath = defaultPluginPath();
    app.add_option("--plugin", pluginPath, "node plug-in to load")->capture_default_str();

    CLI::App* nodes = app.add_subcommand("nodes", "list the node types (the plug-in's and the host's) with their parameters");
    std::vector<std::string> infoFiles;
    CLI::App* infoCmd = app.add_subcommand("info", "what .vdb files hold: grids, world boxes, values, frames");
    infoCmd->add_option("files", infoFiles, ".vdb files")->required();
    SceneArgs sceneArgs;
    CLI::App* sceneCmd = addSceneCommand(app, sceneArgs);
    RenderArgs render;
    CLI::App* renderCmd = addRenderCommand(app, render);
    SubmitArgs submit;
    CLI::App* submitCmd = addSubmitCommand(app, submit);
    ProbeArgs probe;
    CLI::App* probeCmd = addProbeCommand(app, probe);

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        return app.exit(e) == 0 ? kExitOk : kExitUsage;
    }

    if (app.get_subcommands().empty()) { // "vdbshade" alone: what it can do
        std::fputs(app.help().c_str(), stderr);
        return kExitUsage;
    }

    render.plugin = pluginPath;
    probe.plugin = pluginPath;
    submit.plugin = pluginPath;
    try {
        CommandLog log; // until a session of the command takes over
        if (nodes->parsed()) return listNodes(pluginPath);
        if (renderCmd->parsed()) return renderCommand(render);
        if (probeCmd->parsed()) return probeCommand(probe);
        if (submitCmd->parsed()) return submitCommand(submit);
        if (infoCmd->parsed()) return infoCommand(infoFiles);
        if (sceneCmd->parsed()) return sceneCommand(sceneArgs);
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
    return kExitOk;
}

} // namespace

} // namespace vdbshade::app
