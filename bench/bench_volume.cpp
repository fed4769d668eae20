/*
 * Builds a level-set sphere, turns it into fog and multiplies it by noise, then derives a velocity
 * and a material grid from the finished density. Both take over the density's active voxels, so
 * their loops look up density at the coordinates they visit. The order is binding: the noise has
 * to be in before the other two grids read the density.
 */
#include "bench_volume.h"

#include <openvdb/io/File.h>
#include <openvdb/tools/LevelSetSphere.h>
#include <openvdb/tools/LevelSetUtil.h>

#include <algorithm>
#include <cmath>

namespace vdbshade::bench {
namespace {

constexpr float kVoxelSize = 1.0f / 64.0f;
constexpr float kHalfWidth = 3.0f; // narrow band of the sphere, in voxels

// Smooth noise in [0.1, 1], a few crossed waves of world position.
float Noise(const openvdb::Vec3d& p)
{
    // The amplitudes 0.2, 0.15 and 0.1 add up to 0.45, so the sum stays within 0.1 to 1 and the
    // clamp catches just rounding.
    const double n = 0.55 + 0.2 * std::sin(7.0 * p.x() + 1.3) * std::sin(5.0 * p.y() + 0.7) +
                     0.15 * std::sin(11.0 * p.z() + 2.0 * p.y()) +
                     0.1 * std::sin(23.0 * p.x() - 17.0 * p.z());
    return float(std::clamp(n, 0.1, 1.0));
}

} // namespace

void WriteBenchVolume(const std::string& path, double radiusVoxels)
{
    openvdb::initialize();
    const float radius = float(radiusVoxels) * kVoxelSize;
    const openvdb::Vec3f centre(0.3f, 1.1f, -0.45f);

    openvdb::FloatGrid::Ptr density =
        openvdb::tools::createLevelSetSphere<openvdb::FloatGrid>(radius, centre, kVoxelSize, kHalfWidth);
    openvdb::tools::sdfToFogVolume(*density);
    // Interior tiles become leaves: the density varies everywhere inside.
    density->tree().voxelizeActiveTiles();
    const openvdb::math::Transform& xform = density->transform();
    for (auto leaf = density->tree().beginLeaf(); leaf; ++leaf) {
        for (auto v = leaf->beginValueOn(); v; ++v) {
            v.setValue(v.getValue() * Noise(xform.indexToWorld(v.getCoord())));
        }
    }
    density->setName(kDensityGrid);
    density->setGridClass(openvdb::GRID_FOG_VOLUME);

    auto velocity = openvdb::Vec3SGrid::create(openvdb::Vec3s(0.0f));
    auto material = openvdb::Int32Grid::create(0);
    // Newly active voxels hold the background value until the loops below write them. Visiting
    // leaves is enough, as the density has no active tiles left.
    velocity->tree().topologyUnion(density->tree());
    material->tree().topologyUnion(density->tree());
    auto densityAcc = density->getConstAccessor();
    for (auto leaf = velocity->tree().beginLeaf(); leaf; ++leaf) {
        for (auto v = leaf->beginValueOn(); v; ++v) {
            // Measured from the ball's centre, so that (-z, x) is at right angles to the offset
            // and the flow circles a vertical axis there.
            const openvdb::Vec3d p = xform.indexToWorld(v.getCoord()) - openvdb::Vec3d(centre);
            const float d = densityAcc.getValue(v.getCoord());
            v.setValue(openvdb::Vec3s(float(-p.z()), 0.3f + 0.5f * d, float(p.x())));
        }
    }
    for (auto leaf = material->tree().beginLeaf(); leaf; ++leaf) {
        for (auto v = leaf->beginValueOn(); v; ++v) {
            // Rounds to the nearest thousandth: 0.4567 gives 457.
            v.setValue(int32_t(std::lround(1000.0f * densityAcc.getValue(v.getCoord()))));
        }
    }
    // Each grid gets its own copy, so changing one transform later leaves the others alone.
    for (openvdb::GridBase::Ptr grid : {openvdb::GridBase::Ptr(velocity), openvdb::GridBase::Ptr(material)})
        grid->setTransform(density->transform().copy());
    velocity->setName(kVelocityGrid);
    material->setName(kMaterialGrid);

    openvdb::io::File(path).write({density, velocity, material});
}

} // namespace vdbshade::bench
