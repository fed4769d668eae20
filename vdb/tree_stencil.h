// The eight voxels around an index-space point, read without a value
// accessor, in two ways:
// - from the tree: each block of the tree that they touch (a leaf, a tile, or
//   the background around the root's entries) is found with one descent from
//   the root, and most points need only one;
// - from a BlockTable, made once when the grid is loaded: a flat array, over
//   the box around the grid's leaves, that gives each 8^3 block of voxels its
//   leaf's voxel array or its one constant value, without any descent.
//
// Nothing is cached between calls and nothing is written, so any number of
// threads may read at once. The values are exactly those of tree.getValue()
// at the eight voxels, so OpenVDB's own blend gives OpenVDB's result bit for
// bit.
#pragma once

#include <openvdb/openvdb.h>

#include <cstdint>
#include <limits>
#include <memory>
#include <type_traits>

namespace vdbshade::detail {

/// A block of voxels that one descent reaches: a leaf with its voxel array,
/// or a constant region (a tile of an internal node, a tile of the root, or
/// background beyond the root's entries) whose one value stands for all of it.
template <typename TreeT>
struct VoxelBlock
{
    using ValueType = typename TreeT::ValueType;
    using LeafType = typename TreeT::LeafNodeType;

    /// First voxel of the block; each coordinate is a multiple of mask + 1.
    openvdb::Coord origin;
    /// Voxels per side of the block, less one (2^n - 1).
    int32_t mask = 0;
    /// The leaf's voxels in LeafType's offset order, or null for a constant.
    const ValueType* voxels = nullptr;
    /// The value of every voxel of a constant block.
    const ValueType* constant = nullptr;

    bool contains(const openvdb::Coord& c) const
    {
        return (c.x() & ~mask) == origin.x() && (c.y() & ~mask) == origin.y() &&
               (c.z() & ~mask) == origin.z();
    }

    /// Whether the voxels @a c to @a c + (1, 1, 1) all lie in the block, given
    /// that @a c does.
    bool containsCellAt(const openvdb::Coord& c) const
    {
        return (c.x() & mask) != mask && (c.y() & mask) != mask && (c.z() & mask) != mask;
    }

    /// The value at @a c, which the block contains.
    const ValueType& at(const openvdb::Coord& c) const
    {
        return voxels ? voxels[LeafType::coordToOffset(c)] : *constant;
    }
};

/// Receives the nodes of one descent from the root. The tree's "AndCache"
/// methods hand each child node they step into to insert(); this is the whole
/// of what they ask of the value accessor they were written for.
template <typename TreeT>
struct DescentPath
{
    using UpperType = typename TreeT::RootNodeType::ChildNodeType;
    using LowerType = typename UpperType::ChildNodeType;
    using LeafType = typename TreeT::LeafNodeType;
    static_assert(std::is_same_v<typename LowerType::ChildNodeType, LeafType>,
                  "a root, two levels of internal nodes, then leaves");

    const UpperType* upper = nullptr;
    const LowerType* lower = nullptr;
    const LeafType* leaf = nullptr;

    void insert(const openvdb::Coord&, const UpperType* node) { upper = node; }
    void insert(const openvdb::Coord&, const LowerType* node) { lower = node; }
    void insert(const openvdb::Coord&, const LeafType* node) { leaf = node; }
};

/// The block of @a leaf, which holds voxel @a ijk of value @a value.
template <typename TreeT>
VoxelBlock<TreeT> LeafBlock(const typename TreeT::LeafNodeType& leaf, const openvdb::Coord& ijk,
                            const typename TreeT::ValueType& value)
{
    VoxelBlock<TreeT> block;
    block.constant = &value;
    const auto& buffer = leaf.buffer();
    if (!buffer.empty()) {
        block.mask = int32_t(TreeT::LeafNodeType::DIM) - 1;
        block.voxels = &buffer[0];
    }
    // else: voxels not in memory (never so for a grid read whole); a block of
    // the one voxel that was read, so that every voxel takes the tree's path.
    block.origin = openvdb::Coord(ijk.x() & ~block.mask, ijk.y() & ~block.mask, ijk.z() & ~block.mask);
    return block;
}

/// The block of @a tree that holds voxel @a ijk, found with one descent; the
/// lower internal node on the way, if any, goes to @a lowerOut.
template <typename TreeT>
VoxelBlock<TreeT> FindBlock(const TreeT& tree, const openvdb::Coord& ijk,
                            const typename DescentPath<TreeT>::LowerType** lowerOut = nullptr)
{
    using Path = DescentPath<TreeT>;
    Path path;
    // The value at ijk, from the node where the descent ends: the leaf, a
    // tile, or the root's background.
    const auto& value = tree.root().getValueAndCache(ijk, path);
    if (lowerOut) *lowerOut = path.lower;
    if (path.leaf) return LeafBlock<TreeT>(*path.leaf, ijk, value);

    VoxelBlock<TreeT> block;
    block.constant = &value;
    if (path.lower) {
        block.mask = int32_t(Path::LowerType::ChildNodeType::DIM) - 1;
    } else if (path.upper) {
        block.mask = int32_t(Path::UpperType::ChildNodeType::DIM) - 1;
    } else {
        // A root tile or background: the root keys its entries by the
        // upper node's extent.
        block.mask = int32_t(Path::UpperType::DIM) - 1;
    }
    block.origin = openvdb::Coord(ijk.x() & ~block.mask, ijk.y() & ~block.mask, ijk.z() & ~block.mask);
    return block;
}

/// The block that holds voxel @a ijk in @a lower, which contains it: one of
/// its leaves or one of its tiles.
template <typename TreeT>
VoxelBlock<TreeT> BlockInLower(const typename DescentPath<TreeT>::LowerType& lower, const openvdb::Coord& ijk)
{
    const openvdb::Index n = lower.coordToOffset(ijk);
    const auto& slot = lower.getTable()[n];
    if (lower.isChildMaskOn(n)) return LeafBlock<TreeT>(*slot.getChild(), ijk, slot.getChild()->getValue(ijk));
    VoxelBlock<TreeT> block;
    block.constant = &slot.getValue();
    block.mask = int32_t(TreeT::LeafNodeType::DIM) - 1;
    block.origin = openvdb::Coord(ijk.x() & ~block.mask, ijk.y() & ~block.mask, ijk.z() & ~block.mask);
    return block;
}

/// The eight voxels @a ijk + (i, j, k) from a leaf's voxel array, all in
/// that leaf, into data[i][j][k].
template <typename LeafT>
void ReadCellInLeaf(const typename LeafT::ValueType* voxels, const openvdb::Coord& ijk,
                    typename LeafT::ValueType (&data)[2][2][2])
{
    // Neighbours in a leaf's array: z is the fastest axis.
    constexpr int dz = 1;
    constexpr int dy = int(LeafT::DIM);
    constexpr int dx = int(LeafT::DIM * LeafT::DIM);
    const auto* v = voxels + LeafT::coordToOffset(ijk);
    data[0][0][0] = v[0];
    data[0][0][1] = v[dz];
    data[0][1][0] = v[dy];
    data[0][1][1] = v[dy + dz];
    data[1][0][0] = v[dx];
    data[1][0][1] = v[dx + dz];
    data[1][1][0] = v[dx + dy];
    data[1][1][1] = v[dx + dy + dz];
}

template <typename ValueT>
void FillCell(const ValueT& value, ValueT (&data)[2][2][2])
{
    for (auto& plane : data)
        for (auto& row : plane) row[0] = row[1] = value;
}

/// @brief The values of @a tree at the eight voxels @a ijk + (i, j, k), i, j,
/// k in {0, 1}, into data[i][j][k]: the stencil of OpenVDB's BoxSampler.
/// @a ijk + (1, 1, 1) must fit a Coord.
template <typename TreeT>
void GatherCell(const TreeT& tree, const openvdb::Coord& ijk,
                typename TreeT::ValueType (&data)[2][2][2])
{
    using LeafType = typename TreeT::LeafNodeType;
    const VoxelBlock<TreeT> first = FindBlock(tree, ijk);

    if (first.containsCellAt(ijk)) {
        if (first.voxels)
            ReadCellInLeaf<LeafType>(first.voxels, ijk, data);
        else
            FillCell(*first.constant, data);
        return;
    }

    // The cell straddles blocks: each block that it touches is found once.
    VoxelBlock<TreeT> blocks[8];
    blocks[0] = first;
    int count = 1;
    for (int i = 0; i < 2; ++i)
        for (int j = 0; j < 2; ++j)
            for (int k = 0; k < 2; ++k) {
                const openvdb::Coord c = ijk.offsetBy(i, j, k);
                int b = 0;
                while (b < count && !blocks[b].contains(c)) ++b;
                if (b == count) blocks[count++] = FindBlock(tree, c);
                data[i][j][k] = blocks[b].at(c);
            }
}

/// @brief What each 8^3 block of voxels (a leaf's extent) in a box around
/// a tree's leaves reads from: the leaf's voxel array or one constant value.
///
/// Made once from a tree that no longer changes; afterwards only read. It
/// keeps pointers into the tree, so it must not outlive it.
template <typename TreeT>
class BlockTable
{
public:
    using ValueType = typename TreeT::ValueType;
    using LeafType = typename TreeT::LeafNodeType;
    static constexpr int kLog2 = int(LeafType::LOG2DIM);
    static constexpr int32_t kMask = int32_t(LeafType::DIM) - 1;

    /// @brief The table of @a tree over the box of its leaves, one block wider
    /// on every side; null when the tree has no leaves or when the table would
    /// need more than 8 entries (64 bytes) per leaf, plus 4096: a sparse
    /// tree then samples through the tree alone.
    static std::unique_ptr<BlockTable> Build(const TreeT& tree)
    {
        openvdb::CoordBBox leaves;
        if (!tree.evalLeafBoundingBox(leaves)) return nullptr;
        auto table = std::unique_ptr<BlockTable>(new BlockTable);
        table->mOrigin = openvdb::Coord((leaves.min().x() >> kLog2) - 1, (leaves.min().y() >> kLog2) - 1,
                                        (leaves.min().z() >> kLog2) - 1);
        const int64_t budget = 8 * int64_t(tree.leafCount()) + 4096;
        int64_t entries = 1;
        for (int axis = 0; axis < 3; ++axis) {
            table->mBlocks[axis] = int64_t(leaves.max()[axis] >> kLog2) + 2 - table->mOrigin[axis];
            // Tested before multiplying: a box that spans the index range
            // (a damaged file, a far-off tile) would overflow the product.
            if (table->mBlocks[axis] > budget / entries) return nullptr;
            entries *= table->mBlocks[axis];
        }

        table->mEntries.reset(new uintptr_t[std::size_t(entries)]);
        // Blocks in z order share their lower internal node 16 at a time:
        // one descent for the first, then the node's own table.
        using LowerType = typename DescentPath<TreeT>::LowerType;
        const LowerType* lower = nullptr;
        const int32_t lowerMask = int32_t(LowerType::DIM) - 1;
        std::size_t n = 0;
        for (int64_t i = 0; i < table->mBlocks[0]; ++i)
            for (int64_t j = 0; j < table->mBlocks[1]; ++j)
                for (int64_t k = 0; k < table->mBlocks[2]; ++k) {
                    // First voxel of the block; a block that reaches past
                    // the 32-bit range is left to the tree.
                    const int64_t first[3] = {(table->mOrigin.x() + i) * LeafType::DIM,
                                              (table->mOrigin.y() + j) * LeafType::DIM,
                                              (table->mOrigin.z() + k) * LeafType::DIM};
                    bool fits = true;
                    for (const int64_t f : first)
                        fits = fits && f >= std::numeric_limits<int32_t>::min() &&
                               f + kMask <= std::numeric_limits<int32_t>::max();
                    if (!fits) {
                        table->mEntries[n++] = kNeedsTree;
                        continue;
                    }
                    const openvdb::Coord c{int32_t(first[0]), int32_t(first[1]), int32_t(first[2])};
                    const bool inLower = lower && (c.x() & ~lowerMask) == lower->origin().x() &&
                                         (c.y() & ~lowerMask) == lower->origin().y() &&
                                         (c.z() & ~lowerMask) == lower->origin().z();
                    table->mEntries[n++] =
                        Entry(inLower ? BlockInLower<TreeT>(*lower, c) : FindBlock(tree, c, &lower));
                }
        return table;
    }

    /// The values at the eight voxels @a ijk + (i, j, k) into data[i][j][k],
    /// when all eight lie in the table's box and read from it; false (data
    /// unspecified) when any needs the tree.
    bool gather(const openvdb::Coord& ijk, ValueType (&data)[2][2][2]) const
    {
        // Block coordinates in 64 bits: ijk may lie anywhere in 32 bits.
        int64_t block[3];
        for (int axis = 0; axis < 3; ++axis) {
            block[axis] = (int64_t(ijk[axis]) >> kLog2) - mOrigin[axis];
            // The block of ijk + 1 is at most one further.
            if (block[axis] < 0 || block[axis] + 1 >= mBlocks[axis]) return false;
        }
        const std::size_t at = std::size_t((block[0] * mBlocks[1] + block[1]) * mBlocks[2] + block[2]);

        if ((ijk.x() & kMask) != kMask && (ijk.y() & kMask) != kMask && (ijk.z() & kMask) != kMask) {
            // All eight in one block: the common case.
            const uintptr_t entry = mEntries[at];
            if (entry == kNeedsTree) return false;
            if (entry & kConstantTag)
                FillCell(*Pointer(entry), data);
            else
                ReadCellInLeaf<LeafType>(Pointer(entry), ijk, data);
            return true;
        }

        // Across blocks: each voxel from the entry of its own block.
        const int64_t step[3] = {mBlocks[1] * mBlocks[2], mBlocks[2], 1};
        for (int i = 0; i < 2; ++i)
            for (int j = 0; j < 2; ++j)
                for (int k = 0; k < 2; ++k) {
                    const openvdb::Coord c = ijk.offsetBy(i, j, k);
                    std::size_t e = at;
                    if (i && (ijk.x() & kMask) == kMask) e += std::size_t(step[0]);
                    if (j && (ijk.y() & kMask) == kMask) e += std::size_t(step[1]);
                    if (k && (ijk.z() & kMask) == kMask) e += std::size_t(step[2]);
                    const uintptr_t entry = mEntries[e];
                    if (entry == kNeedsTree) return false;
                    data[i][j][k] = entry & kConstantTag ? *Pointer(entry)
                                                         : Pointer(entry)[LeafType::coordToOffset(c)];
                }
        return true;
    }

private:
    // An entry is the address of a leaf's voxel array, or the address of a
    // constant value with its lowest bit set (values are at least 2-aligned),
    // or kNeedsTree for a leaf whose voxels are not in memory.
    static_assert(alignof(ValueType) >= 2, "the lowest bit of a value's address tags constants");
    static constexpr uintptr_t kConstantTag = 1;
    static constexpr uintptr_t kNeedsTree = 0;

    static uintptr_t Entry(const VoxelBlock<TreeT>& block)
    {
        if (block.voxels) return reinterpret_cast<uintptr_t>(block.voxels);
        // A block smaller than a leaf is a leaf without voxels in memory.
        if (block.mask < kMask) return kNeedsTree;
        return reinterpret_cast<uintptr_t>(block.constant) | kConstantTag;
    }

    static const ValueType* Pointer(uintptr_t entry)
    {
        return reinterpret_cast<const ValueType*>(entry & ~kConstantTag);
    }

    BlockTable() = default;

    openvdb::Coord mOrigin;     ///< first block, in blocks
    int64_t mBlocks[3] = {};    ///< blocks along x, y, z
    std::unique_ptr<uintptr_t[]> mEntries; ///< x slowest, z fastest
};

} // namespace vdbshade::detail
