// What a frame is rendered with, as a scene gives it: render options, camera,
// lights, background and bounds. Plain data without the scene file's JSON,
// for the render core.
#pragma once

#include "geometry.h"

#include <cstdint>
#include <optional>
#include <vector>

namespace vdbshade::app {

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
};

struct Camera
{
    Vec3 position{0, 0, 5};
    Vec3 lookAt{0, 0, 0};
    Vec3 up{0, 1, 0};
    double fov = 40.0; ///< vertical field of view, degrees
};

/// A light infinitely far away, shining along @c direction.
struct DirectionalLight
{
    Vec3 direction{0, -1, 0};
    Vec3 color{1, 1, 1};
    double intensity = 1.0;
};

/// Everything of a scene but its nodes.
struct SceneSettings
{
    RenderOptions options;
    Camera camera;
    std::vector<DirectionalLight> lights;
    double background[4] = {0, 0, 0, 0}; ///< r, g, b, alpha
    std::optional<BBox> bounds;          ///< explicit volume bounds
};

} // namespace vdbshade::app
