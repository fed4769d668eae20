// The subcommands of vdbshade. Each answers the process's exit status:
// 0 done, 2 a bad command line or scene (or a frame too large for the
// memory), 1 a render that failed (a node logged a fatal message, an image
// could not be written, memory ran out), 3 every image written (or, for
// probe, every value printed) but a node warned or logged an error.
#pragma once

#include <string>
#include <vector>

namespace vdbshade::app {

enum ExitStatus { kExitOk = 0, kExitFailed = 1, kExitUsage = 2, kExitWarnings = 3 };

/// The most render threads --threads takes; more only cost memory.
inline constexpr int kMaxThreads = 1024;

/// How rays are marched, as the command line gives it: steps in voxels of
/// the density grid (see applyMarchArgs).
struct MarchArgs
{
    double step = 0;          ///< camera step, voxels; 0: the scene's
    double shadowStep = 0;    ///< shadow step, voxels; 0: the scene's
    bool preview = false;     ///< a first look: coarser steps, one sample per pixel
    bool exactShadows = false; ///< a shadow ray from every step, not the shadow cache
};

struct RenderArgs
{
    std::string plugin;
    std::string scene;  ///< empty: the built-in default scene
    std::string output; ///< empty: out/<scene name>.$F4.png
    std::string frames; ///< "N" or "A-B"; empty: the scene's frame
    int threads = 0;
    double maxSteps = 1e6;    ///< steps per ray, camera or shadow (see WorkLimits)
    double maxSamples = 1e14; ///< node evaluations per frame (see WorkLimits)
    bool noLimits = false;    ///< render a frame however long it would take (the caps above still hold)
    bool quiet = false;
    bool floatExr = false;
    bool skipExisting = false; ///< leave frames whose image is there
    bool allowWarnings = false; ///< node warnings exit 0, not 3
    std::vector<std::string> overrides;
    std::string resolution; ///< "WxH"; empty: the scene's
    int samples = 0;        ///< per pixel; 0: the scene's
    double exposure = 0.0;  ///< stops
    std::string up;         ///< up axis for automatic framing; empty: the cache's own, else y
    std::string density;     ///< of a .vdb input: the density grid; empty: chosen
    std::string temperature; ///< of a .vdb input: the fire grid; empty: chosen
    MarchArgs march;
};

struct SceneArgs
{
    std::string vdb;
    std::string output; ///< empty: standard output
    std::string resolution;
    int samples = 0;
    std::string up; ///< empty: the cache's own
    std::string density;
    std::string temperature;
};

/// vdbshade submit: a frame range queued on Slurm as a job array.
struct SubmitArgs
{
    std::string plugin;
    std::string scene;  ///< scene file or .vdb file; empty: the built-in default scene
    std::string output; ///< as for render
    std::string frames; ///< as render takes them; empty: the scene's frames
    int chunk = 1;      ///< frames per array task
    std::string partition;
    std::string time;
    std::vector<std::string> sbatchArgs; ///< passed to sbatch as they are
    std::vector<std::string> overrides;
    bool floatExr = false;
    bool noLimits = false; ///< each task renders its frames however long they would take
    bool dryRun = false;
    std::string density;     ///< of a .vdb input, passed on to render
    std::string temperature; ///< likewise
    std::string up;          ///< likewise
    std::string resolution;  ///< "WxH", passed on to render; empty: the scene's
    int samples = 0;         ///< likewise; 0: the scene's
    MarchArgs march;         ///< passed on to render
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
    bool noLimits = false; ///< evaluate however long a point would take
};

/// Prints "vdbshade COMMAND: MESSAGE" on stderr and answers kExitUsage. The
/// message may quote paths, names and lines of files: each of its lines is
/// printed with its control characters escaped.
int usageError(const char* command, const std::string& message);

int listNodes(const std::string& pluginPath);
int renderCommand(const RenderArgs& args);
int probeCommand(const ProbeArgs& args);
int submitCommand(const SubmitArgs& args);
int infoCommand(const std::vector<std::string>& files);
int sceneCommand(const SceneArgs& args);

/// The whole command line; never throws. Output to stdout that could not be
/// written makes a successful command fail (kExitFailed).
int run(int argc, char** argv);

} // namespace vdbshade::app
