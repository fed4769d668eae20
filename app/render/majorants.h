// The majorants of a frame's volume: extinctions at least as large as any
// that camera rays and shadow rays meet in it, against which distances along
// a ray are drawn.
#pragma once

#include "volume_integrator.h"

#include <cstdint>

namespace vdbshade::app {

/// The largest extinction of a frame's volume in any channel, as camera
/// rays and as shadow rays see it (per world unit).
struct Majorants
{
    double camera = 0;
    double shadow = 0;
    uint64_t evaluations = 0; ///< shader evaluations made to measure them
};

/// Measures the majorants of @a medium's volume, on the calling arena's
/// threads: the shader evaluated at every voxel centre of the empty-space
/// map's blocks (every few voxels on a grid of more than some millions of
/// them), or on a lattice over the box where there is no map, with a margin
/// for what lies between.
Majorants measureMajorants(const VolumeMedium& medium);

} // namespace vdbshade::app
