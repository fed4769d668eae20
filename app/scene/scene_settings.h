// What a frame is rendered with, as a scene gives it: render options, camera,
// lights, background and bounds. Plain data without the scene file's JSON,
// for the render core.
#pragma once

#include "geometry.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vdbshade::app {

/// How light scatters in the volume: once, from each light straight to the
/// camera ray (single); once from each light plus the light scattered many
/// times, the emission's and the environment's, from a coarse lattice
/// (fast); or along paths of light that may scatter many times (exact, path
/// traced).
enum class Scattering { Single, Fast, Exact };

/// Reads "single", "fast" or "exact" into @a scattering; false on anything
/// else.
inline bool parseScattering(const std::string& text, Scattering& scattering)
{
    if (text == "single") scattering = Scattering::Single;
    else if (text == "fast") scattering = Scattering::Fast;
    else if (text == "exact") scattering = Scattering::Exact;
    else return false;
    return true;
}

class EnvironmentMap;

/// The most bounces a path may take.
inline constexpr int kMaxBounces = 1024;

struct RenderOptions
{
    int width = 320;
    int height = 240;
    double step = 0.0;       ///< world units; 0: one voxel of the density grid
    double shadowStep = 0.0; ///< world units; 0: four camera steps
    double stepVoxels = 0.0;       ///< when > 0, the camera step in voxels of the density grid, over step
    double shadowStepVoxels = 0.0; ///< likewise for the shadow step
    int frame = 1;           ///< first frame
    int lastFrame = 1;       ///< last frame, >= frame
    uint64_t seed = 0;
    int samples = 1;         ///< per pixel
    double cutoff = 1e-3;    ///< a ray stops once its transmittance falls below
    bool skipEmptySpace = true; ///< skip where the density grid is empty, when that is safe
    bool shadowCache = true;    ///< shadows from a cache per light and frame; false: a shadow ray per step
    bool allowWarnings = false; ///< node warnings leave the exit status 0 instead of 3
    Scattering scattering = Scattering::Fast;
    int bounces = 8; ///< of fast and exact scattering: the most times a path scatters, 1 to kMaxBounces
};

struct Camera
{
    Vec3 position{0, 0, 5};
    Vec3 lookAt{0, 0, 0};
    Vec3 up{0, 1, 0};
    double fov = 40.0; ///< vertical field of view, degrees
};

/// A light of the scene. What it gives a point (see lightAt in lights.h):
/// - Directional: infinitely far away, shining along @c direction, with
///   irradiance color * intensity on a unit area facing it;
/// - Point: at @c position, shining every way, with radiant intensity
///   color * intensity: the irradiance at distance d is that over d^2;
/// - Spot: a point light limited to a cone around @c direction, of full
///   opening @c coneAngle, whose edge fades smoothly over its outer
///   @c coneEdge degrees;
/// - Environment: infinitely far away all around, with radiance
///   color * intensity from every direction, times a sky's colour: the
///   @c horizon colour at and below the horizon, blending linearly in the
///   sine of the elevation into the @c zenith colour straight @c up (both
///   white: a constant environment).
struct Light
{
    enum class Kind { Directional, Point, Spot, Environment };

    Vec3 direction{0, -1, 0}; ///< unit; of a directional or spot light
    Vec3 color{1, 1, 1};
    double intensity = 1.0;
    Kind kind = Kind::Directional;
    Vec3 position{0, 0, 0}; ///< of a point or spot light
    double coneAngle = 45.0; ///< degrees, of a spot light: the cone's full opening
    double coneEdge = 5.0;   ///< degrees, of a spot light: the fade inside the cone's edge
    Vec3 zenith{1, 1, 1};    ///< of an environment light
    Vec3 horizon{1, 1, 1};   ///< of an environment light
    Vec3 up{0, 1, 0};        ///< unit; of an environment light
    /// Of an environment light: a lat-long map of the light from every
    /// direction, in place of the sky (and the file it came from), or none.
    std::shared_ptr<const EnvironmentMap> map;
    std::string mapFile;
};

/// The name lights went by while every light was directional.
using DirectionalLight = Light;

/// Everything of a scene but its nodes.
struct SceneSettings
{
    RenderOptions options;
    Camera camera;
    std::vector<Light> lights;
    double background[4] = {0, 0, 0, 0}; ///< r, g, b, alpha
    std::optional<BBox> bounds;          ///< explicit volume bounds
};

} // namespace vdbshade::app
