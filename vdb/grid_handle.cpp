#include "grid_handle.h"

#include "transform_check.h"
#include "vdb_file_check.h"

#include <openvdb/io/File.h>
#include <openvdb/math/Maps.h>

namespace vdbshade {

namespace {

/// What differs between the variants besides the grid type.
template <typename GridT>
struct VariantTraits;

template <>
struct VariantTraits<openvdb::FloatGrid>
{
    static constexpr char kTypeMessage[] = "[VDB][IO]: Specified grid has non-float datatype!";
};

template <>
struct VariantTraits<openvdb::Vec3SGrid>
{
    static constexpr char kTypeMessage[] = "[VDB][IO]: Specified grid has non-vec3s datatype!";
};

template <>
struct VariantTraits<openvdb::Int32Grid>
{
    static constexpr char kTypeMessage[] = "[VDB][IO]: Specified grid has non-int32 datatype!";
};

// The three messages are logged word for word and have the same length.
constexpr std::size_t kTypeMessageLength = 49;
static_assert(sizeof(VariantTraits<openvdb::FloatGrid>::kTypeMessage) - 1 == kTypeMessageLength);
static_assert(sizeof(VariantTraits<openvdb::Vec3SGrid>::kTypeMessage) - 1 == kTypeMessageLength);
static_assert(sizeof(VariantTraits<openvdb::Int32Grid>::kTypeMessage) - 1 == kTypeMessageLength);

} // namespace

namespace detail {

IndexMapping MakeIndexMapping(const openvdb::math::Transform& transform)
{
    using namespace openvdb::math;
    IndexMapping mapping;
    mapping.transform = &transform;
    const MapBase::ConstPtr map = transform.baseMap();
    // By exact type: a map derived from these may compute otherwise.
    if (map->isType<ScaleMap>() || map->isType<UniformScaleMap>()) {
        const Vec3d& s = static_cast<const ScaleMap&>(*map).getInvScale();
        mapping.inverseScale[0] = s.x();
        mapping.inverseScale[1] = s.y();
        mapping.inverseScale[2] = s.z();
        mapping.scaleTranslate = true;
    } else if (map->isType<ScaleTranslateMap>() || map->isType<UniformScaleTranslateMap>()) {
        const auto& m = static_cast<const ScaleTranslateMap&>(*map);
        for (int axis = 0; axis < 3; ++axis) {
            mapping.translation[axis] = m.getTranslation()[axis];
            mapping.inverseScale[axis] = m.getInvScale()[axis];
        }
        mapping.scaleTranslate = true;
    }
    return mapping;
}

template <typename GridT>
void ReleaseGridHandleOf(void* address) noexcept
{
    auto* handle = static_cast<GridHandle<GridT>*>(address);
    delete handle->blocks;
    delete handle->sampler;
    if (handle->grid) {
        // OpenVDB frees the grid with its last reference.
        handle->grid->reset();
        delete handle->grid;
    }
    delete handle;
}

} // namespace detail

template <typename GridT>
void LoadGrid(GridHandle<GridT>& handle, const std::string& filePath, const std::string& gridName,
              std::string& errorText)
{
    // First, so that a handle left by an exception we don't catch (bad_alloc)
    // can still be released.
    handle.release = &detail::ReleaseGridHandleOf<GridT>;
    handle.sampler = nullptr;
    handle.grid = nullptr;
    handle.tree = nullptr;
    handle.blocks = nullptr;
    handle.toIndex = detail::IndexMapping();

    // Registers OpenVDB's types on the first call only; cheap and safe to repeat
    // from several threads.
    openvdb::initialize();
    handle.valid = false;
    handle.grid = new openvdb::GridBase::Ptr();

    // What OpenVDB would trust and fail on only after spending what a
    // damaged length asks for is refused before it opens the file.
    if (const std::string damaged = CheckVdbFileLengths(filePath, gridName); !damaged.empty()) {
        errorText += "[VDB][IO]: " + damaged;
        return;
    }

    // The destructor closes the file if a failure skipped close().
    openvdb::io::File file(filePath);
    bool typeMatches = false;
    try {
        // Delayed loading off: by default open() leaves the voxel data in the
        // file (or a private copy of it), mapped and read on first access, for
        // the node's whole life.
        file.open(/*delayLoad=*/false);
        *handle.grid = file.readGrid(gridName);
        file.close();
        typeMatches = *handle.grid && (*handle.grid)->template isType<GridT>();
        if (!typeMatches) errorText += VariantTraits<GridT>::kTypeMessage;
        // A transform that can't find a voxel again is no grid to sample.
        const std::string degenerate =
            typeMatches ? CheckGridTransform(filePath, gridName, (*handle.grid)->transform()) : std::string();
        if (!degenerate.empty()) {
            errorText += "[VDB][IO]: " + degenerate;
            typeMatches = false;
        }
    } catch (const openvdb::Exception& e) {
        errorText += e.what();
    }

    if (typeMatches) {
        const typename GridT::Ptr typed = openvdb::gridPtrCast<GridT>(*handle.grid);
        if (typed) {
            handle.sampler = new typename GridHandle<GridT>::SamplerType(*typed);
            handle.tree = &typed->constTree();
            handle.blocks = detail::BlockTable<typename GridT::TreeType>::Build(*handle.tree).release();
            handle.toIndex = detail::MakeIndexMapping(handle.sampler->transform());
            handle.valid = true;
        }
    }
}

void ReleaseGridHandle(void** slot)
{
    if (!slot || !*slot) return;
    void* address = *slot;
    // The handle's first member, whatever its variant (see GridHandle::release).
    const GridHandleReleaseFn release = *static_cast<GridHandleReleaseFn*>(address);
    release(address);
}

// The three variants.
template void LoadGrid(FloatGridHandle&, const std::string&, const std::string&, std::string&);
template void LoadGrid(Vec3SGridHandle&, const std::string&, const std::string&, std::string&);
template void LoadGrid(Int32GridHandle&, const std::string&, const std::string&, std::string&);
template void detail::ReleaseGridHandleOf<openvdb::FloatGrid>(void*) noexcept;
template void detail::ReleaseGridHandleOf<openvdb::Vec3SGrid>(void*) noexcept;
template void detail::ReleaseGridHandleOf<openvdb::Int32Grid>(void*) noexcept;

} // namespace vdbshade
