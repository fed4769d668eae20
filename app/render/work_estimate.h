// How much a frame will cost, estimated before it is rendered: from the
// volume's box and the steps, so that a scene whose steps are absurdly small
// for its volume (a step of 1e-300, bounds of 1e308, voxels of 1e-12) is
// refused at once, and from rays traced through the frame's region, so that
// a frame that would take hours is refused with how long (see work_time.h).
#pragma once

#include "volume_region.h"
#include "shadow_caches.h"
#include "volume_integrator.h"
#include "scene_settings.h"
#include "work_time.h"

#include <string>
#include <vector>

namespace vdbshade::app {

/// A frame's work. The steps per ray are bounds over any ray: a ray never
/// crosses more than the volume box's diagonal. The samples are what the
/// render would take if no ray stopped early: a grid of camera rays spread
/// over the image is clipped to the volume box and walked through the
/// region's map of empty space as the render walks it, every step of it
/// counted (a step more for each stretch's end). At a few points along each
/// camera ray the shader is evaluated as the march evaluates it: where it
/// scatters, the point casts a shadow ray toward every shining light, whose
/// steps are counted the same way, toward several of the lights when there
/// are many; each of the ray's steps is taken to do what its points do on
/// average. Rays, points and lights are samples, scaled to the whole frame:
/// the figures are estimates, not bounds, but they assume no early
/// termination (a ray goes on however opaque the volume is). With a shadow
/// cache, the shadow samples are those that fill it instead. A shader whose
/// one evaluation would evaluate too many nodes is not evaluated: every
/// point is then taken to scatter.
struct WorkEstimate
{
    double diagonal = 0;          ///< of the volume box, world units
    double stepsPerRay = 0;       ///< camera ray, at most
    double shadowStepsPerRay = 0; ///< at most
    double cameraSamples = 0;     ///< shader evaluations of camera rays
    double shadowSamples = 0;     ///< of shadow rays
    double latticeSamples = 0;    ///< of fast scattering's lattice of scattered light
    /// Node evaluations per shader evaluation: the shader and, through its
    /// links, every node below it once per path that reaches it (each link
    /// is evaluated each time it is asked, as a renderer does).
    double nodesPerSample = 1;
    /// Points where the traced rays take samples, inside the volume: where
    /// to time the shader (see measureRate).
    std::vector<Vec3> points;

    double samples() const { return cameraSamples + shadowSamples + latticeSamples; }
    double nodeEvaluations() const { return samples() * nodesPerSample; }
};

/// Explicit caps on a frame's work, whatever the time it would take.
struct WorkLimits
{
    /// Steps of one camera or shadow ray: a million is far beyond the
    /// voxels across any grid.
    double stepsPerRay = 1e6;
    /// Node evaluations of a frame, as estimated above.
    double nodeEvaluations = 1e14;
};

/// The work of a frame of @a scene over @a region with the march and shadows
/// of @a shadows (planned for that region), each sample of @a shader
/// evaluating @a nodesPerSample nodes. The universe must be updated for the
/// frame. The lights of @a marched (by their place in the plan's lights),
/// though the plan caches their shadows, march shadow rays from the camera steps
/// (see ShadowCaches::marched), and are counted so.
WorkEstimate estimateWork(const SceneSettings& scene, const VolumeRegion& region, const ShadowPlan& shadows,
                          const host::Universe& universe, const Node* shader, double nodesPerSample,
                          const std::vector<std::size_t>& marched = {});

/// What is wrong with a frame's estimate under @a limits, with what to
/// change; an empty text when it is within them.
std::string workProblem(const WorkEstimate& work, const MarchSettings& march, const WorkLimits& limits);

/// A frame's work so far, while it renders.
struct WorkSoFar
{
    double evaluations = 0; ///< shader evaluations
    double nodesPerSample = 1;
    double seconds = 0;
    double fraction = 0; ///< of its pixels traced
};

/// What is wrong with a frame that has done @a work so far: past the cap of
/// node evaluations of @a limits, or, when @a time is not null, past that
/// limit, or well on its way (a frame that has run a few seconds and whose
/// pixels traced so far, at the pace they took, leave the rest more than the
/// limit); @a change says what to change for the time (naming --no-limits).
/// An empty text when it is within them. The estimate beforehand misses
/// what it does not sample (a volume thinner than the space between its
/// rays), so the render checks this as it goes.
std::string workProblemSoFar(const WorkSoFar& work, const WorkLimits& limits, const TimeLimit* time,
                             const std::string& change);

} // namespace vdbshade::app
