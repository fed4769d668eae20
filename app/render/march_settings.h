// How rays are marched through a frame's volume: step lengths, the early
// stop, and where shadows come from.
#pragma once

namespace vdbshade::app {

/// Step lengths and early stop of the march.
struct MarchSettings
{
    double step = 0.1;       ///< camera rays, world units
    double shadowStep = 0.4; ///< shadow rays, world units
    double cutoff = 1e-3;    ///< stop once every channel's transmittance is below
    bool shadowCache = true; ///< shadows from a cache per light (see shadow_cache.h), not a ray per step
    /// Path traced multiple scattering (see path_tracer.h) instead of the
    /// march: steps and caches are then not used.
    bool exact = false;
    /// Multiple scattering from a lattice of scattered light (see
    /// scattered_light.h) besides the march's single scattering.
    bool fast = false;
    int bounces = 8; ///< of fast and exact scattering: the most times a path scatters
};

} // namespace vdbshade::app
