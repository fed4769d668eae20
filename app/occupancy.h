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

#include "scene.h"

#include <openvdb/openvdb.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <string>

namespace vdbshade::app {

/// A stretch [t0, t1] of a ray, t0 <= t1.
struct Interval
{
    double t0;
    double t1;
};

class Occupancy
{
public:
    /// Builds the map of a float grid whose background is zero. Reads every
    /// leaf's values (in parallel: a grid read with delayed loading loads
    /// them here). Answers null, with @a why set, when the grid can't be
    /// mapped: a background other than zero, a transform that is not
    /// affine, coordinates so large that a single-precision shading point
    /// could land far from where the ray is, or tiles too large to map.
    /// @a worldBounds is the box where the volume is marched.
    static std::shared_ptr<const Occupancy> build(const openvdb::FloatGrid& grid, const BBox& worldBounds,
                                                  std::string& why);

    /// Calls @a visit(Interval) for stretches of [whole.t0, whole.t1] of the
    /// ray origin + t dir (world space) that hold every point of it where the
    /// grid may be non-zero, in order of their start (they may touch or
    /// overlap), until @a visit answers false.
    template <typename Visit>
    void forEachRun(const Vec3& origin, const Vec3& dir, const Interval& whole, Visit&& visit) const;

    /// Blocks with non-zero voxels of their own, and blocks only reached
    /// from a neighbour, for tests and reports.
    openvdb::Index64 occupiedBlocks() const { return mOccupied; }
    openvdb::Index64 shellBlocks() const { return mShells; }

private:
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

    /// Hands @a emit the parts of [a, b] (the ray inside block @a block,
    /// whose value is @a value) that may be non-zero, in order of start.
    template <typename Emit>
    void emitBlock(const openvdb::Coord& block, int value, const Vec3& o, const Vec3& d, const Vec3& inv,
                   double a, double b, Emit&& emit) const;

    BlockTree mBlocks{0};
    openvdb::CoordBBox mBlockBox; ///< the blocks that hold a value
    openvdb::Mat4d mWorldToIndex; ///< the inverse of the grid's affine map
    double mMargin = 0; ///< voxels: the rounding of a shading point to single precision
    openvdb::Index64 mOccupied = 0;
    openvdb::Index64 mShells = 0;
};

/// Reads the float grid @a grid of @a file with delayed loading (its leaves'
/// values are loaded as the map is built, in parallel) and maps it; answers
/// null with @a why set when the file or grid can't be read or mapped.
std::shared_ptr<const Occupancy> readOccupancy(const std::string& file, const std::string& grid,
                                               const BBox& worldBounds, std::string& why);

// ---------------------------------------------------------------------------

template <typename Emit>
void Occupancy::emitBlock(const openvdb::Coord& block, int value, const Vec3& o, const Vec3& d, const Vec3& inv,
                          double a, double b, Emit&& emit) const
{
    if (value == 0 || !(a < b)) return;
    if (value == kFull) {
        emit(a, b);
        return;
    }
    // Where the ray is inside the box [lo, hi] (index space) during [a, b].
    auto inside = [&](const double (&lo)[3], const double (&hi)[3], double& t0, double& t1) {
        t0 = a;
        t1 = b;
        for (int axis = 0; axis < 3; ++axis) {
            if (d[axis] == 0.0) {
                if (o[axis] < lo[axis] || o[axis] > hi[axis]) return false;
                continue;
            }
            double n = (lo[axis] - o[axis]) * inv[axis], f = (hi[axis] - o[axis]) * inv[axis];
            if (n > f) std::swap(n, f);
            t0 = std::max(t0, n);
            t1 = std::min(t1, f);
        }
        return t0 < t1;
    };

    Interval parts[3];
    int count = 0;
    double lo[3], hi[3], t0, t1;
    if (value & kHasBox) {
        for (int axis = 0; axis < 3; ++axis) {
            lo[axis] = block[axis] * kBlock + ((value >> (4 * axis)) & 15) - mMargin;
            hi[axis] = block[axis] * kBlock + ((value >> (12 + 4 * axis)) & 15) + mMargin;
        }
        if (inside(lo, hi, t0, t1)) parts[count++] = Interval{t0, t1};
    }
    if (value & kShells) {
        // The block but its core, the part that no neighbour reaches.
        for (int axis = 0; axis < 3; ++axis) {
            lo[axis] = block[axis] * kBlock + ((value >> (kFromBelow + axis)) & 1 ? mMargin : 0.0);
            hi[axis] = (block[axis] + 1) * kBlock - ((value >> (kFromAbove + axis)) & 1 ? 1.0 + mMargin : 0.0);
        }
        if (!inside(lo, hi, t0, t1)) {
            parts[count++] = Interval{a, b};
        } else {
            if (a < t0) parts[count++] = Interval{a, t0};
            if (t1 < b) parts[count++] = Interval{t1, b};
        }
    }
    std::sort(parts, parts + count, [](const Interval& x, const Interval& y) { return x.t0 < y.t0; });
    for (int i = 0; i < count; ++i) emit(parts[i].t0, parts[i].t1);
}

template <typename Visit>
void Occupancy::forEachRun(const Vec3& origin, const Vec3& dir, const Interval& whole, Visit&& visit) const
{
    using openvdb::Coord;
    // The ray in index space; t is the same parameter in both spaces.
    const Vec3 o = mWorldToIndex.transform(origin);
    const Vec3 d = mWorldToIndex.transform3x3(dir);
    const double inf = std::numeric_limits<double>::infinity();
    Vec3 inv;
    for (int axis = 0; axis < 3; ++axis) inv[axis] = d[axis] != 0.0 ? 1.0 / d[axis] : inf;

    // Nothing lies outside the blocks that hold values: the ray is cut to
    // their box, a voxel wider against rounding.
    Interval span = whole;
    if (mBlockBox.empty()) return;
    for (int axis = 0; axis < 3; ++axis) {
        const double lo = double(mBlockBox.min()[axis]) * kBlock - 1.0;
        const double hi = double(mBlockBox.max()[axis] + 1) * kBlock + 1.0;
        if (d[axis] == 0.0) {
            if (o[axis] < lo || o[axis] > hi) return;
            continue;
        }
        double n = (lo - o[axis]) * inv[axis], f = (hi - o[axis]) * inv[axis];
        if (n > f) std::swap(n, f);
        span.t0 = std::max(span.t0, n);
        span.t1 = std::min(span.t1, f);
    }
    if (!(span.t0 < span.t1)) return;

    // Each stretch is handed over as soon as it is found, block by block: a
    // ray that turns opaque in the first few steps of a long occupied run
    // stops the walk there.
    bool open = true;
    auto emit = [&](double a, double b) {
        if (open) open = visit(Interval{a, b});
    };

    // The block at a point of the ray, nudged along the ray on axes where the
    // point sits on a block face.
    auto blockAt = [&](double t) {
        Coord c;
        for (int axis = 0; axis < 3; ++axis) {
            const double x = std::clamp((o[axis] + t * d[axis]) / kBlock, -kMaxBlock, kMaxBlock);
            int f = int(x); // a floor without a call to floor()
            if (double(f) > x) --f;
            if (double(f) == x && d[axis] < 0.0) --f;
            c[axis] = f;
        }
        return c;
    };
    // When the ray crosses the next face of block c on each axis.
    double next[3];
    auto nextFace = [&](const Coord& c, int axis) {
        return d[axis] == 0.0 ? inf : (double(d[axis] > 0.0 ? c[axis] + 1 : c[axis]) * kBlock - o[axis]) * inv[axis];
    };

    // The value of block c, and the size (in blocks) of the cube of the map
    // that holds it as one value: 1 in a leaf of the map, more in a tile or
    // where the map has no node at all. The leaf last met is kept at hand.
    Accessor acc(mBlocks);
    const BlockTree::LeafNodeType* leaf = nullptr;
    Coord leafOrigin = Coord::max();
    auto lookup = [&](const Coord& c, int& size) {
        size = 1;
        const Coord corner(c.x() & ~7, c.y() & ~7, c.z() & ~7);
        if (corner != leafOrigin) {
            leafOrigin = corner;
            leaf = acc.probeConstLeaf(c);
        }
        if (leaf) return leaf->getValue(c);
        const int depth = acc.getValueDepth(c);
        if (depth <= 0) size = BlockTree::RootNodeType::ChildNodeType::DIM;
        else if (depth == 1) size = BlockTree::RootNodeType::ChildNodeType::ChildNodeType::DIM;
        else size = BlockTree::LeafNodeType::DIM;
        return acc.getValue(c);
    };

    int stalled = 0;
    double t = span.t0;
    Coord c = blockAt(t);
    for (int axis = 0; axis < 3; ++axis) next[axis] = nextFace(c, axis);
    while (open && t < span.t1) {
        int size = 1;
        const int flags = lookup(c, size);
        if (size == 1) {
            const int axis = next[0] < next[1] ? (next[0] < next[2] ? 0 : 2) : (next[1] < next[2] ? 1 : 2);
            const double exit = std::max(std::min(next[axis], span.t1), t);
            emitBlock(c, flags, o, d, inv, t, exit, emit);
            if (exit >= span.t1 || next[axis] == inf) break;
            c[axis] += d[axis] > 0.0 ? 1 : -1;
            next[axis] = nextFace(c, axis);
            t = exit;
            continue;
        }

        // A cube of blocks of one value, occupied or empty, crossed at once:
        // where the ray leaves it, and through which face.
        Coord lo = c;
        for (int axis = 0; axis < 3; ++axis) lo[axis] = c[axis] & ~(size - 1);
        double exit = span.t1;
        int exitAxis = -1;
        for (int axis = 0; axis < 3; ++axis) {
            if (d[axis] == 0.0) continue;
            const double face = double(d[axis] > 0.0 ? lo[axis] + size : lo[axis]) * kBlock;
            const double tf = (face - o[axis]) * inv[axis];
            if (tf < exit) {
                exit = tf;
                exitAxis = axis;
            }
        }
        exit = std::max(exit, t);
        if (flags == kFull && t < exit) emit(t, exit);
        if (!open || exitAxis < 0 || exit >= span.t1) break;
        // Crossing a corner takes one step per face at the same t; more steps
        // than that without moving on would be rounding gone wrong: the rest
        // of the ray is then taken as it is.
        stalled = exit > t ? 0 : stalled + 1;
        if (stalled > 3) {
            emit(t, span.t1);
            break;
        }
        // The next block: across the exit face, and where the ray is on the
        // other axes (kept within the cube's span, against rounding).
        const Coord at = blockAt(exit);
        for (int axis = 0; axis < 3; ++axis) {
            if (axis == exitAxis) c[axis] = d[axis] > 0.0 ? lo[axis] + size : lo[axis] - 1;
            else c[axis] = std::clamp(at[axis], lo[axis], lo[axis] + size - 1);
            next[axis] = nextFace(c, axis);
        }
        t = exit;
    }
}

} // namespace vdbshade::app
