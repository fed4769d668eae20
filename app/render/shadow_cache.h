// The shadow cache: the transmittance from the volume toward a light,
// computed once per light and frame on a lattice of points and interpolated
// at each camera step, instead of a shadow ray marched from the camera steps.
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

#include "march_settings.h"
#include "scene_settings.h"
#include "volume_region.h"

#include <openvdb/openvdb.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace vdbshade::app {

/// What filling a cache asks of the march that reads it: the shader's
/// extinction as shadow rays see it, a shadow ray's optical depth, and where
/// shadow rays end.
class ShadowMedium
{
public:
    virtual ~ShadowMedium() = default;
    /// Extinction at @a p as a shadow ray sees it (one shader evaluation).
    virtual openvdb::Vec3d shadowExtinction(const openvdb::Vec3d& p) const = 0;
    /// Optical depth from @a p along a shadow ray toward a light, the unit
    /// direction @a toLight, up to @a distance (the light), in steps of
    /// @a step, the first @a jitter of a step long; adds its shader
    /// evaluations to @a evaluations.
    virtual openvdb::Vec3d shadowDepth(const openvdb::Vec3d& p, const openvdb::Vec3d& toLight, double distance,
                                       double step, double jitter, uint64_t& evaluations) const = 0;
    /// The volume's box, where shadow rays end.
    virtual const BBox& shadowBox() const = 0;
};

/// Where the lattice lies and how fine it is: the same for every light of a
/// frame. Without a valid plan the shadows are marched exactly (why says why).
class ShadowLattice
{
public:
    /// The lattice for @a lights shining lights over @a region, each point
    /// holding @a channels values (1 half or 3 floats; see ShadowCache):
    /// one lattice point every three quarters of the shadow step (in whole
    /// voxels, at least one), or finer, down to every voxel, while that
    /// takes at most a million points (a small grid); made coarser while
    /// the caches of all the lights would take more than their memory
    /// budget (a tenth of the density grid's memory, and at least 16 MB), up
    /// to four times as coarse as the shadow step asks.
    static ShadowLattice plan(const VolumeRegion& region, const MarchSettings& march, std::size_t lights,
                              int channels = 1);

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

/// One light's cache: one value per lattice point where the light's
/// transmittance is the same in every channel (a grey shadow colour, as most
/// shaders have), in half precision (a transmittance needs no more: its
/// error stays near a tenth of a percent after hundreds of slices); three
/// floats otherwise.
class ShadowCache
{
public:
    using GreyTree = openvdb::tree::Tree4<openvdb::math::half, 5, 4, 3>::Type;

    /// Fills the transmittance toward @a light through @a medium, marched
    /// as @a march says, on the calling arena's threads, on @a lattice (one
    /// planned for @a channels values a point). Null when the lattice is not
    /// valid, or when it has one channel and the transmittance turns out to
    /// differ between channels (the fill stops once it finds that). Adds the
    /// shader evaluations it made to @a evaluations.
    static std::unique_ptr<const ShadowCache> fill(const ShadowLattice& lattice, int channels,
                                                   const ShadowMedium& medium, const Light& light,
                                                   const MarchSettings& march, uint64_t& evaluations);

    bool grey() const { return mIsGrey; }
    /// The lattice it lies on: the grey one or the colour one.
    const ShadowLattice& lattice() const { return mLattice; }

    /// Interpolates the cache at world points; one per thread and ray.
    class Reader
    {
    public:
        explicit Reader(const ShadowCache& cache);
        /// The transmittance toward the light at @a p, trilinear between the
        /// lattice points around it (1 off the lattice).
        openvdb::Vec3d at(const openvdb::Vec3d& p);

    private:
        const ShadowCache* mCache;
        std::optional<openvdb::tree::ValueAccessor<const GreyTree, /*IsSafe=*/false>> mGrey;
        std::optional<openvdb::tree::ValueAccessor<const openvdb::Vec3STree, /*IsSafe=*/false>> mColour;
    };

private:
    ShadowCache() = default;

    std::unique_ptr<GreyTree> mGreyTree;             ///< when grey
    std::unique_ptr<openvdb::Vec3STree> mColourTree; ///< otherwise
    bool mIsGrey = true;
    ShadowLattice mLattice;
};

} // namespace vdbshade::app
