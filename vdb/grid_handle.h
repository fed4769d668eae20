// The typed grid handle: one reader node's grid, read whole from a .vdb file
// and sampled trilinearly at world-space points.
//
// A handle's life: the caller allocates it with `new`, LoadGrid fills it once
// (valid, or invalid with a message), any number of threads call SampleWorld,
// then ReleaseGridHandle frees it with all that it owns. The handle never logs.
#pragma once

#include <openvdb/openvdb.h>
#include <openvdb/tools/Interpolation.h>

#include <cstdint>
#include <string>
#include <type_traits>

namespace vdbshade {

/// Frees one handle of a variant known to the function; see GridHandle::release.
using GridHandleReleaseFn = void (*)(void* handle) noexcept;

namespace detail {
template <typename GridT>
void ReleaseGridHandleOf(void* handle) noexcept;
} // namespace detail

/// @brief One grid read from a file, for the variants FloatGrid, Vec3SGrid
/// and Int32Grid.
///
/// Invariants once LoadGrid has returned, unchanged until release:
/// - @c valid: @c grid refers to a grid of type @a GridT and @c sampler is
///   built on that grid's tree and transform;
/// - not @c valid: @c sampler is null, and @c grid holds nothing or, after a
///   failed type test, the grid of the other type that was read (kept until
///   release).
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
/// Thread-safe: only reads the handle and the tree, allocates nothing and
/// takes no lock, so any number of threads may sample one handle at once.
template <typename GridT>
typename GridT::ValueType SampleWorld(const GridHandle<GridT>& handle, float x, float y, float z);

/// @brief Frees the handle whose address @a slot holds, whatever its variant,
/// with its sampler and its grid. A null address frees nothing. The slot itself
/// is neither cleared nor freed.
void ReleaseGridHandle(void** slot);

} // namespace vdbshade
