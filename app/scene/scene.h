// The scene of the vdbshade command: render options, camera, lights,
// background, and the shader nodes with their parameters and links, read
// from a JSON file (see docs/scene-format.md) and built into a host universe.
#pragma once

#include "json_source.h"
#include "scene_settings.h"

#include "host.h"

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace vdbshade::app {

/// A scene that can't be read or built: bad JSON, an unknown node type or
/// parameter, a value of the wrong type, a bad link. what() names the file
/// with line and column, or the node and parameter, and what was expected.
class SceneError : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

/// One parameter as the scene gives it: a value, or a link to a node.
struct ParamSetting
{
    std::string name;
    nlohmann::json value;
    std::string pointer; ///< JSON pointer of the value in the scene file
};

struct NodeDesc
{
    std::string name;
    std::string type;
    std::vector<ParamSetting> params;
    std::string pointer;
    /// A grid reader's file at the frames listed, named apart from what its
    /// FileName's frame token writes: the name (without ".vdb") in place of
    /// what follows FileName's last '/' ("frame_files" in the scene file).
    std::map<int, std::string> frameFiles;
};

/// A scene file as read: its settings, and the nodes to build.
struct SceneDesc : SceneSettings
{
    std::filesystem::path file; ///< the scene file, absolute
    std::string shader;         ///< node to render with; empty: the scene's one volume shader
    bool hasCamera = false;     ///< the file gives a camera; without one, render frames the volume
    std::vector<NodeDesc> nodes;
    std::shared_ptr<const JsonSource> source;
    /// When not empty, the frames whose files are on disk (a .vdb input's
    /// sequence): the others of the range have nothing to render.
    std::vector<int> framesOnDisk;

    /// "file:line:column" of a part of the scene file.
    std::string where(const std::string& pointer) const;
};

/// The largest scene file read, in bytes: far beyond any scene written by
/// hand or by a tool, small enough that parsing it stays well within memory.
inline constexpr std::uintmax_t kMaxSceneBytes = std::uintmax_t(16) << 20;

/// Reads a scene file: a regular file of at most kMaxSceneBytes. Throws
/// SceneError.
SceneDesc loadScene(const std::filesystem::path& file);
/// Reads a scene from text, as if it were the file @a file.
SceneDesc parseScene(const std::string& text, const std::filesystem::path& file);
/// Reads a scene made in memory (a starter scene), as if it came from the
/// file @a file. Its strings need not be UTF-8 text, as a file's must: the
/// names of folders, files and grids are taken byte for byte.
SceneDesc readScene(nlohmann::json root, const std::filesystem::path& file);

/// A parameter override from the command line, "NODE.PARAM=VALUE".
struct ParamOverride
{
    std::string node;
    std::string param;
    std::string value;
    std::string text; ///< as given, for messages
};

/// Splits "NODE.PARAM=VALUE" (the node name may hold dots: the parameter is
/// what follows the last dot before '='). Throws SceneError.
ParamOverride parseOverride(const std::string& text);

/// Declaration index of a node's parameter, -1 when it has none.
int paramIndex(const Node* node, std::string_view param);

/// Builds the scene's nodes, parameters and links into @a universe, then
/// applies the overrides. A relative FilePath in the scene file is resolved
/// against the scene file's folder; one given with --set against the current
/// folder. Throws SceneError, with the host's own message wrapped in the
/// place it comes from.
void buildScene(const SceneDesc& scene, host::Universe& universe,
                const std::vector<ParamOverride>& overrides);

/// The node to render with: the scene's "shader", or without one the one
/// node of type VDBVolumeShaderSimple_ai. Throws SceneError when there is
/// none, or more than one to choose from.
const Node* shaderNode(const SceneDesc& scene, const host::Universe& universe);

/// A reader whose file at some frames is named apart (NodeDesc::frameFiles),
/// as built: its FileName at every other frame.
struct FrameFileNames
{
    Node* node = nullptr;
    std::string fileName;
    std::map<int, std::string> names;
};

/// The readers of @a scene, built into @a universe, whose file at some
/// frames is named apart.
std::vector<FrameFileNames> frameFileNames(const SceneDesc& scene, host::Universe& universe);

/// Sets CurrentFrame of every grid reader node, and the FileName of each of
/// @a apart: at a frame it names apart, that name in place of what follows
/// the FileName's last '/'; at any other, the FileName it was built with.
void setReaderFrames(host::Universe& universe, int frame, const std::vector<FrameFileNames>& apart = {});

} // namespace vdbshade::app
