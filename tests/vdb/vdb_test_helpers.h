// Helpers shared by the grid handle tests.
#pragma once

#include "grid_handle.h"

#include <openvdb/io/File.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace vdbshade::test {

/// A handle held as a reader node holds it: its address in a one-pointer slot,
/// released at the end of the scope.
template <typename GridT>
class LoadedHandle
{
public:
    LoadedHandle(const std::string& path, const std::string& gridName, std::string prior = "")
        : error(std::move(prior))
    {
        auto* handle = new GridHandle<GridT>();
        mSlot = handle;
        LoadGrid(*handle, path, gridName, error);
    }
    ~LoadedHandle() { ReleaseGridHandle(&mSlot); }
    LoadedHandle(const LoadedHandle&) = delete;
    LoadedHandle& operator=(const LoadedHandle&) = delete;

    const GridHandle<GridT>& operator*() const { return *static_cast<GridHandle<GridT>*>(mSlot); }
    const GridHandle<GridT>* operator->() const { return &**this; }
    typename GridT::ValueType sample(const openvdb::Vec3s& p) const
    {
        return SampleWorld(**this, p.x(), p.y(), p.z());
    }

    std::string error; ///< what LoadGrid appended, after the prior text

private:
    void* mSlot = nullptr;
};

/// The grid as OpenVDB reads it, independently of the handle; null when it
/// has another type.
template <typename GridT>
typename GridT::Ptr ReadWithOpenVdb(const std::string& path, const std::string& gridName)
{
    openvdb::initialize();
    openvdb::io::File file(path);
    file.open(false);
    auto grid = openvdb::gridPtrCast<GridT>(file.readGrid(gridName));
    file.close();
    return grid;
}

/// OpenVDB's tree sampler, the reference for SampleWorld.
template <typename GridT>
using ReferenceSampler =
    openvdb::tools::GridSampler<typename GridT::TreeType, openvdb::tools::BoxSampler>;

/// @brief Random world points around the index box [@a lo, @a hi] of @a grid.
///
/// The points lie on a lattice of 1/1024 world units, so each coordinate is a
/// float exactly and no double is rounded to float on the way. GCC 12.2 at -O2
/// has been seen to drop such a rounding (an openvdb::Vec3s built from a Vec3d
/// and widened again came back as the original double), which handed the
/// reference sampler another point than the handle.
inline std::vector<openvdb::Vec3s> RandomWorldPoints(const openvdb::GridBase& grid,
                                                     const openvdb::Vec3d& lo,
                                                     const openvdb::Vec3d& hi, int count)
{
    constexpr double kSteps = 1024.0; // lattice steps per world unit
    openvdb::Vec3d wsMin(std::numeric_limits<double>::max());
    openvdb::Vec3d wsMax(std::numeric_limits<double>::lowest());
    for (int corner = 0; corner < 8; ++corner) {
        const openvdb::Vec3d ws = grid.indexToWorld(openvdb::Vec3d(corner & 1 ? hi.x() : lo.x(),
                                                                   corner & 2 ? hi.y() : lo.y(),
                                                                   corner & 4 ? hi.z() : lo.z()));
        wsMin = openvdb::math::minComponent(wsMin, ws);
        wsMax = openvdb::math::maxComponent(wsMax, ws);
    }
    std::mt19937 random(20240611);
    std::vector<std::uniform_int_distribution<int32_t>> steps;
    for (int axis = 0; axis < 3; ++axis) {
        steps.emplace_back(int32_t(std::floor(wsMin[axis] * kSteps)),
                           int32_t(std::ceil(wsMax[axis] * kSteps)));
    }
    std::vector<openvdb::Vec3s> points;
    for (int n = 0; n < count; ++n) {
        openvdb::Vec3s p;
        for (int axis = 0; axis < 3; ++axis)
            p[axis] = static_cast<float>(steps[axis](random)) / static_cast<float>(kSteps);
        points.push_back(p);
    }
    return points;
}

} // namespace vdbshade::test
