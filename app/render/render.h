// Rendering one frame: a pinhole camera's rays traced through the volume by
// the integrator, tile by tile on TBB's threads.
#pragma once

#include "image.h"
#include "volume_region.h"
#include "volume_integrator.h"
#include "scene_settings.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace vdbshade::app {

/// Camera rays of a pinhole camera.
class PinholeCamera
{
public:
    PinholeCamera(const Camera& camera, int width, int height);
    /// The ray through the image point (x, y), in pixels from the top left.
    Ray ray(double x, double y) const;

private:
    Vec3 mOrigin, mForward, mRight, mUp;
    double mTanHalf, mAspect;
    int mWidth, mHeight;
};

struct FrameRequest
{
    const SceneSettings* scene = nullptr;
    int frame = 1;
    int threads = 0; ///< 0: every core
    /// The frame's region (see readRegion), read beforehand; null: read here.
    const VolumeRegion* region = nullptr;
    /// Called from the render threads with the tiles done so far and the
    /// total, never by two threads at once.
    std::function<void(int done, int total)> progress;
};

struct FrameResult
{
    Image image;
    uint64_t evaluations = 0; ///< shader evaluations
    double seconds = 0;
    bool skippedEmptySpace = false;
    std::string marchedWhole; ///< why the whole volume box was marched, when there was one
};

/// The march settings of a scene's options, with the defaults that follow
/// from the volume: one voxel per camera step, four steps per shadow step.
MarchSettings marchSettings(const RenderOptions& options, const BBox& bounds, double voxelSize);

/// Renders one frame of an updated universe (every node Ready).
FrameResult renderFrame(const host::Universe& universe, const Node* shader, const FrameRequest& request);

} // namespace vdbshade::app
