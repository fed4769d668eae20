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

/// The largest extinctions found at some points, and the evaluations that
/// found them.
struct Found
{
    double camera = 0, shadow = 0;
    uint64_t evaluations = 0;
};

/// The voxels of @a map's marked boxes, and the stride of the points where
/// they are measured: every voxel centre, or every few voxels on a grid of
/// more than kMajorantPoints of them.
int measureStride(const Occupancy& map, std::vector<openvdb::CoordBBox>& boxes)
{
    double voxels = 0;
    map.forEachMarkedBox([&](const openvdb::CoordBBox& b) {
        boxes.push_back(b);
        voxels += double(b.volume());
    });
    return std::max(1, int(std::ceil(std::cbrt(voxels / kMajorantPoints))));
}

/// Calls @a visit(p) at cell centres of a lattice over @a region's box, as
/// fine as a voxel where one is known and the budget allows: where the
/// majorants of a frame without an empty-space map are measured.
template <typename Visit>
void forEachLatticePoint(const VolumeRegion& region, Visit&& visit)
{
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

/// The blocks (block coordinates) of a marked box of voxels.
openvdb::CoordBBox blocksOf(const openvdb::CoordBBox& voxels)
{
    return openvdb::CoordBBox(Occupancy::blockOf(voxels.min()), Occupancy::blockOf(voxels.max()));
}

/// The majorants of the blocks of @a boxes, from what was found in each box
/// (@a found, in the same order); the tiles take @a frame's.
std::shared_ptr<const BlockMajorants> blockMajorants(const std::vector<openvdb::CoordBBox>& boxes,
                                                     const std::vector<Found>& found, const Majorants& frame)
{
    using Tree = BlockMajorants::Tree;
    Tree ownCamera(0.0), ownShadow(0.0); // what each block holds itself
    for (std::size_t i = 0; i < boxes.size(); ++i) {
        const openvdb::CoordBBox blocks = blocksOf(boxes[i]);
        ownCamera.fill(blocks, found[i].camera, /*active=*/true);
        ownShadow.fill(blocks, found[i].shadow, /*active=*/true);
    }
    openvdb::tree::ValueAccessor<const Tree> cameraOf(ownCamera), shadowOf(ownShadow);
    Tree camera(0.0), shadow(0.0);
    for (const openvdb::CoordBBox& box : boxes) {
        const openvdb::CoordBBox blocks = blocksOf(box);
        if (blocks.volume() > 1) {
            camera.fill(blocks, frame.camera, /*active=*/true);
            shadow.fill(blocks, frame.shadow, /*active=*/true);
            continue;
        }
        const openvdb::Coord c = blocks.min();
        double mc = 0, ms = 0;
        for (int dx = -1; dx <= 1; ++dx)
            for (int dy = -1; dy <= 1; ++dy)
                for (int dz = -1; dz <= 1; ++dz) {
                    const openvdb::Coord n = c.offsetBy(dx, dy, dz);
                    mc = std::max(mc, cameraOf.getValue(n));
                    ms = std::max(ms, shadowOf.getValue(n));
                }
        camera.setValue(c, kMajorantMargin * mc);
        shadow.setValue(c, kMajorantMargin * ms);
    }
    return std::make_shared<const BlockMajorants>(std::move(camera), std::move(shadow));
}

} // namespace

Majorants measureMajorants(const VolumeMedium& medium, bool cameraRays)
{
    Majorants m;
    const VolumeRegion& region = medium.region();
    if (region.empty) return m;
    const auto measure = [&](const Vec3& p, Found& f) {
        if (cameraRays) {
            f.camera = std::max(f.camera, largestChannel(extinctionOf(medium.shade(p))));
            ++f.evaluations;
        }
        f.shadow = std::max(f.shadow, largestChannel(medium.shadowExtinction(p)));
        ++f.evaluations;
    };
    const auto add = [&m](const Found& f) {
        m.camera = std::max(m.camera, kMajorantMargin * f.camera);
        m.shadow = std::max(m.shadow, kMajorantMargin * f.shadow);
        m.evaluations += f.evaluations;
    };

    if (const Occupancy* map = region.occupancy.get()) {
        std::vector<openvdb::CoordBBox> boxes;
        const int stride = measureStride(*map, boxes);
        const openvdb::Mat4d indexToWorld = map->worldToIndex().inverse();
        std::vector<Found> found(boxes.size());
        tbb::parallel_for(std::size_t(0), boxes.size(), [&](std::size_t i) {
            const openvdb::CoordBBox& b = boxes[i];
            for (int x = b.min().x(); x <= b.max().x(); x += stride)
                for (int y = b.min().y(); y <= b.max().y(); y += stride)
                    for (int z = b.min().z(); z <= b.max().z(); z += stride)
                        measure(indexToWorld.transform(Vec3(x, y, z)), found[i]);
        });
        for (const Found& f : found) add(f);
        m.blocks = blockMajorants(boxes, found, m);
        return m;
    }
    tbb::enumerable_thread_specific<Found> found;
    forEachLatticePoint(region, [&](const Vec3& p) { measure(p, found.local()); });
    for (const Found& f : found) add(f);
    return m;
}

Vec3 trackTransmittance(const VolumeMedium& medium, const Majorants& majorants, const Vec3& p, const Vec3& dir,
                        double distance, PixelRandom& random, uint64_t& evaluations)
{
    const VolumeRegion& region = medium.region();
    const Ray ray{p, dir};
    Interval span{0.0, 0.0};
    if (!region.clip(ray, span)) return Vec3(1.0);
    span.t1 = std::min(span.t1, distance);
    if (!(span.t0 < span.t1)) return Vec3(1.0);
    Vec3 t(1.0);
    trackCollisions(majorants, region, ray, span, /*shadowRays=*/true, random, [&](double s, double rate) {
        ++evaluations;
        const Vec3 sigma = medium.shadowExtinction(ray.at(s));
        for (int c = 0; c < 3; ++c) t[c] *= 1.0 - sigma[c] / rate;
        if (std::max({std::abs(t.x()), std::abs(t.y()), std::abs(t.z())}) < kRouletteBelow) {
            if (random.uniform() >= 0.5) {
                t = Vec3(0.0);
                return false;
            }
            t *= 2.0;
        }
        return true;
    });
    return t;
}

} // namespace vdbshade::app
