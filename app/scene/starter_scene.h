// The starter scene of a .vdb file: what a user would set up by hand to
// look at a cache, built from what the file holds (see cache_roles.h for
// which grid is taken for what). Its density grid feeds the volume shader
// (a level set's inside through the host's range node); a fire grid, in
// kelvin or remapped into kelvin by a range node, feeds the blackbody node
// into the shader's emission; the camera frames the density's world box
// from the side, its up axis the cache's; a key and a fill light.
#pragma once

#include "cache_roles.h"
#include "framing.h"
#include "scene.h"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace vdbshade::app {

struct StarterSettings
{
    std::optional<UpAxis> up; ///< empty: the cache's own (chooseUpAxis)
    int width = 320;
    int height = 240;
    int samples = 4;
    std::string density;     ///< the density grid's name; empty: chosen (chooseGridRoles)
    std::string temperature; ///< the fire grid's name; empty: chosen
    double densityScale = 1.0; ///< multiplies the measured density (see starter_look.h)
    double fireScale = 1.0;    ///< multiplies the measured glow
    std::optional<KelvinRange> fireRange; ///< kelvin the fire is mapped onto; none: kColdKelvin to kHotKelvin
    bool noColor = false;      ///< leave a "color" grid out
};

struct StarterScene
{
    nlohmann::ordered_json scene; ///< in the scene file format (see sceneFileText)
    std::string density;     ///< grid used as the density
    std::string temperature; ///< grid used for the glow, empty if none
    std::string color;       ///< vec3 grid used for the smoke's colour, empty if none
    bool levelSet = false;   ///< the density grid is a level set
    UpChoice up;
    /// What the scene was made of, in lines for the user: the up axis and
    /// why, the grids taken for what and how their values are mapped.
    std::vector<std::string> choices;
    std::vector<int> framesOnDisk; ///< of the file's numbered sequence; empty when it has none
    /// What the command says before it renders or writes the scene: a grid
    /// whose non-finite values were left out of the range that scales it,
    /// naming the file and the grid.
    std::vector<std::string> notes;
};

/// Whether a render's input names a .vdb file rather than a scene.
bool isVdbFile(const std::string& path);

/// Builds the starter scene of @a vdbFile (a single file or one of a
/// numbered sequence, whose frames on disk become the scene's frames).
/// Paths in it are relative to @a sceneDir when @a relative, absolute
/// otherwise. Throws SceneError (no float grid to use, a grid named in
/// @a settings that is not there, an empty density) or VdbFileError (a missing or damaged file).
StarterScene makeStarterScene(const std::filesystem::path& vdbFile, const StarterSettings& settings,
                              const std::filesystem::path& sceneDir, bool relative);

/// The starter scene as the text of a scene file. Throws SceneError when a
/// name in it (a folder, a file, a grid) is not UTF-8 text, which a JSON
/// file can't hold; the scene itself still renders (readScene).
std::string sceneFileText(const StarterScene& starter);

} // namespace vdbshade::app
