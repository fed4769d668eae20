// The command line of vdbshade.
#include "commands.h"
#include "plugin_path.h"
#include "scene.h"

#include "host.h"

#include <CLI/CLI.hpp>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>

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

int listNodes(const std::string& pluginPath)
{
    host::Universe universe;
    universe.loadPlugin(pluginPath);
    std::printf("%s\n", pluginPath.c_str());
    for (const host::NodeType* t : universe.nodeTypes()) {
        std::printf("\n%s -> %s\n", t->name.c_str(), host::typeName(t->outputType));
        for (const host::ParamDecl& p : t->params) {
            std::string def = host::formatValue(p.type, p.defaultValue);
            if (p.type == host::ParamType::String) def = "\"" + def + "\"";
            std::printf("  %-22s %-7s %s\n", p.name.c_str(), host::typeName(uint8_t(p.type)), def.c_str());
        }
    }
    return kExitOk;
}

int run(int argc, char** argv)
{
    CLI::App app{"vdbshade: render OpenVDB volumes through the vdbshade node plug-in"};
    return checkedOutput(runCommand(app, argc, argv));
}

namespace {

int runCommand(CLI::App& app, int argc, char** argv)
{
    app.require_subcommand(1);
    app.fallthrough(); // --plugin may follow the subcommand too
    std::string pluginPath = defaultPluginPath();
    app.add_option("--plugin", pluginPath, "node plug-in to load")->capture_default_str();

    CLI::App* nodes = app.add_subcommand("nodes", "list the plug-in's node types with their parameters");

    RenderArgs render;
    CLI::App* renderCmd = app.add_subcommand("render", "render a scene's frames into images");
    renderCmd->add_option("scene", render.scene, "scene file (JSON); without one, the built-in default scene");
    renderCmd->add_option("-o,--output", render.output,
                          "image file, .png or .exr; $F4 or #### stands for the frame number "
                          "(default: out/<scene>.$F4.png)");
    auto* frameOpt = renderCmd->add_option("--frame", render.frames, "render this frame");
    renderCmd->add_option("--frames", render.frames, "render the frames A to B, as A-B")->excludes(frameOpt);
    renderCmd->add_option("--threads", render.threads, "render threads, at most 1024 (default: every core)");
    renderCmd->add_option("--max-steps", render.maxSteps,
                          "refuse a frame whose rays would take more steps than this")
        ->capture_default_str()->check(CLI::PositiveNumber);
    renderCmd->add_option("--max-samples", render.maxSamples,
                          "refuse a frame that could take more shader samples than this")
        ->capture_default_str()->check(CLI::PositiveNumber);
    renderCmd->add_flag("--float", render.floatExr, "write 32-bit float EXR channels instead of half");
    renderCmd->add_flag("-q,--quiet", render.quiet, "print no progress and no summary");
    renderCmd->add_option("--set", render.overrides, "set a node parameter, NODE.PARAM=VALUE (repeatable)")
        ->allow_extra_args(false); // one value per --set: what follows is the scene

    ProbeArgs probe;
    CLI::App* probeCmd = app.add_subcommand("probe", "evaluate one node of a scene at world points");
    probeCmd->add_option("scene", probe.scene, "scene file (JSON)")->required();
    probeCmd->add_option("node", probe.node, "node to evaluate")->required();
    probeCmd->add_option("points", probe.points, "points x,y,z");
    probeCmd->add_option("--points", probe.pointsFile, "file of points, one \"x y z\" per line");
    probeCmd->add_flag("--shadow", probe.shadow, "evaluate as for a shadow ray");
    probeCmd->add_option("--frame", probe.frame, "frame to probe (default: the scene's)");
    probeCmd->add_option("--set", probe.overrides, "set a node parameter, NODE.PARAM=VALUE (repeatable)")
        ->allow_extra_args(false);

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        return app.exit(e) == 0 ? kExitOk : kExitUsage;
    }

    render.plugin = pluginPath;
    probe.plugin = pluginPath;
    try {
        if (nodes->parsed()) return listNodes(pluginPath);
        if (renderCmd->parsed()) return renderCommand(render);
        if (probeCmd->parsed()) return probeCommand(probe);
    } catch (const SceneError& e) {
        std::fprintf(stderr, "vdbshade: %s\n", e.what());
        return kExitUsage;
    } catch (const host::HostError& e) {
        std::fprintf(stderr, "vdbshade: %s\n", e.what());
        return kExitUsage;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "vdbshade: %s\n", e.what());
        return kExitFailed;
    } catch (...) {
        std::fprintf(stderr, "vdbshade: unknown error\n");
        return kExitFailed;
    }
    return kExitOk;
}

} // namespace

} // namespace vdbshade::app
