// The starter scene of a .vdb file: what a user would set up by hand to
// look at a cache, built from what the file holds. Its density grid feeds
// the volume shader; a temperature-like grid, remapped into kelvin by the
// host's range node, feeds the blackbody node into the shader's emission;
// the camera frames the density's world box; a key and a fill light.
#pragma once

#include "framing.h"
#include "scene.h"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <string>
#include <vector>

namespace vdbshade::app {

struct StarterSettings
{
    UpAxis up = UpAxis::Y;
    int width = 320;
    int height = 240;
    int samples = 4;
};

struct StarterScene
{
    nlohmann::ordered_json scene; ///< in the scene file format (see sceneFileText)
    std::string density;     ///< grid used as the density
    std::string temperature; ///< grid used for the glow, empty if none
    bool levelSet = false;   ///< the density grid is a level set
    std::vector<int> framesOnDisk; ///< of the file's numbered sequence; empty when it has none
    /// What the command says before it renders or writes the scene: a grid
    /// whose non-finite values were left out of the range that scales it,
    /// naming the file and the grid.
    std::vector<std::string> notes;
};

/// Whether a render's input names a .vdb file rather than a scene.
bool isVdbFile(const std::string& path);

/// Names of grids taken as a temperature, in order of preference.
extern const char* const kTemperatureGridNames[4];

/// Builds the starter scene of @a vdbFile (a single file or one of a
/// numbered sequence, whose frames on disk become the scene's frames).
/// Paths in it are relative to @a sceneDir when @a relative, absolute
/// otherwise. Throws SceneError (no float grid to use, an empty density)
/// or VdbFileError (a missing or damaged file).
StarterScene makeStarterScene(const std::filesystem::path& vdbFile, const StarterSettings& settings,
                              const std::filesystem::path& sceneDir, bool relative);

/// The starter scene as the text of a scene file. Throws SceneError when a
/// name in it (a folder, a file, a grid) is not UTF-8 text, which a JSON
/// file can't hold; the scene itself still renders (readScene).
std::string sceneFileText(const StarterScene& starter);

} // namespace vdbshade::app
