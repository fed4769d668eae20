// The shadow cache: the transmittance from the volume toward a light,
// computed once per light and frame on a lattice of points and interpolated
// at each camera step, instead of a shadow ray marched from every step.
//
// The lattice lies on the density grid's voxel centres, every `spacing`
// voxels on each axis (its points are voxels of a coarser grid with the same
// axes), over the blocks of the empty-space map (or, where the whole box is
// marched, over the box, on the world's axes). It is filled in slices across
// the axis along which the light's direction moves furthest per lattice
// cell, starting from the slice nearest the light: a point's transmittance
// is that of the point one slice toward the light, interpolated in that
// slice, times the transmittance of the short segment between them, whose
// extinction the shader gives at evenly spaced points as a shadow ray sees
// it. A point of that slice off the lattice takes its transmittance from a
// shadow ray marched to the light in steps of the same length. Each slice's points depend only on the
// slice before, so they are filled in parallel and the cache does not
// depend on the thread count.
#pragma once

#include "volume_region.h"

#include <openvdb/openvdb.h>

#include <cstdint>
#include <memory>
#include <string>

namespace vdbshade::app {

class VolumeIntegrator;
struct MarchSettings;

/// Where the lattice lies and how fine it is: the same for every light of a
/// frame. Without a valid plan the shadows are marched exactly (why says why).
class ShadowLattice
{
public:
    /// The lattice for @a lights shining lights over @a region: one lattice
    /// point every three quarters of the shadow step (in whole voxels, at
    /// least one), made coarser while the caches of all the lights would take
    /// more than their memory budget (two fifths of the density grid's
    /// memory, and at least 64 MB), up to four times as coarse.
    static ShadowLattice plan(const VolumeRegion& region, const MarchSettings& march, std::size_t lights);

    bool valid() const { return bool(mTopology); }
    const std::string& why() const { return mWhy; }
    /// Voxels of the density grid between lattice points (world units when
    /// the lattice lies on the world's axes: see cell()).
    int spacing() const { return mSpacing; }
    /// World units between lattice points along their smallest axis.
    double cell() const { return mCell; }
    /// Lattice points per light.
    uint64_t points() const { return mPoints; }
    /// Bytes that the caches of all the lights take, about.
    uint64_t bytes() const { return mBytes; }

    /// How a point's segment toward a light shining along @a direction is
    /// shaded: its length in world units (from the point to the slice one
    /// toward the light) and its samples, a shadow step of @a shadowStep
    /// apart or closer (at least one, at most 64).
    struct Segment
    {
        double length = 0;
        int samples = 1;
    };
    Segment segment(const openvdb::Vec3d& direction, double shadowStep) const;

    const openvdb::Mat4d& worldToLattice() const { return mWorldToLattice; }
    const openvdb::Mat4d& latticeToWorld() const { return mLatticeToWorld; }
    const openvdb::MaskTree& topology() const { return *mTopology; }

private:
    std::shared_ptr<const openvdb::MaskTree> mTopology;
    openvdb::Mat4d mWorldToLattice, mLatticeToWorld;
    int mSpacing = 0;
    double mCell = 0;
    uint64_t mPoints = 0;
    uint64_t mBytes = 0;
    std::string mWhy;
};

/// One light's cache, filled at construction.
class ShadowCache
{
public:
    using Tree = openvdb::Vec3STree;

    /// Fills the transmittance toward light @a light of @a integrator's
    /// lights on @a lattice (valid), on the calling arena's threads; adds
    /// the shader evaluations it made to @a evaluations.
    ShadowCache(const ShadowLattice& lattice, const VolumeIntegrator& integrator, std::size_t light,
                uint64_t& evaluations);

    /// Interpolates the cache at world points; one per thread and ray.
    class Reader
    {
    public:
        explicit Reader(const ShadowCache& cache) : mCache(&cache), mAccessor(cache.mTree) {}
        /// The transmittance toward the light at @a p, trilinear between the
        /// lattice points around it (1 off the lattice).
        openvdb::Vec3d at(const openvdb::Vec3d& p);

    private:
        const ShadowCache* mCache;
        openvdb::tree::ValueAccessor<const Tree, /*IsSafe=*/false> mAccessor;
    };

private:
    Tree mTree{openvdb::Vec3s(1.0f)};
    openvdb::Mat4d mWorldToLattice;
};

} // namespace vdbshade::app
