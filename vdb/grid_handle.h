// The typed grid handle: one reader node's grid, read whole from a .vdb file
// and sampled trilinearly at world-space points.
//
// A handle's life: the caller allocates it with `new`, LoadGrid fills it once
// (valid, or invalid with a message), any number of threads call SampleWorld,
// then ReleaseGridHandle frees it with all that it owns. The handle never logs.
#pragma once

#include "tree_stencil.h"

#include <openvdb/openvdb.h>
#include <openvdb/tools/Interpolation.h>

#include <cstdint>
#include <limits>
#include <string>
#include <type_traits>

namespace vdbshade {

/// Frees one handle of a variant known to the function; see GridHandle::release.
using GridHandleReleaseFn = void (*)(void* handle) noexcept;

namespace detail {
template <typename GridT>
void ReleaseGridHandleOf(void* handle) noexcept;

/// @brief A grid transform's world-to-index mapping, with the arithmetic of
/// the common linear maps written out so that a sample makes no virtual call.
///
/// ScaleMap computes w * s and ScaleTranslateMap (w - t) * s, per axis in
/// double, and so do their uniform variants; (w - t) * s with t = 0 gives
/// ScaleMap's bits (w - (+0) is w, -0 included). Every other map (affine,
/// non-linear; a transform turns a lone translation into a uniform
/// scale-translate) goes through the transform as it stands.
struct IndexMapping
{
    /// The map is one of the four scale and scale-translate maps.
    bool scaleTranslate = false;
    double translation[3] = {0.0, 0.0, 0.0};
    double inverseScale[3] = {1.0, 1.0, 1.0};
    /// The transform itself, for the other maps. Not owned.
    const openvdb::math::Transform* transform = nullptr;

    openvdb::Vec3d worldToIndex(const openvdb::Vec3d& ws) const
    {
        if (!scaleTranslate) return transform->worldToIndex(ws);
        return openvdb::Vec3d((ws.x() - translation[0]) * inverseScale[0],
                              (ws.y() - translation[1]) * inverseScale[1],
                              (ws.z() - translation[2]) * inverseScale[2]);
    }
};

/// The mapping of @a transform; keeps a pointer to it.
IndexMapping MakeIndexMapping(const openvdb::math::Transform& transform);

/// True when BoxSampler can take the index-space point @a isPoint: the floor of
/// each coordinate and the voxel above it must fit a 32-bit Coord. Converting
/// anything else to int (NaN, infinities, huge values) would be undefined.
/// Written as a positive test so that NaN fails it.
inline bool FitsCoord(const openvdb::Vec3d& isPoint)
{
    constexpr double lowest = static_cast<double>(std::numeric_limits<int32_t>::min());
    constexpr double highest = static_cast<double>(std::numeric_limits<int32_t>::max());
    for (int axis = 0; axis < 3; ++axis) {
        if (!(isPoint[axis] >= lowest && isPoint[axis] < highest)) return false;
    }
    return true;
}

/// One int32 blend as BoxSampler makes it, a + trunc((b - a) * weight), but with
/// the difference taken in 64 bits. Wherever b - a fits 32 bits this is
/// OpenVDB's value exactly (the difference converts to the same double); where
/// it does not, OpenVDB's own subtraction would overflow, and this still gives
/// a value between a and b.
inline int32_t BlendInt32(int32_t a, int32_t b, double weight)
{
    const double step = static_cast<double>(int64_t{b} - int64_t{a}) * weight;
    return static_cast<int32_t>(int64_t{a} + static_cast<int64_t>(step));
}

/// OpenVDB's BoxSampler at the index-space point @a isPoint, which must fit a
/// Coord: the same eight voxels, the same fractions, the same blend. The
/// voxels come from @a table where it has them, from @a tree otherwise.
template <typename TreeT>
typename TreeT::ValueType SampleIndex(const TreeT& tree, const BlockTable<TreeT>* table,
                                      const openvdb::Vec3d& isPoint)
{
    using ValueType = typename TreeT::ValueType;
    const openvdb::Coord ijk = openvdb::Coord::floor(isPoint);
    const openvdb::Vec3d uvw(isPoint.x() - double(ijk.x()), isPoint.y() - double(ijk.y()),
                             isPoint.z() - double(ijk.z()));
    ValueType data[2][2][2];
    if (!table || !table->gather(ijk, data)) GatherCell(tree, ijk, data);
    if constexpr (std::is_same_v<ValueType, int32_t>) {
        // BoxSampler's order: four blends along z, two along y, one along x.
        const int32_t x0 = BlendInt32(BlendInt32(data[0][0][0], data[0][0][1], uvw.z()),
                                      BlendInt32(data[0][1][0], data[0][1][1], uvw.z()), uvw.y());
        const int32_t x1 = BlendInt32(BlendInt32(data[1][0][0], data[1][0][1], uvw.z()),
                                      BlendInt32(data[1][1][0], data[1][1][1], uvw.z()), uvw.y());
        return BlendInt32(x0, x1, uvw.x());
    } else {
        return openvdb::tools::BoxSampler::trilinearInterpolation(data, uvw);
    }
}
} // namespace detail

/// @brief One grid read from a file, for the variants FloatGrid, Vec3SGrid
/// and Int32Grid.
///
/// Invariants once LoadGrid has returned, unchanged until release:
/// - @c valid: @c grid refers to a grid of type @a GridT and @c sampler is
///   built on that grid's tree and transform;
/// - not @c valid: @c sampler is null, and @c grid holds nothing, or the
///   grid that was read but is not sampled (kept until release): one of the
///   other value type, after a failed type test, or one of the right type
///   whose transform is degenerate.
///
/// @c tree, @c blocks and @c toIndex are what SampleWorld reads: the tree and
/// transform of the sampler, and a table of the tree's blocks, made once by
/// LoadGrid.
///
/// @par The sampling path, and why it is not the sampler's
/// SampleWorld does not call @c sampler->wsSample. It takes the same steps
/// by a shorter road, by design:
/// - the same values, bit for bit: the world-to-index map is the sampler's
///   transform (the scale and scale-translate maps written out with the same
///   double arithmetic, every other map through the transform itself), the
///   eight voxels are the tree's own values at the same Coords (background
///   where the tree holds none), and float and vec3s are blended by OpenVDB's
///   own BoxSampler::trilinearInterpolation, in its order. int32 follows
///   BoxSampler's arithmetic too, except that a difference of two corners
///   that overflows 32 bits (undefined in OpenVDB) is taken in 64 bits; and
///   a point whose index position does not fit a Coord (NaN, infinite, huge)
///   gives the background instead of an undefined conversion. The tests
///   compare SampleWorld with OpenVDB's tree GridSampler at many points of
///   every grid type;
/// - faster: the sampler walks the tree from the root for each of the eight
///   voxels, through a virtual map call; SampleWorld maps without a virtual
///   call, finds the block that holds the eight voxels in @c blocks (one
///   table lookup instead of eight descents) and descends once per block
///   touched where the table has none (see tree_stencil.h). Like the sampler
///   it keeps no cache and writes nothing, so threads share a handle freely;
/// - @c sampler is still made on every successful load, and kept: @c toIndex
///   is taken from its transform; it keeps the handle's contract for code
///   that reads the handle (@c valid means a sampler exists on this grid's
///   tree and transform); and it is OpenVDB's own sampler on the very tree
///   the handle reads, for a caller that wants the reference path (to check
///   SampleWorld against it, say) without reading the file again.
template <typename GridT>
struct GridHandle
{
    static_assert(std::is_same_v<GridT, openvdb::FloatGrid> ||
                      std::is_same_v<GridT, openvdb::Vec3SGrid> ||
                      std::is_same_v<GridT, openvdb::Int32Grid>,
                  "grid handles exist for FloatGrid, Vec3SGrid and Int32Grid only");

    using GridType = GridT;
    using ValueType = typename GridT::ValueType;
    /// Built on the tree itself, not on a value accessor: uncached, but safe to
    /// share between threads without a lock.
    using SamplerType =
        openvdb::tools::GridSampler<typename GridT::TreeType, openvdb::tools::BoxSampler>;

    GridHandle() = default;
    GridHandle(const GridHandle&) = delete;
    GridHandle& operator=(const GridHandle&) = delete;

    /// How ReleaseGridHandle frees this variant. It must stay the first member:
    /// a reader's slot holds the handle's address as void*, and a
    /// standard-layout object shares its address with its first member, so
    /// ReleaseGridHandle reads this without knowing the value type.
    GridHandleReleaseFn release = &detail::ReleaseGridHandleOf<GridT>;
    /// Owned holder, allocated by LoadGrid, of the shared reference to the grid
    /// read (through the base type); it keeps tree, transform and metadata alive.
    openvdb::GridBase::Ptr* grid = nullptr;
    /// Owned; points at the tree and transform that @c grid keeps. Null unless
    /// @c valid.
    SamplerType* sampler = nullptr;
    /// The grid was read, has this variant's type, and the sampler exists.
    bool valid = false;
    /// The sampler's tree; null unless @c valid. Not owned.
    const typename GridT::TreeType* tree = nullptr;
    /// Owned; where the voxels around the tree's leaves are, for sampling
    /// without descending the tree. Null unless @c valid, and for a tree whose
    /// leaves are too sparse for a table to pay (see BlockTable::Build).
    const detail::BlockTable<typename GridT::TreeType>* blocks = nullptr;
    /// The sampler's transform, world to index; set when @c valid.
    detail::IndexMapping toIndex;
};

static_assert(std::is_standard_layout_v<GridHandle<openvdb::FloatGrid>> &&
                  std::is_standard_layout_v<GridHandle<openvdb::Vec3SGrid>> &&
                  std::is_standard_layout_v<GridHandle<openvdb::Int32Grid>>,
              "ReleaseGridHandle reads the first member through the handle's address");

using FloatGridHandle = GridHandle<openvdb::FloatGrid>;
using Vec3SGridHandle = GridHandle<openvdb::Vec3SGrid>;
using Int32GridHandle = GridHandle<openvdb::Int32Grid>;

/// @brief Fills a newly allocated handle with the grid @a gridName of the file
/// @a filePath, read whole; the file is closed again before this returns.
///
/// On success @c handle.valid is true and @a errorText is left as it was.
/// On failure @c handle.valid is false and one message is appended to
/// @a errorText (which is never cleared): the @c what() text of an OpenVDB
/// exception raised while opening, reading or closing (a missing file, a
/// missing grid, a damaged file or unknown grid type), or, when the grid has
/// another value type, "[VDB][IO]: Specified grid has non-<type> datatype!".
///
/// Before OpenVDB opens the file, its length and count fields on the way to
/// the grid are checked against its size (CheckVdbFileLengths): OpenVDB
/// trusts them, and one damaged length costs minutes and many gigabytes
/// before its read fails anyway. A file refused so, or a path that is not a
/// regular file (a FIFO would block the open for ever), is not opened, and
/// the message is "[VDB][IO]: <file>: damaged: <field> at byte <N> goes past
/// the end of the file" or "[VDB][IO]: <file> is a FIFO, not a regular file"
/// (or a folder, a device, a socket: NotRegularFileProblem).
///
/// A grid read whose transform is degenerate (CheckGridTransform: a voxel
/// edge of 0, NaN, infinity or below 1e-15, a map that its inverse doesn't
/// undo) is not sampled: the message is "[VDB][IO]: <file>: grid '<name>': a
/// degenerate transform: <why>".
///
/// Only OpenVDB's exceptions are caught. Any other (std::bad_alloc) passes
/// through, leaving a handle that ReleaseGridHandle can still free.
template <typename GridT>
void LoadGrid(GridHandle<GridT>& handle, const std::string& filePath, const std::string& gridName,
              std::string& errorText);

/// @brief The grid's value at the world-space point (x, y, z), blended
/// trilinearly from the eight surrounding voxels exactly as OpenVDB's
/// BoxSampler does.
///
/// An invalid handle gives the value type's zero. Where the grid holds no data
/// the tree's background value comes back; so does a point that is NaN,
/// infinite, or whose index-space position does not fit a 32-bit Coord.
///
/// Thread-safe: only reads the handle and the tree, allocates nothing, takes
/// no lock and keeps no cache, so any number of threads may sample one handle
/// at once. The eight voxels come from the handle's block table, without
/// descending the tree; outside the table's box, each block of the tree that
/// they touch is found with one descent from the root (see tree_stencil.h).
template <typename GridT>
inline typename GridT::ValueType SampleWorld(const GridHandle<GridT>& handle, float x, float y,
                                             float z)
{
    if (!handle.valid) return openvdb::zeroVal<typename GridT::ValueType>();
    const openvdb::Vec3d isPoint = handle.toIndex.worldToIndex(openvdb::Vec3d(x, y, z));
    if (!detail::FitsCoord(isPoint)) return handle.tree->background();
    return detail::SampleIndex(*handle.tree, handle.blocks, isPoint);
}

/// @brief Frees the handle whose address @a slot holds, whatever its variant,
/// with its block table, its sampler and its grid. A null address frees nothing. The slot itself
/// is neither cleared nor freed.
void ReleaseGridHandle(void** slot);

} // namespace vdbshade
