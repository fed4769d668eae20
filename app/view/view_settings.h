// What the page shows and can change, and the one place where a change the
// page sends is read: each value checked against its range, each name
// against the server's own lists. A change is taken whole or not at all.
//
// A change is a JSON object of any of these members:
//
//   "camera":        {"position": [x, y, z], "look_at": [x, y, z], "up": [x, y, z], "fov": degrees}
//   "frame":         a frame of the sequence on disk
//   "exposure":      stops, -20 to 20
//   "density_scale": above 0, at most 1000
//   "fire_scale":    above 0, at most 1000
//   "density":       a grid of the density list ("" : the starter's choice)
//   "temperature":   a grid of the fire list ("" : the starter's choice)
//   "up":            "y", "z" or "auto" (the cache's own)
//   "light":         [x, y, z], the direction the key light shines along
#pragma once

#include "view.h"

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <vector>

namespace vdbshade::app {

/// Everything the page shows that a render depends on.
struct ViewSettings
{
    ViewLook look;
    int frame = 1;
    Camera camera;
    std::optional<Vec3> light; ///< the key light's direction; none: the scene has no light
    double exposure = 0.0;
};

/// What the page may pick from.
struct ViewChoices
{
    std::vector<std::string> densityGrids; ///< empty: the scene names its own
    std::vector<std::string> fireGrids;
    std::vector<int> frames; ///< ascending
};

/// The largest coordinate a camera may sit at: far beyond any cache, small
/// enough that the rays' arithmetic stays exact to a voxel.
inline constexpr double kViewMaxCoordinate = 1e9;
/// The largest scale of the density or the fire the page may set.
inline constexpr double kViewMaxScale = 1000.0;
/// The exposure's range, in stops.
inline constexpr double kViewMaxExposure = 20.0;

/// Applies @a change to @a settings; answers why it is refused (naming the
/// member), leaving @a settings as they were, or an empty text.
std::string applyViewChange(const nlohmann::json& change, const ViewChoices& choices, ViewSettings& settings);

/// @a settings as the page reads them: the members of a change.
nlohmann::json viewSettingsJson(const ViewSettings& settings);

} // namespace vdbshade::app
