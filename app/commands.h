// The subcommands of vdbshade. Each answers the process's exit status:
// 0 done, 2 a bad command line or scene, 1 a render that failed (a node
// logged a fatal message, or an image could not be written).
#pragma once

#include <string>
#include <vector>

namespace vdbshade::app {

enum ExitStatus { kExitOk = 0, kExitFailed = 1, kExitUsage = 2 };

struct RenderArgs
{
    std::string plugin;
    std::string scene;  ///< empty: the built-in default scene
    std::string output; ///< empty: out/<scene name>.$F4.png
    std::string frames; ///< "N" or "A-B"; empty: the scene's frame
    int threads = 0;
    bool quiet = false;
    bool floatExr = false;
    std::vector<std::string> overrides;
    std::string resolution; ///< "WxH"; empty: the scene's
    int samples = 0;        ///< per pixel; 0: the scene's
    double exposure = 0.0;  ///< stops
    std::string up = "y";   ///< up axis for automatic framing
};

struct SceneArgs
{
    std::string vdb;
    std::string output; ///< empty: standard output
    std::string resolution;
    int samples = 0;
    std::string up = "y";
};

struct ProbeArgs
{
    std::string plugin;
    std::string scene;
    std::string node;
    std::vector<std::string> points; ///< "x,y,z"
    std::string pointsFile;          ///< one "x y z" per line
    std::string frame;
    bool shadow = false;
    std::vector<std::string> overrides;
    bool header = false;   ///< --header: name the columns first
    bool noHeader = false; ///< --no-header; with neither, a header when standard output is a terminal
};

int listNodes(const std::string& pluginPath);
int renderCommand(const RenderArgs& args);
int probeCommand(const ProbeArgs& args);
int infoCommand(const std::vector<std::string>& files);
int sceneCommand(const SceneArgs& args);

/// The whole command line; never throws.
int run(int argc, char** argv);

} // namespace vdbshade::app
