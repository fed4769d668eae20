// Writes the big benchmark volume: a box of fractal noise, every voxel
// active, like a production simulation's dense smoke; or a dense cloud.
//
//   vdbshade_make_fog OUTPUT.vdb [VOXELS_PER_SIDE] [--cloud]     (default 320: 32.8 M voxels)
//
// One float grid "density", values from 0 to 1 (six octaves of value noise,
// thinned to 0 in wisps where the noise is low, so that the map of empty
// space has holes to find as in real smoke); voxels of 4 / N world units, the
// box centred on the origin, Blosc-compressed when OpenVDB has it. With
// --cloud: a sphere of radius about 1.2 whose surface the same noise pushes
// in and out by up to a third of it, density 1 inside, fading to 0 over the
// outer 0.1 world units; only the voxels inside it active.
#include <openvdb/openvdb.h>
#include <openvdb/tools/Prune.h>
#include <openvdb/tree/LeafManager.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

/// A hash of a lattice point to [0, 1).
double lattice(int x, int y, int z, uint32_t octave)
{
    uint32_t h = uint32_t(x) * 73856093u ^ uint32_t(y) * 19349663u ^ uint32_t(z) * 83492791u ^ octave * 2654435761u;
    h ^= h >> 13;
    h *= 0x5bd1e995u;
    h ^= h >> 15;
    return double(h & 0xffffff) / double(0x1000000);
}

double smooth(double t)
{
    return t * t * (3.0 - 2.0 * t);
}

/// Value noise at (x, y, z) in lattice cells, 0 to 1.
double noise(double x, double y, double z, uint32_t octave)
{
    const double fx = std::floor(x), fy = std::floor(y), fz = std::floor(z);
    const int ix = int(fx), iy = int(fy), iz = int(fz);
    const double tx = smooth(x - fx), ty = smooth(y - fy), tz = smooth(z - fz);
    double v = 0;
    for (int dx = 0; dx < 2; ++dx)
        for (int dy = 0; dy < 2; ++dy)
            for (int dz = 0; dz < 2; ++dz)
                v += (dx ? tx : 1 - tx) * (dy ? ty : 1 - ty) * (dz ? tz : 1 - tz) *
                     lattice(ix + dx, iy + dy, iz + dz, octave);
    return v;
}

/// Six octaves, the coarsest a quarter of the box across.
double fractal(double x, double y, double z, double side)
{
    double sum = 0, weight = 0, amplitude = 1, frequency = 4.0 / side;
    for (uint32_t octave = 0; octave < 6; ++octave) {
        sum += amplitude * noise(x * frequency, y * frequency, z * frequency, octave);
        weight += amplitude;
        amplitude *= 0.55;
        frequency *= 2.0;
    }
    return sum / weight;
}

} // namespace

int main(int argc, char** argv)
{
    const bool cloud = argc >= 3 && std::string(argv[argc - 1]) == "--cloud";
    if (cloud) --argc;
    if (argc < 2 || argc > 3) {
        std::fprintf(stderr, "usage: vdbshade_make_fog OUTPUT.vdb [VOXELS_PER_SIDE] [--cloud]\n");
        return 2;
    }
    const int side = argc == 3 ? std::atoi(argv[2]) : 320;
    if (side < 8 || side > 2000) {
        std::fprintf(stderr, "vdbshade_make_fog: voxels per side: expected 8 to 2000\n");
        return 2;
    }
    openvdb::initialize();
    openvdb::FloatGrid::Ptr grid = openvdb::FloatGrid::create(0.0f);
    grid->setName("density");
    grid->setGridClass(openvdb::GRID_FOG_VOLUME);
    grid->setTransform(openvdb::math::Transform::createLinearTransform(4.0 / side));
    grid->transform().postTranslate(openvdb::Vec3d(-2.0));
    const openvdb::CoordBBox box(openvdb::Coord(0), openvdb::Coord(side - 1));
    grid->denseFill(box, 1.0f, /*active=*/true);
    grid->tree().voxelizeActiveTiles();

    openvdb::tree::LeafManager<openvdb::FloatTree> leaves(grid->tree());
    const double voxel = 4.0 / side;
    leaves.foreach([side, cloud, voxel](openvdb::FloatTree::LeafNodeType& leaf, size_t) {
        for (auto v = leaf.beginValueOn(); v; ++v) {
            const openvdb::Coord c = v.getCoord();
            const double n = fractal(c.x(), c.y(), c.z(), side);
            if (!cloud) {
                // Wisps: below 0.42 the smoke thins to nothing.
                v.setValue(float(std::clamp((n - 0.42) / 0.33, 0.0, 1.0)));
                continue;
            }
            const openvdb::Vec3d p = (openvdb::Vec3d(c.x(), c.y(), c.z()) + 0.5) * voxel - 2.0;
            const double surface = 1.2 * (0.67 + 0.66 * (n - 0.25) / 0.5);
            const float density = float(std::clamp((surface - p.length()) / 0.1, 0.0, 1.0));
            v.setValue(density);
            if (density == 0.0f) v.setValueOff();
        }
    });
    if (cloud) {
        openvdb::tools::pruneInactive(grid->tree());
        grid->insertMeta("vdbshade_cloud", openvdb::StringMetadata("noise-displaced sphere"));
    }

    grid->insertMeta("vdbshade_fog", openvdb::StringMetadata("fractal noise box, " + std::to_string(side) + "^3"));
    openvdb::io::File file(argv[1]);
    file.setCompression(openvdb::io::COMPRESS_ACTIVE_MASK | openvdb::io::COMPRESS_BLOSC);
    file.write({grid});
    std::printf("%s: %llu active voxels, %.1f MB in memory\n", argv[1],
                static_cast<unsigned long long>(grid->activeVoxelCount()), double(grid->memUsage()) / 1048576.0);
    return 0;
}
