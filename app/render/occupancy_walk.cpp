// The walk of one ray through the block map: block by block, or a whole cube
// of blocks at once where the map holds one value for it, handing over the
// stretches where the grid may be non-zero.

#include "occupancy.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace vdbshade::app {

using openvdb::Coord;

class Occupancy::Walk
{
public:
    Walk(const Occupancy& map, const Vec3& origin, const Vec3& dir, BlockRunVisitor visit);

    /// Walks the stretch @a whole of the ray.
    void run(const Interval& whole);

private:
    /// Cuts @a span to the box of the blocks that hold values, a voxel wider
    /// against rounding; false when nothing of it is left.
    bool clipToBlocks(Interval& span) const;
    /// Hands one stretch to the visitor, unless it has asked to stop.
    void emit(double a, double b);
    /// The block at a point of the ray, nudged along the ray on axes where
    /// the point sits on a block face.
    Coord blockAt(double t) const;
    /// When the ray crosses the next face of block @a c on @a axis.
    double nextFace(const Coord& c, int axis) const;
    /// The value of block @a c, and the size (in blocks) of the cube of the
    /// map that holds it as one value: 1 in a leaf of the map, more in a
    /// tile or where the map has no node at all. The leaf last met is kept at
    /// hand.
    int lookup(const Coord& c, int& size);
    /// Hands over the parts of [a, b] (the ray inside block @a block, whose
    /// value is @a value) that may be non-zero, in order of start.
    void emitBlock(const Coord& block, int value, double a, double b);
    /// Crosses the single block @a c from @a t; false when the walk ends.
    bool crossBlock(Coord& c, int value, double& t, const Interval& span);
    /// Crosses the cube of @a size blocks of one value that holds @a c, from
    /// @a t; false when the walk ends.
    bool crossCube(Coord& c, int size, int value, double& t, const Interval& span);

    const Occupancy& mMap;
    BlockRunVisitor mVisit;
    bool mOpen = true;
    Coord mBlock = kNoBlock; ///< the block that holds what emit hands over
    // The ray in index space; t is the same parameter in both spaces.
    Vec3 mOrigin;
    Vec3 mDir;
    Vec3 mInv;         ///< 1 / mDir per axis, infinite where it is zero
    double mNext[3];   ///< when the ray crosses the current block's next face
    int mStalled = 0;  ///< cube crossings in a row that did not move on
    Accessor mAccessor;
    const BlockTree::LeafNodeType* mLeaf = nullptr;
    Coord mLeafOrigin = Coord::max();

    static constexpr double kInf = std::numeric_limits<double>::infinity();
};

Occupancy::Walk::Walk(const Occupancy& map, const Vec3& origin, const Vec3& dir, BlockRunVisitor visit)
    : mMap(map), mVisit(visit), mOrigin(map.mWorldToIndex.transform(origin)),
      mDir(map.mWorldToIndex.transform3x3(dir)), mAccessor(map.mBlocks)
{
    for (int axis = 0; axis < 3; ++axis) mInv[axis] = mDir[axis] != 0.0 ? 1.0 / mDir[axis] : kInf;
}

bool Occupancy::Walk::clipToBlocks(Interval& span) const
{
    const openvdb::CoordBBox& box = mMap.mBlockBox;
    if (box.empty()) return false;
    double lo[3], hi[3];
    for (int axis = 0; axis < 3; ++axis) {
        lo[axis] = double(box.min()[axis]) * kBlock - 1.0;
        hi[axis] = double(box.max()[axis] + 1) * kBlock + 1.0;
    }
    return clipToBox(lo, hi, mOrigin, mDir, span);
}

void Occupancy::Walk::emit(double a, double b)
{
    if (mOpen) mOpen = mVisit(Interval{a, b}, mBlock);
}

Coord Occupancy::Walk::blockAt(double t) const
{
    Coord c;
    for (int axis = 0; axis < 3; ++axis) {
        const double x = std::clamp((mOrigin[axis] + t * mDir[axis]) / kBlock, -kMaxBlock, kMaxBlock);
        int f = int(x); // a floor without a call to floor()
        if (double(f) > x) --f;
        if (double(f) == x && mDir[axis] < 0.0) --f;
        c[axis] = f;
    }
    return c;
}

double Occupancy::Walk::nextFace(const Coord& c, int axis) const
{
    return mDir[axis] == 0.0
               ? kInf
               : (double(mDir[axis] > 0.0 ? c[axis] + 1 : c[axis]) * kBlock - mOrigin[axis]) * mInv[axis];
}

int Occupancy::Walk::lookup(const Coord& c, int& size)
{
    size = 1;
    const Coord corner(c.x() & ~7, c.y() & ~7, c.z() & ~7);
    if (corner != mLeafOrigin) {
        mLeafOrigin = corner;
        mLeaf = mAccessor.probeConstLeaf(c);
    }
    if (mLeaf) return mLeaf->getValue(c);
    const int depth = mAccessor.getValueDepth(c);
    if (depth <= 0) size = BlockTree::RootNodeType::ChildNodeType::DIM;
    else if (depth == 1) size = BlockTree::RootNodeType::ChildNodeType::ChildNodeType::DIM;
    else size = BlockTree::LeafNodeType::DIM;
    return mAccessor.getValue(c);
}

void Occupancy::Walk::emitBlock(const Coord& block, int value, double a, double b)
{
    if (value == 0 || !(a < b)) return;
    if (value == kFull) {
        emit(a, b);
        return;
    }
    const double margin = mMap.mMargin;
    Interval parts[3];
    int count = 0;
    double lo[3], hi[3];
    if (value & kHasBox) {
        for (int axis = 0; axis < 3; ++axis) {
            lo[axis] = block[axis] * kBlock + ((value >> (4 * axis)) & 15) - margin;
            hi[axis] = block[axis] * kBlock + ((value >> (12 + 4 * axis)) & 15) + margin;
        }
        Interval box{a, b};
        if (clipToBox(lo, hi, mOrigin, mDir, box)) parts[count++] = box;
    }
    if (value & kShells) {
        // The block but its core, the part that no neighbour reaches.
        for (int axis = 0; axis < 3; ++axis) {
            lo[axis] = block[axis] * kBlock + ((value >> (kFromBelow + axis)) & 1 ? margin : 0.0);
            hi[axis] = (block[axis] + 1) * kBlock - ((value >> (kFromAbove + axis)) & 1 ? 1.0 + margin : 0.0);
        }
        Interval core{a, b};
        if (!clipToBox(lo, hi, mOrigin, mDir, core)) {
            parts[count++] = Interval{a, b};
        } else {
            if (a < core.t0) parts[count++] = Interval{a, core.t0};
            if (core.t1 < b) parts[count++] = Interval{core.t1, b};
        }
    }
    std::sort(parts, parts + count, [](const Interval& x, const Interval& y) { return x.t0 < y.t0; });
    for (int i = 0; i < count; ++i) emit(parts[i].t0, parts[i].t1);
}

bool Occupancy::Walk::crossBlock(Coord& c, int value, double& t, const Interval& span)
{
    const int axis = mNext[0] < mNext[1] ? (mNext[0] < mNext[2] ? 0 : 2) : (mNext[1] < mNext[2] ? 1 : 2);
    const double exit = std::max(std::min(mNext[axis], span.t1), t);
    mBlock = c;
    emitBlock(c, value, t, exit);
    if (exit >= span.t1 || mNext[axis] == kInf) return false;
    c[axis] += mDir[axis] > 0.0 ? 1 : -1;
    mNext[axis] = nextFace(c, axis);
    t = exit;
    return true;
}

bool Occupancy::Walk::crossCube(Coord& c, int size, int value, double& t, const Interval& span)
{
    // Where the ray leaves the cube, and through which face.
    Coord lo = c;
    for (int axis = 0; axis < 3; ++axis) lo[axis] = c[axis] & ~(size - 1);
    double exit = span.t1;
    int exitAxis = -1;
    for (int axis = 0; axis < 3; ++axis) {
        if (mDir[axis] == 0.0) continue;
        const double face = double(mDir[axis] > 0.0 ? lo[axis] + size : lo[axis]) * kBlock;
        const double tf = (face - mOrigin[axis]) * mInv[axis];
        if (tf < exit) {
            exit = tf;
            exitAxis = axis;
        }
    }
    exit = std::max(exit, t);
    mBlock = c;
    if (value == kFull && t < exit) emit(t, exit);
    if (!mOpen || exitAxis < 0 || exit >= span.t1) return false;
    // Crossing a corner takes one step per face at the same t; more steps
    // than that without moving on would be rounding gone wrong: the rest of
    // the ray is then taken as it is.
    mStalled = exit > t ? 0 : mStalled + 1;
    if (mStalled > 3) {
        mBlock = kNoBlock;
        emit(t, span.t1);
        return false;
    }
    // The next block: across the exit face, and where the ray is on the
    // other axes (kept within the cube's span, against rounding).
    const Coord at = blockAt(exit);
    for (int axis = 0; axis < 3; ++axis) {
        if (axis == exitAxis) c[axis] = mDir[axis] > 0.0 ? lo[axis] + size : lo[axis] - 1;
        else c[axis] = std::clamp(at[axis], lo[axis], lo[axis] + size - 1);
        mNext[axis] = nextFace(c, axis);
    }
    t = exit;
    return true;
}

void Occupancy::Walk::run(const Interval& whole)
{
    // Nothing lies outside the blocks that hold values.
    Interval span = whole;
    if (!clipToBlocks(span)) return;

    // Each stretch is handed over as soon as it is found, block by block: a
    // ray that turns opaque in the first few steps of a long occupied run
    // stops the walk there.
    double t = span.t0;
    Coord c = blockAt(t);
    for (int axis = 0; axis < 3; ++axis) mNext[axis] = nextFace(c, axis);
    while (mOpen && t < span.t1) {
        int size = 1;
        const int value = lookup(c, size);
        const bool goesOn = size == 1 ? crossBlock(c, value, t, span) : crossCube(c, size, value, t, span);
        if (!goesOn) break;
    }
}

void Occupancy::forEachRun(const Vec3& origin, const Vec3& dir, const Interval& whole, RunVisitor visit) const
{
    const auto withoutBlock = [&visit](const Interval& run, const Coord&) { return visit(run); };
    Walk(*this, origin, dir, withoutBlock).run(whole);
}

void Occupancy::forEachBlockRun(const Vec3& origin, const Vec3& dir, const Interval& whole,
                                BlockRunVisitor visit) const
{
    Walk(*this, origin, dir, visit).run(whole);
}

} // namespace vdbshade::app
