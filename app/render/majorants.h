// The majorants of a frame's volume: extinctions at least as large as any
// that camera rays and shadow rays meet in it, against which distances along
// a ray are drawn.
#pragma once

#include "volume_integrator.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>

namespace vdbshade::app {

/// The majorant over the largest extinction measured: room for what lies
/// between the points (a trilinear blend stays within its corners, but a
/// shader need not be linear in the density).
constexpr double kMajorantMargin = 1.1;
/// Below this transmittance in every channel, a ratio-tracked ray goes on
/// with even odds, its weight doubled (Russian roulette, unbiased).
constexpr double kRouletteBelow = 0.01;

/// The majorants of each block of a frame's empty-space map (see
/// occupancy.h), as camera rays and as shadow rays see it (per world unit):
/// the largest extinction measured in the block and in its 26 neighbours
/// (a point of a block blends the voxels of the blocks above it, and a
/// shading point rounded to single precision may land a hair inside the
/// block below), with a margin; zero in a block whose neighbourhood holds
/// no density. The blocks of a tile of the map, which a ray crosses at
/// once, take the frame's majorant.
class BlockMajorants
{
public:
    using Tree = openvdb::DoubleTree;

    BlockMajorants(Tree camera, Tree shadow) : mCamera(std::move(camera)), mShadow(std::move(shadow)) {}

    /// One ray's lookups of the majorants of camera rays, or of shadow rays.
    class Reader
    {
    public:
        Reader(const BlockMajorants& m, bool shadowRays) : mAccessor(shadowRays ? m.mShadow : m.mCamera) {}
        double at(const openvdb::Coord& block) { return mAccessor.getValue(block); }

    private:
        openvdb::tree::ValueAccessor<const Tree, /*IsSafe=*/false> mAccessor;
    };

private:
    Tree mCamera;
    Tree mShadow;
};

/// The majorants of a frame's volume: the largest extinction of the volume
/// in any channel, as camera rays and as shadow rays see it (per world
/// unit), and, where the frame has an empty-space map, those of its blocks.
struct Majorants
{
    double camera = 0;
    double shadow = 0;
    uint64_t evaluations = 0; ///< shader evaluations made to measure them
    /// Null when camera and shadow hold everywhere.
    std::shared_ptr<const BlockMajorants> blocks;

    /// Calls @a visit(Interval, double) with the stretches of @a ray over
    /// @a span that @a region walks (see VolumeRegion::forEachRun), each
    /// with the majorant that holds over it for camera rays, or for shadow
    /// rays when @a shadowRays, until @a visit answers false.
    template <typename Visit>
    void forEachRun(const VolumeRegion& region, const Ray& ray, const Interval& span, bool shadowRays,
                    Visit&& visit) const
    {
        const double whole = shadowRays ? shadow : camera;
        if (!blocks || !region.occupancy) {
            region.forEachRun(ray, span, [&](const Interval& run) { return visit(run, whole); });
            return;
        }
        BlockMajorants::Reader reader(*blocks, shadowRays);
        region.occupancy->forEachBlockRun(ray.origin, ray.dir, span,
                                          [&](const Interval& run, const openvdb::Coord& block) {
                                              return visit(run, block == Occupancy::kNoBlock ? whole
                                                                                             : reader.at(block));
                                          });
    }
};

/// Calls @a visit(t, majorant) at tentative collisions along @a ray over
/// @a span, spaced exponentially at the majorant of the stretch they lie in
/// (see Majorants::forEachRun; the exponential forgets where it started, so
/// a stretch's end starts the draw anew at the next one's majorant; none in
/// a stretch whose majorant is zero), until @a visit answers false. Answers
/// whether the ray passed the span's end.
template <typename Visit>
bool trackCollisions(const Majorants& majorants, const VolumeRegion& region, const Ray& ray, const Interval& span,
                     bool shadowRays, PixelRandom& random, Visit&& visit)
{
    double t = span.t0;
    bool passed = true;
    majorants.forEachRun(region, ray, span, shadowRays, [&](const Interval& run, double rate) {
        t = std::max(t, run.t0);
        if (!(rate > 0.0)) { // nothing to collide with
            t = std::max(t, run.t1);
            return true;
        }
        for (;;) {
            t -= std::log(random.uniform()) / rate;
            if (t >= run.t1) {
                t = run.t1;
                return true;
            }
            if (!visit(t, rate)) {
                passed = false;
                return false;
            }
        }
    });
    return passed;
}

/// Transmittance through @a medium from @a p along @a dir (unit) up to
/// @a distance, shaded as a shadow ray: ratio tracking, the product of the
/// null collisions' shares of the shadow majorants, ended by Russian
/// roulette once it is small (unbiased, its mean the transmittance). Adds
/// the shader evaluations it makes to @a evaluations.
Vec3 trackTransmittance(const VolumeMedium& medium, const Majorants& majorants, const Vec3& p, const Vec3& dir,
                        double distance, PixelRandom& random, uint64_t& evaluations);

/// Measures the majorants of @a medium's volume, on the calling arena's
/// threads: the shader evaluated at every voxel centre of the empty-space
/// map's blocks (every few voxels on a grid of more than some millions of
/// them), or on a lattice over the box where there is no map, with a margin
/// for what lies between. Those of camera rays only when @a cameraRays
/// (they are zero otherwise).
Majorants measureMajorants(const VolumeMedium& medium, bool cameraRays = true);

} // namespace vdbshade::app
