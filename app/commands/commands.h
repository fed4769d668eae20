// The subcommands of vdbshade. Each answers the process's exit status:
// 0 done, 2 a bad command line or scene (or a frame too large for the
// memory), 1 a render that failed (a node logged a fatal message, an image
// could not be written, memory ran out), 3 the work done (every image
// written, every value printed, every frame queued) but with something to
// mend: a gap in a sequence, frames whose files are missing or damaged, or a
// node that warned or logged an error (see finishStatus).
//
// The command line is read once, by run(): each command takes a request
// whose values are already parsed and checked.
#pragma once

#include "command_log.h"
#include "framing.h"
#include "renderer_api.h"
#include "scene.h"
#include "starter_scene.h"

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace vdbshade::app {

enum ExitStatus { kExitOk = 0, kExitFailed = 1, kExitUsage = 2, kExitWarnings = 3 };

/// What a command that did all its work leaves unsaid by its status 0.
struct Finish
{
    bool gaps = false;          ///< frames asked for that have no file on disk, left out of a sequence
    bool damagedFrames = false; ///< frames whose grid files are missing or damaged
    bool warnings = false;      ///< a node warned or logged an error
    bool warningsAllowed = false; ///< --allow-warnings, or the scene's options.allow_warnings
};

/// The one rule for exit status 3, for render, probe and submit:
/// kExitWarnings when frames were left out (a gap) or are damaged, allowed
/// or not, as a farm job must not pass for complete with a hole in its
/// sequence; otherwise kExitWarnings when a node warned, unless warnings
/// are allowed; otherwise kExitOk. Probe has no --allow-warnings: a value
/// printed with a warning is not the file's.
int finishStatus(const Finish& finish);

/// The most render threads --threads takes; more only cost memory.
inline constexpr int kMaxThreads = 1024;

/// The largest side of an image, in pixels, and the most samples per
/// pixel, that a render takes.
inline constexpr int kMaxImageSide = 65536;
inline constexpr int kMaxSamplesPerPixel = 65536;

/// An image size, WIDTHxHEIGHT on the command line.
struct Resolution
{
    int width = 0;
    int height = 0;
};

/// The frames that --frames (or render's --frame) names, as parseFrames
/// reads them: ascending, each once. None: the scene's own.
using FrameSelection = std::optional<std::vector<int>>;

/// How rays are marched, as the command line gives it: steps in voxels of
/// the density grid (see applyMarchArgs).
struct MarchArgs
{
    double step = 0;          ///< camera step, voxels; 0: the scene's
    double shadowStep = 0;    ///< shadow step, voxels; 0: the scene's
    bool preview = false;     ///< a first look: coarser steps, one sample per pixel
    bool exactShadows = false; ///< shadow rays from the camera steps, not the shadow cache
    std::string scattering;    ///< "single", "fast" or "exact"; empty: the scene's
    int bounces = 0;           ///< of fast and exact scattering; 0: the scene's
};

/// What a PNG's volume lies over (--background): the scene's background,
/// the preview look, or nothing, with straight alpha. An EXR always holds
/// the volume alone, premultiplied, whichever is asked.
enum class PngBackground { Scene, Transparent };

/// A render as the command line asks for it. Submit takes the same request
/// and hands it on to its tasks through toArgv.
struct RenderRequest
{
    std::string plugin;
    std::string scene;  ///< as given; empty: the built-in default scene
    std::string output; ///< as given with -o, else the default (defaultOutputName)
    FrameSelection frames;
    int threads = 0;
    double maxSteps = 1e6;    ///< steps per ray, camera or shadow (see WorkLimits)
    double maxSamples = 1e14; ///< node evaluations per frame (see WorkLimits)
    bool noLimits = false;    ///< render a frame however long it would take (the caps above still hold)
    bool quiet = false;
    bool floatExr = false;
    bool skipExisting = false; ///< leave frames whose image is there
    bool allowWarnings = false; ///< node warnings exit 0, not 3
    std::vector<ParamOverride> overrides;
    std::optional<Resolution> resolution; ///< none: the scene's
    int samples = 0;        ///< per pixel; 0: the scene's
    double exposure = 0.0;  ///< stops
    PngBackground background = PngBackground::Scene;
    std::optional<UpAxis> up; ///< up axis for automatic framing; none: the cache's own, else y
    std::string density;     ///< of a .vdb input: the density grid; empty: chosen
    std::string temperature; ///< of a .vdb input: the fire grid; empty: chosen
    double densityScale = 1.0; ///< of a .vdb input: multiplies its measured density
    double fireScale = 1.0;    ///< of a .vdb input: multiplies its measured glow
    std::optional<KelvinRange> fireRange; ///< of a .vdb input: the kelvin its fire is mapped onto
    bool noColor = false;      ///< of a .vdb input: leave its colour grid out
    MarchArgs march;
    /// Of a .vdb input: its starter scene's settings, from the options above
    /// (and --set on the starter readers' GridName).
    StarterSettings starter;
    /// Where the session's messages go; empty: stderr, as the command
    /// prints them (the Python module keeps them).
    CommandLog::Printer printer;

    /// The command line that renders this request, from the plug-in's
    /// option to the last flag: "--plugin PLUGIN render SCENE -o OUTPUT",
    /// then each option that is not at its default.
    std::vector<std::string> toArgv() const;
};

/// vdbshade scene: the starter scene of a .vdb file.
struct SceneRequest
{
    std::string vdb;
    std::string output; ///< empty: standard output
    StarterSettings starter;
};

/// vdbshade submit: a frame range queued on Slurm as a job array.
struct SubmitRequest
{
    /// What every task renders (its scene, -o, frames and options); the
    /// batch script gives each task its frames, threads and --skip-existing.
    RenderRequest render;
    int chunk = 1;      ///< frames per array task
    std::string partition;
    std::string time;
    std::vector<std::string> sbatchArgs; ///< passed to sbatch as they are
    bool dryRun = false;
};

/// vdbshade view: a scene looked at in the browser, refining while it is
/// turned (see view.h).
struct ViewRequest
{
    /// The scene and what render takes with it: the look's options, the
    /// march's, --res, --samples, --set, --exposure, --threads.
    RenderRequest render;
    std::string listen = "127.0.0.1"; ///< --listen
    int port = 0;                     ///< --port; 0: any free port
    std::string save;                 ///< --save: the scene file "Save scene" writes; empty: the default
};

struct ProbeRequest
{
    std::string plugin;
    std::string scene;
    std::string node;
    std::vector<Vector> points;      ///< of the command line
    std::string pointsFile;          ///< one "x y z" per line
    std::optional<int> frame;        ///< none: the scene's
    bool shadow = false;
    std::vector<ParamOverride> overrides;
    bool header = false;   ///< --header: name the columns first
    bool noHeader = false; ///< --no-header; with neither, a header when standard output is a terminal
    bool noLimits = false; ///< evaluate however long a point would take
};

/// Reads "x,y,z", or "x y z" when @a spaces, into @a p. False on anything
/// else, a number out of a float's range included.
bool parsePoint(std::string text, bool spaces, Vector& p);

/// Prints "vdbshade COMMAND: MESSAGE" on stderr and answers kExitUsage. The
/// message may quote paths, names and lines of files: each of its lines is
/// printed with its control characters escaped.
int usageError(const char* command, const std::string& message);

int listNodes(const std::string& pluginPath);
int renderCommand(const RenderRequest& request);
int probeCommand(const ProbeRequest& request);
int submitCommand(const SubmitRequest& request);
int infoCommand(const std::vector<std::string>& files);
int sceneCommand(const SceneRequest& request);
int viewCommand(const ViewRequest& request);

/// Why a scene file may not be written at @a output, or nothing: it would
/// replace a grid file (a name ending in .vdb, or a file that starts as one)
/// or the input @a vdb itself. The problem names the file as @a option
/// gives it.
std::string sceneTargetProblem(const std::filesystem::path& output, const std::filesystem::path& vdb,
                               const std::string& option = "-o");

/// @a words as one line of the shell, each quoted (see submit's batch
/// script), to be pasted as it is.
std::string shellLine(const std::vector<std::string>& words);

/// The whole command line; never throws. Output to stdout that could not be
/// written makes a successful command fail (kExitFailed).
int run(int argc, char** argv);

} // namespace vdbshade::app
