// Fast multiple scattering: the light that the volume scatters more than
// once, and the light of its emission and of the environment, computed once
// per frame on a coarse lattice and read by the march at every camera step.
//
// The lattice is dense over the frame's box, of cubic cells, at most
// kMaxCells along its longest axis and never finer than the shadow cache's
// lattice (nor than a voxel). Each cell holds the shader's extinction,
// scattering, emission and phase asymmetry as a camera ray sees them,
// averaged over a few points of the cell that lie in the empty-space map's
// runs (one shader evaluation each; points outside them count as empty).
//
// The light is solved order of scattering by order, by discrete ordinates:
// for each of a fixed set of directions, spread evenly over the sphere, the
// lattice is swept slice by slice from its upwind side, a cell's radiance
// along the direction being that of the point one slice upwind
// (interpolated in the slice before) through the segment between them, plus
// the source along that segment (short characteristics). Source and
// extinction vary linearly along the segment, from the upwind point's
// (interpolated likewise; none outside the lattice) to the cell's: with the
// cell's alone, a cloud's edge would lie half a cell out, at the empty
// cell's centre, and the light from the edge inward would be dimmed by
// half a cell too much (a dense cloud's sky light by a fifth), and light
// heading inward would gather more source than light heading out (each
// order a tenth too bright on a dense box).
//
// Order 0's sources are the emission, and the environment lights' radiance
// entering at the lattice's faces (averaged over each direction's share of
// the sphere, so that a map's small bright patches count); order k + 1's
// are what order k's light scatters, and order 1's also the directional,
// point and spot lights' light at the cell (their shadows from the caches
// where there are some, else a shadow ray from the cell's centre). Light is
// scattered by the first two terms of the phase function, 1 + 3 g cos: each
// order keeps, besides its mean radiance over the directions, its flux (the
// mean of radiance times direction), and a cell's source toward a direction
// is its mean times 1 + 3 g (flux . direction) / mean (never below zero),
// the lights' direct light likewise with their own directions of travel.
// The flux is kept for the channels summed; each channel takes its share.
//
// What the march reads is the sum of the orders' light, up to one order
// fewer than the bounces allow: at each camera step the scattering times the
// sum's mean radiance, tilted toward the camera by its flux as above,
// interpolated trilinearly, is the light that reaches the camera after
// scattering at the step (the step's own scattering being the last bounce).
// The orders stop early once one adds less than a small share of the sum.
// Every cell and slice is computed alone, so the result does not depend on
// the thread count.
#pragma once

#include "march_settings.h"
#include "scene_settings.h"
#include "volume_region.h"

#include <cstdint>
#include <string>
#include <vector>

namespace vdbshade::app {

class ShadowCaches;
class ShadowPlan;
class VolumeMedium;

/// Where the lattice of scattered light lies and how fine it is.
struct LightLatticeShape
{
    Vec3 origin{0.0}; ///< the corner of cell (0, 0, 0)
    double cell = 0;  ///< world units along every axis
    int size[3] = {0, 0, 0};
    /// Of the lattice's points, how many are sampled per cell.
    static constexpr int kPointsPerCell = 8;

    /// The lattice over @a region: cells of at least
    /// @a finest (the shadow cache's spacing, or a voxel), at most
    /// kMaxCells along the box's longest axis. Empty (no cell) when the
    /// region is.
    static LightLatticeShape plan(const VolumeRegion& region, double finest);

    uint64_t cells() const { return uint64_t(size[0]) * uint64_t(size[1]) * uint64_t(size[2]); }
    /// Shader evaluations that filling takes, at most.
    double samples() const { return double(cells()) * kPointsPerCell; }
    /// Bytes that filling takes at its peak, about.
    uint64_t fillBytes() const;
};

/// The scattered light of a frame (see above); filled once, then only read,
/// from any thread.
class ScatteredLight
{
public:
    /// Fills the lattice of @a shape through @a medium, lit by @a lights
    /// (the shadows of the directional ones from @a caches where they have
    /// one), for paths of up to @a bounces scatterings, on the calling
    /// arena's threads.
    ScatteredLight(const LightLatticeShape& shape, const VolumeMedium& medium, const std::vector<Light>& lights,
                   const ShadowCaches* caches, int bounces);

    /// The light that scatters at @a p toward @a toward (unit), per unit
    /// of scattering and solid angle: the sum over the orders of the mean
    /// radiance, tilted by its flux and the phase's asymmetry (see above),
    /// interpolated trilinearly between cell centres (the nearest inside,
    /// off the lattice).
    Vec3 at(const Vec3& p, const Vec3& toward) const;

    /// The shader evaluations that filling took, shadow rays included.
    uint64_t evaluations() const { return mEvaluations; }
    int orders() const { return mOrders; }
    /// "fast scattering: lattice 64 x 40 x 64 every 0.5 units, 32
    /// directions (16 from order 2), 6 orders, 1.9 MB".
    std::string description() const;

private:
    LightLatticeShape mShape;
    /// 6 per cell, x fastest: the sum's mean radiance (3 channels), and its
    /// flux, its channels summed, times 3 g (see above).
    std::vector<float> mLight;
    uint64_t mEvaluations = 0;
    int mOrders = 0;
    uint64_t mFillBytes = 0;
};

/// The lattice of the scattered light of a frame over @a region whose
/// shadows @a plan plans: its cells no finer than the shadow cache's
/// lattice, or than a voxel when nothing is cached. Empty (no cell) unless
/// the plan's march is fast. What the render fills and the work estimate
/// counts.
LightLatticeShape scatteredLightShape(const VolumeRegion& region, const ShadowPlan& plan);

} // namespace vdbshade::app
