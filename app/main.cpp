// vdbshade: loads the node plug-in the way a renderer does and drives its
// nodes.

#include "host.h"
#include "plugin_path.h"

#include <CLI/CLI.hpp>

#include <cstdio>
#include <iostream>

using namespace vdbshade;

namespace {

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
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    CLI::App app{"vdbshade: render OpenVDB volumes through the vdbshade node plug-in"};
    app.require_subcommand(1);
    std::string pluginPath = app::defaultPluginPath();
    app.add_option("--plugin", pluginPath, "node plug-in to load")->capture_default_str();

    CLI::App* nodes = app.add_subcommand("nodes", "list the plug-in's node types with their parameters");

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        return app.exit(e) == 0 ? 0 : 2;
    }

    try {
        if (nodes->parsed()) return listNodes(pluginPath);
    } catch (const host::HostError& e) {
        std::fprintf(stderr, "vdbshade: %s\n", e.what());
        return 2;
    }
    return 0;
}
