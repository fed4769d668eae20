#include "majorants.h"

#include <tbb/enumerable_thread_specific.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <cmath>
#include <vector>

namespace vdbshade::app {

namespace {

/// Points at which the majorants are measured, at most: a frame's grid of
/// more voxels is measured every few voxels.
constexpr double kMajorantPoints = 4e6;
/// The majorant over the largest extinction measured: room for what lies
/// between the points (a trilinear blend stays within its corners, but a
/// shader need not be linear in the density).
constexpr double kMajorantMargin = 1.1;
double largest(const Vec3& v)
{
    return std::max({v.x(), v.y(), v.z()});
}

/// Calls @a visit(p) at the points where the majorants are measured.
template <typename Visit>
void forEachMajorantPoint(const VolumeRegion& region, Visit&& visit)
{
    if (const Occupancy* map = region.occupancy.get()) {
        std::vector<openvdb::CoordBBox> boxes;
        double voxels = 0;
        map->forEachMarkedBox([&](const openvdb::CoordBBox& b) {
            boxes.push_back(b);
            voxels += double(b.volume());
        });
        const int stride = std::max(1, int(std::ceil(std::cbrt(voxels / kMajorantPoints))));
        const openvdb::Mat4d indexToWorld = map->worldToIndex().inverse();
        tbb::parallel_for(std::size_t(0), boxes.size(), [&](std::size_t i) {
            const openvdb::CoordBBox& b = boxes[i];
            for (int x = b.min().x(); x <= b.max().x(); x += stride)
                for (int y = b.min().y(); y <= b.max().y(); y += stride)
                    for (int z = b.min().z(); z <= b.max().z(); z += stride)
                        visit(indexToWorld.transform(Vec3(x, y, z)));
        });
        return;
    }
    // Without a map, cell centres of a lattice over the box, as fine as a
    // voxel where one is known and the budget allows.
    const Vec3 size = region.bounds.extents();
    const double volume = size.x() * size.y() * size.z();
    double cell = std::cbrt(volume / kMajorantPoints);
    if (region.voxelSize > cell) cell = region.voxelSize;
    if (!(cell > 0.0)) return;
    int n[3];
    for (int a = 0; a < 3; ++a) n[a] = std::clamp(int(std::ceil(size[a] / cell)), 1, 1 << 12);
    tbb::parallel_for(0, n[0], [&](int i) {
        for (int j = 0; j < n[1]; ++j)
            for (int k = 0; k < n[2]; ++k)
                visit(region.bounds.min() +
                      Vec3((i + 0.5) * size.x() / n[0], (j + 0.5) * size.y() / n[1], (k + 0.5) * size.z() / n[2]));
    });
}

} // namespace

Majorants measureMajorants(const VolumeMedium& medium)
{
    Majorants m;
    const VolumeRegion& region = medium.region();
    if (region.empty) return m;
    struct Found
    {
        double camera = 0, shadow = 0;
        uint64_t evaluations = 0;
    };
    tbb::enumerable_thread_specific<Found> found;
    forEachMajorantPoint(region, [&](const Vec3& p) {
        Found& f = found.local();
        f.camera = std::max(f.camera, largest(extinctionOf(medium.shade(p))));
        f.shadow = std::max(f.shadow, largest(medium.shadowExtinction(p)));
        f.evaluations += 2;
    });
    for (const Found& f : found) {
        m.camera = std::max(m.camera, kMajorantMargin * f.camera);
        m.shadow = std::max(m.shadow, kMajorantMargin * f.shadow);
        m.evaluations += f.evaluations;
    }
    return m;
}

} // namespace vdbshade::app
