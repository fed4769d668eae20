// What the Python module asks of the command's libraries, in C++ types: the
// binding (module.cpp) turns them into Python's. Each call answers as the
// command would, its refusals and failures thrown with the command's
// messages.
#pragma once

#include "commands.h"
#include "file_info.h"
#include "image.h"

#include <atomic>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace vdbshade::python {

/// A request refused as the command refuses it with exit status 2 (a frame
/// the scene does not have, a node it does not have, work beyond the
/// limits); what() is the command's message.
class RequestError : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

/// A render or probe that failed as the command fails with exit status 1:
/// a node logged a fatal message.
class RenderError : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

/// The plug-in and the default scene, found from the module's own file as
/// the command finds them from its executable: the same in the build tree
/// and under an install prefix.
std::string modulePluginPath();
std::string moduleScenePath();

/// A scene as render and probe take it: a file (a scene file, or for render
/// a .vdb file; empty: the default scene), or the text of a scene read as
/// if it were the file @c path.
struct SceneInput
{
    std::string path;
    std::string text; ///< empty: read the file
};

/// The messages of the host and its nodes while a call ran, as the command
/// prints them ("warning: ...", "note: ..."), and the warnings and errors
/// among them counted as the command counts them.
struct CallLog
{
    std::vector<std::string> lines;
    std::size_t warnings = 0;
    std::string summary; ///< "node 'density' at frame 1" ..., empty without warnings
};

struct RenderArgs
{
    SceneInput scene;
    std::optional<int> frame; ///< none: the scene's first
    std::optional<app::Resolution> resolution;
    int samples = 0; ///< 0: the scene's
    app::MarchArgs march;
    bool noLimits = false;
    int threads = 0;
    std::vector<std::string> settings; ///< "NODE.PARAM=VALUE", as --set
};

/// How a render is watched and stopped from another thread.
struct RenderControl
{
    std::atomic<bool> stop{false}; ///< set: the frame stops at its next check
    std::atomic<int> done{0};      ///< tiles traced
    std::atomic<int> total{0};     ///< tiles of the frame; 0 until it is traced
};

struct RenderOutput
{
    app::Image image; ///< linear RGBA, premultiplied: the volume alone, as an EXR holds it
    int frame = 0;
    int samples = 0; ///< per pixel
    double seconds = 0;
    uint64_t evaluations = 0;
    std::string march;      ///< the steps and shadows it marched with
    std::string emptySpace; ///< whether empty space was skipped, or why not
    bool stopped = false;   ///< RenderControl::stop cut it short: the image is not whole
    CallLog log;
};

/// One frame rendered as `vdbshade render SCENE --frame N -o x.exr` renders
/// it. Throws RequestError, RenderError, or the errors of the libraries
/// (app::SceneError, app::VdbFileError, host::HostError).
RenderOutput render(const RenderArgs& args, RenderControl& control);

struct ProbeArgs
{
    SceneInput scene;
    std::string node;
    std::vector<Vector> points;
    std::optional<int> frame;
    bool shadow = false;
    bool noLimits = false;
    std::vector<std::string> settings;
};

struct ProbeOutput
{
    std::vector<double> values; ///< columns values per point, row by row
    int columns = 0;
    bool integer = false;
    std::string names; ///< of the columns
    int frame = 0;
    CallLog log;
};

/// A node evaluated at points as `vdbshade probe` evaluates it. Throws as
/// render.
ProbeOutput probe(const ProbeArgs& args);

struct StarterOutput
{
    std::string text; ///< the scene file's text
    std::vector<std::string> notes;
};

/// The starter scene of @a vdb, as `vdbshade scene` writes it: its paths
/// relative to @a relativeTo when given, absolute otherwise.
StarterOutput starterScene(const std::string& vdb, const app::StarterSettings& settings,
                           const std::optional<std::string>& relativeTo);

/// What `vdbshade info` tells of @a input (a .vdb file, or a pattern or
/// folder of one sequence).
app::VdbFileInfo fileInfo(const std::string& input);

/// Checks the scene file @a path as render reads it; answers its absolute
/// path.
std::string checkSceneFile(const std::string& path);

/// The RGBA of the EXR at @a path, as floats.
app::Image readExr(const std::string& path);

} // namespace vdbshade::python
