// How much a frame will cost, estimated before it is rendered, so that a
// scene whose steps are absurdly small for its volume (a step of 1e-300,
// bounds of 1e308, voxels of 1e-12) is refused at once instead of rendering
// for ever.
#pragma once

#include "volume_region.h"
#include "volume_integrator.h"
#include "scene_settings.h"

#include <string>

namespace vdbshade::app {

/// Upper bounds of a frame's work: every ray crosses the volume box along
/// its diagonal, and every camera step casts a shadow ray to every light.
struct WorkEstimate
{
    double diagonal = 0;         ///< of the volume box, world units
    double stepsPerRay = 0;      ///< camera ray
    double shadowStepsPerRay = 0;
    double samplesPerFrame = 0;  ///< shader evaluations, shadow rays included
    /// Node evaluations per shader evaluation: the shader and, through its
    /// links, every node below it once per path that reaches it (each link
    /// is evaluated each time it is asked, as a renderer does).
    double nodesPerSample = 1;
};

struct WorkLimits
{
    /// Steps of one camera or shadow ray: a million is far beyond the
    /// voxels across any grid.
    double stepsPerRay = 1e6;
    /// Node evaluations of a frame, as the upper bound above: a hundred
    /// thousand billion is days of work on a farm node.
    double samplesPerFrame = 1e14;
};

WorkEstimate estimateWork(const RenderOptions& options, std::size_t lights, const BBox& bounds,
                          const MarchSettings& march, double nodesPerSample);

/// What is wrong with a frame's estimate under @a limits, with what to
/// change; an empty text when it is within them.
std::string workProblem(const WorkEstimate& work, const MarchSettings& march, const WorkLimits& limits);

} // namespace vdbshade::app
