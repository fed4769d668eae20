#include "grid_handle.h"

#include <openvdb/io/File.h>

#include <cmath>
#include <limits>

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

/// True when BoxSampler can take the index-space point @a isPoint: the floor of
/// each coordinate and the voxel above it must fit a 32-bit Coord. Converting
/// anything else to int (NaN, infinities, huge values) would be undefined.
/// Written as a positive test so that NaN fails it.
bool FitsCoord(const openvdb::Vec3d& isPoint)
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
int32_t BlendInt32(int32_t a, int32_t b, double weight)
{
    const double step = static_cast<double>(int64_t{b} - int64_t{a}) * weight;
    return static_cast<int32_t>(int64_t{a} + static_cast<int64_t>(step));
}

/// BoxSampler's trilinear blend for int32 grids, in its order: four blends
/// along z, two along y, one along x. @a isPoint must fit a Coord.
int32_t SampleInt32(const Int32GridHandle::SamplerType& sampler, const openvdb::Vec3d& isPoint)
{
    const double fx = std::floor(isPoint.x());
    const double fy = std::floor(isPoint.y());
    const double fz = std::floor(isPoint.z());
    const openvdb::Coord ijk(static_cast<int32_t>(fx), static_cast<int32_t>(fy),
                             static_cast<int32_t>(fz));
    const double u = isPoint.x() - fx;
    const double v = isPoint.y() - fy;
    const double w = isPoint.z() - fz;

    // isSample(Coord) is the tree's getValue at that voxel.
    auto at = [&](int di, int dj, int dk) {
        return sampler.isSample(ijk.offsetBy(di, dj, dk));
    };
    const int32_t x0 = BlendInt32(BlendInt32(at(0, 0, 0), at(0, 0, 1), w),
                                  BlendInt32(at(0, 1, 0), at(0, 1, 1), w), v);
    const int32_t x1 = BlendInt32(BlendInt32(at(1, 0, 0), at(1, 0, 1), w),
                                  BlendInt32(at(1, 1, 0), at(1, 1, 1), w), v);
    return BlendInt32(x0, x1, u);
}

} // namespace

namespace detail {

template <typename GridT>
void ReleaseGridHandleOf(void* address) noexcept
{
    auto* handle = static_cast<GridHandle<GridT>*>(address);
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

    // Registers OpenVDB's types on the first call only; cheap and safe to repeat
    // from several threads.
    openvdb::initialize();
    handle.valid = false;
    handle.grid = new openvdb::GridBase::Ptr();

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
    } catch (const openvdb::Exception& e) {
        errorText += e.what();
    }

    if (typeMatches) {
        const typename GridT::Ptr typed = openvdb::gridPtrCast<GridT>(*handle.grid);
        if (typed) {
            handle.sampler = new typename GridHandle<GridT>::SamplerType(*typed);
            handle.valid = true;
        }
    }
}

template <typename GridT>
typename GridT::ValueType SampleWorld(const GridHandle<GridT>& handle, float x, float y, float z)
{
    using ValueType = typename GridT::ValueType;
    if (!handle.valid) return openvdb::zeroVal<ValueType>();

    const openvdb::Vec3d wsPoint(x, y, z);
    const openvdb::Vec3d isPoint = handle.sampler->transform().worldToIndex(wsPoint);
    if (!FitsCoord(isPoint)) {
        // A valid handle's grid is of type GridT.
        return static_cast<const GridT&>(**handle.grid).background();
    }
    if constexpr (std::is_same_v<ValueType, int32_t>) {
        return SampleInt32(*handle.sampler, isPoint);
    } else {
        return handle.sampler->isSample(isPoint);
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
template float SampleWorld(const FloatGridHandle&, float, float, float);
template openvdb::Vec3s SampleWorld(const Vec3SGridHandle&, float, float, float);
template int32_t SampleWorld(const Int32GridHandle&, float, float, float);
template void detail::ReleaseGridHandleOf<openvdb::FloatGrid>(void*) noexcept;
template void detail::ReleaseGridHandleOf<openvdb::Vec3SGrid>(void*) noexcept;
template void detail::ReleaseGridHandleOf<openvdb::Int32Grid>(void*) noexcept;

} // namespace vdbshade
