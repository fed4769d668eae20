#include "occupancy.h"

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <vector>

namespace vdbshade::app {

namespace {

/// Shading points are single precision: a point at world distance R from the
/// origin may move by R 2^-24 on each axis. The map counts a voxel's reach
/// this much further (twice the worst case, in voxels), plus a little.
constexpr double kMarginFloor = 1.0 / 64.0;
/// Beyond this the map would hardly skip anything; the whole box is marched.
constexpr double kMarginLimit = 0.25;
/// Shell blocks the map will flag before it gives up (tiles of the grid's
/// top levels have shells of hundreds of thousands of blocks).
constexpr openvdb::Index64 kShellBudget = openvdb::Index64(1) << 26;
/// Voxel coordinates the map takes, on each axis, in both directions.
constexpr int32_t kMaxIndex = int32_t(1) << 30;

double singlePrecisionMargin(const openvdb::math::MapBase& map, const BBox& worldBounds)
{
    double reach = 0.0; // largest world coordinate of a shading point
    for (int axis = 0; axis < 3; ++axis)
        reach = std::max({reach, std::abs(worldBounds.min()[axis]), std::abs(worldBounds.max()[axis])});
    // The largest index-space move on any axis per unit of world move on
    // every axis: the largest row sum of the inverse Jacobian.
    Vec3 rows(0.0);
    for (int axis = 0; axis < 3; ++axis) {
        Vec3 unit(0.0);
        unit[axis] = 1.0;
        const Vec3 column = map.applyInverseJacobian(unit);
        for (int r = 0; r < 3; ++r) rows[r] += std::abs(column[r]);
    }
    const double stretch = std::max({rows[0], rows[1], rows[2]});
    return kMarginFloor + 2.0 * std::ldexp(reach * stretch, -24);
}

/// The box of a leaf's voxels whose value is not zero (NaN counts), active
/// or not; empty when every value is zero.
openvdb::CoordBBox nonZeroVoxels(const openvdb::FloatTree::LeafNodeType& leaf)
{
    // Offsets run z fastest, then y, then x: a row of eight z at a time, and
    // a bit per coordinate that holds a non-zero voxel.
    const float* values = leaf.buffer().data();
    unsigned bits[3] = {0, 0, 0};
    for (unsigned x = 0; x < 8; ++x)
        for (unsigned y = 0; y < 8; ++y) {
            const float* row = values + 64 * x + 8 * y;
            unsigned zs = 0;
            for (unsigned z = 0; z < 8; ++z) zs |= unsigned(row[z] != 0.0f) << z;
            if (!zs) continue;
            bits[0] |= 1u << x;
            bits[1] |= 1u << y;
            bits[2] |= zs;
        }
    if (!bits[0]) return openvdb::CoordBBox();
    int lo[3], hi[3];
    for (int axis = 0; axis < 3; ++axis) {
        lo[axis] = 0;
        while (!(bits[axis] >> lo[axis] & 1u)) ++lo[axis];
        hi[axis] = 7;
        while (!(bits[axis] >> hi[axis] & 1u)) --hi[axis];
    }
    const openvdb::Coord origin = leaf.origin();
    return openvdb::CoordBBox(origin.offsetBy(lo[0], lo[1], lo[2]), origin.offsetBy(hi[0], hi[1], hi[2]));
}

/// Boxes that hold every non-zero voxel of @a grid, none empty: those of
/// each leaf (the sampler blends inactive values too), found in parallel,
/// then every tile whose value is not zero, active or not.
std::vector<openvdb::CoordBBox> nonZeroBoxes(const openvdb::FloatGrid& grid)
{
    std::vector<const openvdb::FloatTree::LeafNodeType*> leaves;
    for (auto leaf = grid.tree().cbeginLeaf(); leaf; ++leaf) leaves.push_back(leaf.getLeaf());
    std::vector<openvdb::CoordBBox> boxes(leaves.size());
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, leaves.size()), [&](const tbb::blocked_range<std::size_t>& r) {
        for (std::size_t i = r.begin(); i != r.end(); ++i) boxes[i] = nonZeroVoxels(*leaves[i]);
    });
    auto tile = grid.tree().cbeginValueAll();
    tile.setMaxDepth(openvdb::FloatTree::ValueAllCIter::LEAF_DEPTH - 1);
    for (; tile; ++tile) {
        if (*tile == 0.0f) continue;
        openvdb::CoordBBox voxels;
        tile.getBoundingBox(voxels);
        boxes.push_back(voxels);
    }
    boxes.erase(std::remove_if(boxes.begin(), boxes.end(), [](const openvdb::CoordBBox& b) { return b.empty(); }),
                boxes.end());
    return boxes;
}

} // namespace

void Occupancy::addVoxels(const openvdb::CoordBBox& voxels)
{
    using openvdb::Coord;
    const openvdb::CoordBBox blocks = voxels >> std::size_t(3);
    if (blocks.volume() > 1) {
        // A tile: its voxels fill its blocks, which their reach covers.
        mBlocks.fill(blocks, kFull, /*active=*/true);
        return;
    }
    // One block: the voxels reach one voxel beyond themselves, up to the
    // block's faces.
    const Coord c = blocks.min();
    int lo[3], hi[3];
    for (int axis = 0; axis < 3; ++axis) {
        lo[axis] = std::max(voxels.min()[axis] - 1 - c[axis] * kBlock, 0);
        hi[axis] = std::min(voxels.max()[axis] + 1 - c[axis] * kBlock, kBlock);
    }
    const int value = mBlocks.getValue(c);
    if (value & kHasBox)
        for (int axis = 0; axis < 3; ++axis) {
            lo[axis] = std::min(lo[axis], (value >> (4 * axis)) & 15);
            hi[axis] = std::max(hi[axis], (value >> (12 + 4 * axis)) & 15);
        }
    int box = kHasBox;
    for (int axis = 0; axis < 3; ++axis) box |= lo[axis] << (4 * axis) | hi[axis] << (12 + 4 * axis);
    mBlocks.setValue(c, (value & kShells) | box);
}

bool Occupancy::addShells(const openvdb::CoordBBox& voxels, openvdb::Index64& budget)
{
    using openvdb::Coord;
    const openvdb::CoordBBox blocks = voxels >> std::size_t(3);
    // Whether the voxels lie on the lowest and on the highest voxel layer of
    // their blocks, on each axis: only from there do they reach a neighbour.
    bool low[3], high[3];
    for (int axis = 0; axis < 3; ++axis) {
        low[axis] = voxels.min()[axis] == blocks.min()[axis] * kBlock;
        high[axis] = voxels.max()[axis] == blocks.max()[axis] * kBlock + kBlock - 1;
    }
    if (!low[0] && !low[1] && !low[2] && !high[0] && !high[1] && !high[2]) return true;
    openvdb::tree::ValueAccessor<BlockTree, /*IsSafe=*/false> acc(mBlocks);
    // The 26 neighbours of the voxels' blocks: faces, edges and corners. The
    // voxels reach the blocks below them on an axis only from the lowest
    // layer (8b, reaching down to 8b - 1), the blocks above only from the
    // highest (8b + 7, reaching up to 8b + 8).
    for (int dx = -1; dx <= 1; ++dx)
        for (int dy = -1; dy <= 1; ++dy)
            for (int dz = -1; dz <= 1; ++dz) {
                if (!dx && !dy && !dz) continue;
                const int offset[3] = {dx, dy, dz};
                Coord lo = blocks.min(), hi = blocks.max();
                int flags = 0;
                bool reaches = true;
                for (int axis = 0; axis < 3; ++axis) {
                    if (offset[axis] < 0) {
                        reaches = reaches && low[axis];
                        lo[axis] = hi[axis] = blocks.min()[axis] - 1;
                        flags |= 1 << (kFromAbove + axis);
                    } else if (offset[axis] > 0) {
                        reaches = reaches && high[axis];
                        lo[axis] = hi[axis] = blocks.max()[axis] + 1;
                        flags |= 1 << (kFromBelow + axis);
                    }
                }
                if (!reaches) continue;
                const openvdb::Index64 count = openvdb::CoordBBox(lo, hi).volume();
                if (count > budget) return false;
                budget -= count;
                for (Coord c = lo; c.x() <= hi.x(); ++c.x())
                    for (c.y() = lo.y(); c.y() <= hi.y(); ++c.y())
                        for (c.z() = lo.z(); c.z() <= hi.z(); ++c.z()) {
                            const int value = acc.getValue(c);
                            if (value != kFull && (value | flags) != value) acc.setValue(c, value | flags);
                        }
            }
    return true;
}

std::shared_ptr<const Occupancy> Occupancy::build(const openvdb::FloatGrid& grid, const BBox& worldBounds,
                                                  std::string& why)
{
    if (!(grid.background() == 0.0f)) {
        why = "the grid's background is not zero";
        return nullptr;
    }
    const openvdb::math::MapBase::ConstPtr map = grid.transform().baseMap();
    if (!map->isLinear()) {
        why = "the grid's transform is not affine";
        return nullptr;
    }
    std::shared_ptr<Occupancy> occupancy(new Occupancy);
    try {
        occupancy->mWorldToIndex = map->getAffineMap()->getMat4().inverse();
    } catch (const openvdb::ArithmeticError&) {
        // OpenVDB's affine map takes a determinant under 3e-15 for singular:
        // voxels under about 1.4e-5 units, which its scale maps sample well.
        why = "the grid's voxels are too small for OpenVDB to invert its transform as a matrix";
        return nullptr;
    }
    occupancy->mMargin = singlePrecisionMargin(*map, worldBounds);
    if (!(occupancy->mMargin <= kMarginLimit)) {
        why = "the volume lies too far from the origin for single-precision shading points";
        return nullptr;
    }

    const std::vector<openvdb::CoordBBox> boxes = nonZeroBoxes(grid);
    // The map's block arithmetic is in int, voxel coordinates times 8 and a
    // block beyond: it holds for voxels within +-2^30.
    for (const openvdb::CoordBBox& b : boxes)
        for (int axis = 0; axis < 3; ++axis)
            if (b.min()[axis] < -kMaxIndex || b.max()[axis] > kMaxIndex) {
                why = "the grid has values beyond index 2^30";
                return nullptr;
            }

    for (const openvdb::CoordBBox& b : boxes) occupancy->addVoxels(b);
    openvdb::Index64 budget = kShellBudget;
    for (const openvdb::CoordBBox& b : boxes)
        if (!occupancy->addShells(b, budget)) {
            why = "the grid has tiles too large to map";
            return nullptr;
        }

    for (auto it = occupancy->mBlocks.cbeginValueOn(); it; ++it) {
        if (*it & kHasBox) occupancy->mOccupied += it.getVoxelCount();
        else occupancy->mShells += it.getVoxelCount();
    }
    occupancy->mBlocks.evalActiveVoxelBoundingBox(occupancy->mBlockBox);
    occupancy->mGridBytes = grid.memUsage();
    return occupancy;
}

} // namespace vdbshade::app
