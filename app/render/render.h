// Rendering one frame: a pinhole camera's rays traced through the volume by
// the integrator, tile by tile on TBB's threads.
#pragma once

#include "image.h"
#include "volume_region.h"
#include "shadow_caches.h"
#include "volume_integrator.h"
#include "scene_settings.h"

#include <cstdint>
#include <functional>
#include <memory>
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

/// How far a frame has got while it renders (see FrameRequest::check).
struct FrameProgress
{
    uint64_t evaluations = 0; ///< shader evaluations so far, the shadow caches' included when filled here
    double seconds = 0;       ///< since the frame started
    uint64_t pixels = 0;      ///< traced so far
    uint64_t totalPixels = 0; ///< of the frame
    /// The frame's shadow caches, filled: the first check comes once they
    /// are, before any pixel is traced.
    const ShadowCaches* caches = nullptr;
};

/// What a frame's image holds: the volume over the scene's background (the
/// preview look), or the volume alone over nothing, premultiplied, for a
/// compositor; and whether it carries the passes that add up to its colour
/// (see framePassNames).
struct FrameLook
{
    bool overBackground = true;
    bool passes = false;
};

/// The names of the passes of a frame lit by @a lights, in the order of
/// Image::layers: "emission" (the shader's emission, its ambient term),
/// "light0", "light1", ... (the light that each light of the scene scatters
/// toward the camera), with @a indirect (fast scattering) "indirect" (the
/// light of the lattice of scattered light: the environments', and all
/// that scattered more than once), then "transmittance" (per channel, the
/// mean over the pixel's samples, of which alpha is 1 minus the mean of the
/// three). Every pass but the last is light, and they add up to the colour.
std::vector<std::string> framePassNames(std::size_t lights, bool indirect = false);
/// The passes of a frame of @a scene: with "indirect" in fast scattering.
std::vector<std::string> scenePassNames(const SceneSettings& scene);

struct FrameRequest
{
    const SceneSettings* scene = nullptr;
    int frame = 1;
    int threads = 0; ///< 0: every core
    FrameLook look;
    /// The frame's region (see readRegion), read beforehand; null: read here.
    const VolumeRegion* region = nullptr;
    /// Its shadows (see planShadows), planned beforehand for that region;
    /// null: planned here.
    const ShadowPlan* shadows = nullptr;
    /// Its shadow caches (see fillShadowCaches), filled beforehand from
    /// those shadows, which must then be given; null: filled here. Kept by
    /// a caller that renders the same frame again from another camera.
    const ShadowCaches* caches = nullptr;
    /// Called from the render threads with the tiles done so far and the
    /// total, never by two threads at once.
    std::function<void(int done, int total)> progress;
    /// Called once before the frame is traced with what it marches with:
    /// its steps and its shadows (see describeMarch).
    std::function<void(const std::string& march)> planned;
    /// Called once the shadow caches are filled, then every few tens of
    /// milliseconds while pixels are traced, never by two threads at once:
    /// answers why the frame must stop short, or nothing to go on. Once it
    /// answers, the tiles still to trace are not traced.
    std::function<std::string(const FrameProgress&)> check;
};

struct FrameResult
{
    Image image;
    uint64_t evaluations = 0; ///< shader evaluations, the shadow caches' included when filled here
    double seconds = 0;
    EmptySpaceSkipping emptySpace{false, {}}; ///< whether the march skipped empty space, or why not
    /// How shadows were shaded: the shadow cache's lattice, or why each
    /// step marched its own shadow rays; empty when no light shines. Of
    /// exact scattering: how paths are traced.
    std::string shadows;
    double cacheSeconds = 0; ///< filling the shadow caches
    uint64_t majorantEvaluations = 0; ///< of exact scattering: measuring the majorants
    /// Why the frame stopped short (what check answered): its image is then
    /// not whole. Empty when it was traced to the end.
    std::string stopped;
};


/// The steps of @a march, in world units and in voxels of @a voxelSize
/// (when known), then @a shadows: "camera step 0.1 (1 voxel), shadow step
/// 0.4 (4 voxels), shadow cache: ...".
std::string describeMarch(const MarchSettings& march, double voxelSize, const std::string& shadows);

/// The march settings of a scene's options, with the defaults that follow
/// from the volume: one voxel per camera step, four steps per shadow step;
/// shadows from a cache unless the options say otherwise.
MarchSettings marchSettings(const RenderOptions& options, const BBox& bounds, double voxelSize);

/// The shadows of a frame of @a scene over @a region, marched with the
/// settings that marchSettings gives them.
ShadowPlan planShadows(const SceneSettings& scene, const VolumeRegion& region);

/// A frame's shadow caches, filled, and what filling them took.
struct FilledShadows
{
    std::unique_ptr<const ShadowCaches> caches;
    double seconds = 0; ///< 0 when the plan caches no shadow
};

/// Fills the caches that @a plan plans over @a region, through @a shader's
/// medium, on @a threads threads (0: every core). They depend on the
/// volume, the march and the lights, not on the camera: a frame rendered
/// again from another camera reuses them (FrameRequest::caches).
FilledShadows fillShadowCaches(const host::Universe& universe, const Node* shader, const VolumeRegion& region,
                               const ShadowPlan& plan, int threads);

/// Renders one frame of an updated universe (every node Ready).
FrameResult renderFrame(const host::Universe& universe, const Node* shader, const FrameRequest& request);

} // namespace vdbshade::app
