// The subcommands of vdbshade. Each answers the process's exit status:
// 0 done, 2 a bad command line or scene, 1 a render that failed (a node
// logged a fatal message, or an image could not be written).
#pragma once

#include <string>
#include <vector>

namespace vdbshade::app {

enum ExitStatus { kExitOk = 0, kExitFailed = 1, kExitUsage = 2 };

/// The most render threads --threads takes; more only cost memory.
inline constexpr int kMaxThreads = 1024;

struct RenderArgs
{
    std::string plugin;
    std::string scene;  ///< empty: the built-in default scene
    std::string output; ///< empty: out/<scene name>.$F4.png
    std::string frames; ///< "N" or "A-B"; empty: the scene's frame
    int threads = 0;
    double maxSteps = 1e6;    ///< steps per ray, camera or shadow (see WorkLimits)
    double maxSamples = 1e14; ///< shader samples per frame
    bool quiet = false;
    bool floatExr = false;
    std::vector<std::string> overrides;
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
};

int listNodes(const std::string& pluginPath);
int renderCommand(const RenderArgs& args);
int probeCommand(const ProbeArgs& args);

/// The whole command line; never throws. Output to stdout that could not be
/// written makes a successful command fail (kExitFailed).
int run(int argc, char** argv);

} // namespace vdbshade::app
