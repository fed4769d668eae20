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

/// Kelvin that a fire grid's range is mapped onto, whatever its units: under
/// the blackbody's default tone 300 K is black (a thousandth of red: the
/// cold smoke around a fire must not glow pink however bright the fire is
/// made), 1500 K orange, 1800 K a deep yellow-orange and 2100 K yellow-white
/// (from about 2400 K up every channel is clamped to white, which is why the
/// hottest values stop short of it). --fire-range gives other bounds.
inline constexpr double kColdKelvin = 300.0;
inline constexpr double kHotKelvin = 2100.0;
/// A fire grid whose values reach this is in kelvin.
inline constexpr double kKelvinFloor = 100.0;

/// Names (any case) that tools give a temperature grid: "temperature",
/// "temp", "heat".
bool isTemperatureName(const std::string& name);
/// Names (any case) that tools give a flame grid: "flames", "flame", "fire".
bool isFlameName(const std::string& name);

/// The kelvin that a fire's values are mapped onto.
struct KelvinRange
{
    double lo = kColdKelvin;
    double hi = kHotKelvin;
};

/// How a fire grid's values become kelvin: linearly, from their range onto
/// a range of kelvin, clamped.
struct KelvinMapping
{
    bool asKelvin = false; ///< the values are kelvin already (a simulation's own)
    double lo = 0, hi = 1; ///< mapped from [lo, hi] onto kelvin
    KelvinRange kelvin;

    /// "300 to 2500 K, mapped onto 600 to 2100 K" or "0 to 1, mapped onto
    /// 600 to 2100 K".
    std::string describe() const;
};

/// Values reaching the temperatures of flames (hundreds of kelvin and
/// more) are kelvin; lower ones (0 to 1, 0 to 2, ...) a normalised range.
/// An unknown range is taken as 0 to 1. Mapped onto @a kelvin.
KelvinMapping kelvinMappingOf(const ValueRange& values, KelvinRange kelvin = {});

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
/// A given name is the grid of that name, else the only grid whose name is
/// the same in any case. Throws SceneError naming @a file when a given grid
/// is not there, is not a float grid or matches two grids but in case, or
/// when there is no density.
GridRoles chooseGridRoles(const std::filesystem::path& file, const std::vector<GridInfo>& grids,
                          const std::string& density, const std::string& fire);

/// The grid of @a grids named @a name: the one of exactly that name, else
/// the only one of that name in another case; null when there is none.
/// Throws SceneError naming @a file and @a option when two grids match but
/// in case and neither exactly.
const GridInfo* findGridNamed(const std::filesystem::path& file, const std::vector<GridInfo>& grids,
                              const std::string& name, const char* option);

/// "'name'", or "'' (unnamed)".
std::string quotedGridName(const std::string& name);

/// "density 'density'; fire 'temperature' (300 to 2500, taken as kelvin)".
/// The fire's mapping told onto @a kelvin.
std::string describeRoles(const GridRoles& roles, KelvinRange kelvin = {});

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
