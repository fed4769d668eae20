#include "transform_check.h"

#include <cmath>
#include <cstdio>

namespace vdbshade {

namespace {

std::string triple(const openvdb::Vec3d& v)
{
    char text[96];
    std::snprintf(text, sizeof text, "%.6g x %.6g x %.6g", v.x(), v.y(), v.z());
    return text;
}

std::string point(const openvdb::Vec3d& v)
{
    char text[96];
    std::snprintf(text, sizeof text, "(%.6g, %.6g, %.6g)", v.x(), v.y(), v.z());
    return text;
}

bool finite(const openvdb::Vec3d& v)
{
    return std::isfinite(v.x()) && std::isfinite(v.y()) && std::isfinite(v.z());
}

/// How far, in voxels, a corner may come back from the round trip through
/// world space: far more than rounding, far less than a voxel.
constexpr double kRoundTrip = 1e-3;

} // namespace

std::string TransformProblem(const openvdb::math::Transform& xform)
{
    const openvdb::Vec3d voxel = xform.voxelSize();
    // Written as a positive test, so that NaN fails it.
    for (int axis = 0; axis < 3; ++axis)
        if (!(std::isfinite(voxel[axis]) && voxel[axis] > kShortestVoxelEdge))
            return "voxel size " + triple(voxel) + " (each edge must be finite and longer than 1e-15)";
    for (int corner = 0; corner < 8; ++corner) {
        const openvdb::Vec3d index(corner & 1, (corner >> 1) & 1, (corner >> 2) & 1);
        const openvdb::Vec3d world = xform.indexToWorld(index);
        const openvdb::Vec3d back = finite(world) ? xform.worldToIndex(world) : openvdb::Vec3d(NAN);
        if (!(finite(back) && (back - index).length() < kRoundTrip))
            return "voxel size " + triple(voxel) + ", but its map and its inverse disagree: index " + point(index) +
                   " maps to world " + point(world) + " and back to " + point(back);
    }
    return {};
}

std::string CheckGridTransform(const std::string& file, const std::string& gridName,
                               const openvdb::math::Transform& xform)
{
    const std::string problem = TransformProblem(xform);
    if (problem.empty()) return {};
    return file + ": grid '" + gridName + "': " + kDegenerateTransform + ": " + problem;
}

} // namespace vdbshade
