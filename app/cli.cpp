// The command line of vdbshade.
#include "commands.h"
#include "plugin_path.h"
#include "scene.h"
#include "vdb_inspect.h"

#include "host.h"
#include "standard_nodes.h"

#include <CLI/CLI.hpp>

#include <cstdio>
#include <exception>

namespace vdbshade::app {

// Turns the command line into one subcommand's arguments, runs that subcommand and answers the
// process's exit status. The run function binds each option to a local string, number or argument
// struct, lets CLI11 fill them while parsing, then hands the chosen struct to its command. Errors
// thrown by a command come back to run, which prints them to stderr and picks the status. The
// nodes subcommand is carried out here: it loads the plug-in into a universe, adds the host's
// standard nodes, and prints every type with its output type and parameter defaults.
int listNodes(const std::string& pluginPath)
{
    host::Universe universe;
    universe.loadPlugin(pluginPath);
    host::addStandardNodes(universe);
    std::string origin;
    for (const host::NodeType* t : universe.nodeTypes()) {
        // A heading is printed whenever the plug-in name differs from the previous type's, so
        // types of one plug-in must be adjacent or its heading repeats. For plug-ins A, A, B the
        // output has A with no blank line before it, then B after one.
        if (t->plugin != origin) { // the plug-in's types, then the host's own
            origin = t->plugin;
            std::printf("%s%s\n", t == universe.nodeTypes().front() ? "" : "\n", origin.c_str());
        }
        std::printf("\n%s -> %s\n", t->name.c_str(), host::typeName(t->outputType));
        for (const host::ParamDecl& p : t->params) {
            std::string def = host::formatValue(p.type, p.defaultValue);
            // The quotes keep an empty string default visible as "" instead of a blank column.
            if (p.type == host::ParamType::String) def = "\"" + def + "\"";
            std::printf("  %-22s %-7s %s\n", p.name.c_str(), host::typeName(uint8_t(p.type)), def.c_str());
        }
    }
    return kExitOk;
}

// The options hold references to the locals below, so these must stay alive and in place until
// parsing is done.
int run(int argc, char** argv)
{
    CLI::App app{"vdbshade: render OpenVDB volumes through the vdbshade node plug-in"};
    // Exactly one subcommand must be given; none is a parse error, which ends in kExitUsage.
    app.require_subcommand(1);
    app.fallthrough(); // --plugin may follow the subcommand too
    std::string pluginPath = defaultPluginPath();
    // The default is captured for the help text here, so pluginPath has to be set before this
    // call.
    app.add_option("--plugin", pluginPath, "node plug-in to load")->capture_default_str();

    CLI::App* nodes = app.add_subcommand("nodes", "list the node types (the plug-in's and the host's) with their parameters");

    std::vector<std::string> infoFiles;
    CLI::App* infoCmd = app.add_subcommand("info", "what .vdb files hold: grids, world boxes, values, frames");
    infoCmd->add_option("files", infoFiles, ".vdb files")->required();

    SceneArgs sceneArgs;
    CLI::App* sceneCmd = app.add_subcommand("scene", "write the starter scene of a .vdb file, to edit");
    sceneCmd->add_option("vdb", sceneArgs.vdb, ".vdb file (one of a numbered sequence takes the sequence)")->required();
    sceneCmd->add_option("-o,--output", sceneArgs.output, "scene file to write (default: standard output)");
    sceneCmd->add_option("--res", sceneArgs.resolution, "image size, WIDTHxHEIGHT (default: 320x240)");
    sceneCmd->add_option("--samples", sceneArgs.samples, "samples per pixel (default: 4)");
    sceneCmd->add_option("--up", sceneArgs.up, "the cache's up axis, y or z (default: y)");

    // Zero and the empty string mean "not given": an explicit --samples 0 reads the same as
    // leaving the option out.
    RenderArgs render;
    CLI::App* renderCmd = app.add_subcommand("render", "render a scene's frames into images");
    renderCmd->add_option("scene", render.scene,
                          "scene file (JSON), or a .vdb file to render with its starter scene; "
                          "without one, the built-in default scene");
    renderCmd->add_option("-o,--output", render.output,
                          "image file, .png or .exr; $F4 or #### stands for the frame number "
                          "(default: out/<scene>.$F4.png)");
    auto* frameOpt = renderCmd->add_option("--frame", render.frames, "render this frame");
    // Both options write the same string, so giving the two together is refused rather than
    // letting one overwrite the other.
    renderCmd->add_option("--frames", render.frames, "render the frames A to B, as A-B")->excludes(frameOpt);
    renderCmd->add_option("--threads", render.threads, "render threads (default: every core)");
    renderCmd->add_flag("--float", render.floatExr, "write 32-bit float EXR channels instead of half");
    renderCmd->add_flag("-q,--quiet", render.quiet, "print no progress and no summary");
    renderCmd->add_option("--res", render.resolution, "image size, WIDTHxHEIGHT (default: the scene's)");
    renderCmd->add_option("--samples", render.samples, "samples per pixel (default: the scene's)");
    renderCmd->add_option("--exposure", render.exposure, "brighten (or darken, below 0) by this many stops");
    renderCmd->add_option("--up", render.up, "up axis of the cache for automatic framing, y or z (default: y)");
    renderCmd->add_option("--set", render.overrides, "set a node parameter, NODE.PARAM=VALUE (repeatable)")
        ->allow_extra_args(false); // one value per --set: what follows is the scene

    ProbeArgs probe;
    CLI::App* probeCmd = app.add_subcommand("probe", "evaluate one node of a scene at world points");
    probeCmd->add_option("scene", probe.scene, "scene file (JSON)")->required();
    probeCmd->add_option("node", probe.node, "node to evaluate")->required();
    probeCmd->add_option("points", probe.points, "points x,y,z");
    probeCmd->add_option("--points", probe.pointsFile, "file of points, one \"x y z\" per line");
    probeCmd->add_flag("--shadow", probe.shadow, "evaluate as for a shadow ray");
    auto* headerOpt = probeCmd->add_flag("--header", probe.header,
                                         "print a line naming the columns first (default on a terminal)");
    // Two flags give three states: header forced on, forced off, or, with both false, left to
    // probeCommand.
    probeCmd->add_flag("--no-header", probe.noHeader, "print no such line")->excludes(headerOpt);
    probeCmd->add_option("--frame", probe.frame, "frame to probe (default: the scene's)");
    probeCmd->add_option("--set", probe.overrides, "set a node parameter, NODE.PARAM=VALUE (repeatable)")
        ->allow_extra_args(false);

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        // Help also arrives as a ParseError, but exits with 0. CLI11's other codes, such as 106
        // for a missing required argument, are folded into 2.
        return app.exit(e) == 0 ? kExitOk : kExitUsage;
    }

    // Copied only after parsing, since --plugin may have replaced the default by then.
    render.plugin = pluginPath;
    probe.plugin = pluginPath;
    // Scene, .vdb and host errors count as bad input and answer 2; everything else answers 1.
    // Handlers are tried in order, so the specific ones stand before std::exception.
    try {
        if (nodes->parsed()) return listNodes(pluginPath);
        if (renderCmd->parsed()) return renderCommand(render);
        if (probeCmd->parsed()) return probeCommand(probe);
        if (infoCmd->parsed()) return infoCommand(infoFiles);
        if (sceneCmd->parsed()) return sceneCommand(sceneArgs);
    } catch (const SceneError& e) {
        std::fprintf(stderr, "vdbshade: %s\n", e.what());
        return kExitUsage;
    } catch (const VdbFileError& e) {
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

} // namespace vdbshade::app
