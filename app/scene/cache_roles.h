// How a cache is read when nobody says: which of its grids is the density
// and which the fire, how a fire grid's values become kelvin, and which
// world axis is up. One policy for the starter scene and for info, which
// tells what the starter scene would take.
#pragma once

#include "framing.h"
#include "vdb_inspect.h"

#include <string>
#include <vector>

namespace vdbshade::app {

/// Kelvin that a normalised fire grid's range is mapped onto: a flame's,
/// from a dull red glow to the yellow of its core under the blackbody's
/// default tone (which turns white from about 2500 K up).
inline constexpr double kColdKelvin = 500.0;
inline constexpr double kHotKelvin = 2500.0;
/// A fire grid whose values reach this is in kelvin already.
inline constexpr double kKelvinFloor = 100.0;

/// Names (any case) that tools give a temperature grid: "temperature",
/// "temp", "heat".
bool isTemperatureName(const std::string& name);
/// Names (any case) that tools give a flame grid: "flames", "flame", "fire".
bool isFlameName(const std::string& name);

/// How a fire grid's values become kelvin.
struct KelvinMapping
{
    bool asKelvin = false; ///< used as they are
    double lo = 0, hi = 1; ///< otherwise mapped from [lo, hi] onto [kColdKelvin, kHotKelvin]

    /// "300 to 2500, taken as kelvin" or "0 to 1, mapped onto 500 to 3000 K".
    std::string describe() const;
};

/// Values reaching the temperatures of flames (hundreds of kelvin and
/// more) are kelvin; lower ones (0 to 1, 0 to 2, ...) a normalised range.
/// An unknown range is taken as 0 to 1.
KelvinMapping kelvinMappingOf(const ValueRange& values);

/// The grids a cache's starter scene takes, pointing into the list given.
struct GridRoles
{
    const GridInfo* density = nullptr; ///< never null
    const GridInfo* fire = nullptr;    ///< null: nothing glows
    /// No grid to take as the density: the fire grid is the density too.
    bool fireIsDensity = false;
    /// Why a fire-like grid was left out, or empty.
    std::string noFire;
};

/// The grids of a cache (@a grids: the listing of one of its files, each
/// grid empty only when it is empty in every frame; the fire-like grids'
/// value ranges read) that the starter scene takes: @a density and @a fire
/// when given, else
/// - density: the float grid "density", else the only float fog volume, else
///   the only float grid, leaving out fire-like grids; with none, the fire
///   grid;
/// - fire: a temperature in kelvin, else a flame grid with voxels, else a
///   temperature, unless the file has a flame grid with no voxels (smoke
///   without fire: its temperature is heat, not flame).
/// Throws SceneError naming @a file when a given grid is not there or not a
/// float grid, or when there is no density.
GridRoles chooseGridRoles(const std::filesystem::path& file, const std::vector<GridInfo>& grids,
                          const std::string& density, const std::string& fire);

/// "'name'", or "'' (unnamed)".
std::string quotedGridName(const std::string& name);

/// "density 'density'; fire 'temperature' (300 to 2500, taken as kelvin)".
std::string describeRoles(const GridRoles& roles);

/// The up axis taken, and why.
struct UpChoice
{
    UpAxis axis = UpAxis::Y;
    std::string why;
    bool given = false; ///< by --up
};

/// The up axis of a cache: the one its writer uses when @a origin names
/// the writer, else the axis along which @a density (the density's world
/// box, or null) is plainly the tallest, else y.
UpChoice chooseUpAxis(const FileOrigin& origin, const BBox* density);

/// The axis given by the user.
UpChoice givenUpAxis(UpAxis axis);

/// "up axis z: the file's creator is 'Blender/Smoke' (z-up); --up y to change".
std::string describeUp(const UpChoice& up);

} // namespace vdbshade::app
