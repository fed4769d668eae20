// Where a density grid can be non-zero, kept as a small block map built once
// per frame, so that the ray marcher can skip empty space.
//
// The map works in the grid's index space, where voxel centres lie at whole
// coordinates, in blocks of 8^3 voxels (the size of OpenVDB's leaf nodes):
// block c spans [8c, 8c + 8) on each axis. A trilinear sample at x blends
// voxels floor(x) and floor(x) + 1 on each axis, so voxel v colours only the
// open box (v - 1, v + 1). Each block of the map holds
// - a box: where the block's own non-zero voxels reach within the block (a
//   voxel counts whatever its value, unless it is exactly zero, active or
//   not; a tile of non-zero value fills its blocks);
// - shell flags, one per side: a neighbour's non-zero voxels reach in across
//   that side, one voxel deep from above (the neighbour's lowest voxel
//   8c + 8 reaches down to 8c + 7), not at all from below (the neighbour's
//   highest voxel 8c - 1 reaches up to 8c).
// Every reach is widened by a small margin for the rounding of shading points
// to single precision. A ray is cut into the stretches where it crosses a box
// or a shell; everywhere else the grid's samples are the background, zero.
#pragma once

#include "geometry.h"

#include <openvdb/openvdb.h>

#include <memory>
#include <string>
#include <type_traits>

namespace vdbshade::app {

/// What Occupancy::forEachRun and forEachBlockRun hand their stretches to:
/// any callable taking @a Args and answering whether the walk goes on, held
/// by reference (it must outlive the call).
template <typename... Args>
class RunVisitorOf
{
public:
    template <typename F, typename = std::enable_if_t<!std::is_same_v<std::decay_t<F>, RunVisitorOf>>>
    RunVisitorOf(F&& f) // NOLINT: implicit, so that a lambda can be passed as it stands
        : mObject(const_cast<void*>(static_cast<const void*>(std::addressof(f)))),
          mCall([](void* object, Args... args) {
              return bool((*static_cast<std::remove_reference_t<F>*>(object))(args...));
          })
    {
    }

    bool operator()(Args... args) const { return mCall(mObject, args...); }

private:
    void* mObject;
    bool (*mCall)(void*, Args...);
};

/// A stretch of a ray.
using RunVisitor = RunVisitorOf<const Interval&>;
/// A stretch of a ray and the block that holds it (see Occupancy::kNoBlock).
using BlockRunVisitor = RunVisitorOf<const Interval&, const openvdb::Coord&>;

class Occupancy
{
public:
    /// Builds the map of a float grid whose background is zero, reading
    /// every leaf's values in parallel. Answers null, with @a why set, when
    /// the grid can't be mapped: a background other than zero, a transform
    /// that is not affine, coordinates so large that a single-precision
    /// shading point could land far from where the ray is, or tiles too
    /// large to map.
    /// @a worldBounds is the box where the volume is marched.
    static std::shared_ptr<const Occupancy> build(const openvdb::FloatGrid& grid, const BBox& worldBounds,
                                                  std::string& why);

    /// Calls @a visit(Interval) for stretches of [whole.t0, whole.t1] of the
    /// ray origin + t dir (world space) that hold every point of it where the
    /// grid may be non-zero, in order of their start (they may touch or
    /// overlap), until @a visit answers false.
    void forEachRun(const Vec3& origin, const Vec3& dir, const Interval& whole, RunVisitor visit) const;
    /// The same stretches, each with the block (of blockOf's coordinates)
    /// that holds it, or kNoBlock for a stretch that may cross blocks (the
    /// rest of a ray that rounding has stalled).
    void forEachBlockRun(const Vec3& origin, const Vec3& dir, const Interval& whole, BlockRunVisitor visit) const;
    static inline const openvdb::Coord kNoBlock = openvdb::Coord::max();

    /// The block that holds voxel @a voxel (index space).
    static openvdb::Coord blockOf(const openvdb::Coord& voxel)
    {
        return openvdb::Coord(voxel.x() >> 3, voxel.y() >> 3, voxel.z() >> 3);
    }

    /// Blocks with non-zero voxels of their own, and blocks only reached
    /// from a neighbour, for tests and reports.
    openvdb::Index64 occupiedBlocks() const { return mOccupied; }
    openvdb::Index64 shellBlocks() const { return mShells; }

    /// The grid's affine map, world to index space.
    const openvdb::Mat4d& worldToIndex() const { return mWorldToIndex; }
    /// The memory that the mapped grid took (its memUsage).
    openvdb::Index64 gridBytes() const { return mGridBytes; }

    /// Calls @a visit(openvdb::CoordBBox) with boxes of voxels (index space)
    /// that together hold every block the map marks, with voxels of its own
    /// or reached from a neighbour: a block at a time, or a tile's blocks
    /// (a box of more than one block, whose blocks the walk may cross at
    /// once: it hands over a block of the tile for all of them).
    template <typename Visit>
    void forEachMarkedBox(Visit&& visit) const
    {
        for (auto it = mBlocks.cbeginValueOn(); it; ++it) {
            openvdb::CoordBBox blocks;
            it.getBoundingBox(blocks);
            // Multiplied, not shifted: block coordinates may be negative.
            const openvdb::Coord lo = blocks.min(), hi = blocks.max();
            visit(openvdb::CoordBBox(lo.x() * kBlock, lo.y() * kBlock, lo.z() * kBlock,
                                     hi.x() * kBlock + kBlock - 1, hi.y() * kBlock + kBlock - 1,
                                     hi.z() * kBlock + kBlock - 1));
        }
    }

private:
    class Walk; // one ray's walk through the blocks (occupancy_walk.cpp)

    using BlockTree = openvdb::Int32Tree;
    using Accessor = openvdb::tree::ValueAccessor<const BlockTree, /*IsSafe=*/false>;

    /// A block's value: 0 when nothing reaches it; otherwise kHasBox with the
    /// box's corners in voxels from the block's corner (0 to 8; lo of axis a
    /// in bits 4a, hi in bits 12 + 4a), and shell flags: bit kFromAbove + a
    /// when a neighbour above on axis a reaches in, kFromBelow + a below.
    static constexpr int kBlock = 8; ///< voxels per block edge
    static constexpr int kHasBox = 1 << 30;
    static constexpr int kFromAbove = 24;
    static constexpr int kFromBelow = 27;
    static constexpr int kShells = 077 << kFromAbove;
    static constexpr int kFull = kHasBox | (8 << 12) | (8 << 16) | (8 << 20);
    /// Block coordinates are clamped to this, far beyond any grid's, so that
    /// a cube's far face stays a valid int.
    static constexpr double kMaxBlock = double(1 << 28);

    Occupancy() = default;
    /// Adds the voxels @a voxels (index space), every one of them non-zero,
    /// to the boxes of their blocks.
    void addVoxels(const openvdb::CoordBBox& voxels);
    /// Flags the neighbours of those voxels' blocks that they reach into;
    /// false once more than @a budget blocks would be flagged.
    bool addShells(const openvdb::CoordBBox& voxels, openvdb::Index64& budget);

    BlockTree mBlocks{0};
    openvdb::CoordBBox mBlockBox; ///< the blocks that hold a value
    openvdb::Mat4d mWorldToIndex; ///< the inverse of the grid's affine map
    double mMargin = 0; ///< voxels: the rounding of a shading point to single precision
    openvdb::Index64 mOccupied = 0;
    openvdb::Index64 mShells = 0;
    openvdb::Index64 mGridBytes = 0;
};

} // namespace vdbshade::app
