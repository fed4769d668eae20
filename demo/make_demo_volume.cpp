// Writes the volumes of vdbshade's built-in default scene: a short sequence
// of a fire whose smoke rises and curls, one file per frame
// (fire.0001.vdb, ...), each with the grids
//   density      float  smoke density, 0 to about 1
//   temperature  float  kelvin: a few thousand in the flames, 0 in cool smoke
//   vel          vec3s  world units per second
//   flags        int32  1 smoke, 2 burning
//
//   vdbshade_make_demo_volume OUTPUT_DIR FIRST_FRAME LAST_FRAME [--scale S] [--density-only]
//
// --scale S samples the same fire S times finer on each axis (voxels of
// 0.05 / S world units, about S^3 times the voxels: 156 K at 1, 3.8 M at
// 2.9), for benchmarks that want a big volume; --density-only writes the
// density grid alone.
#include <openvdb/openvdb.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace {

constexpr double kVoxelSize = 0.05;     // world units, at scale 1
constexpr int kHalfWidth = 32;          // voxels either side of the axis, x and z, at scale 1
constexpr int kHeight = 100;            // voxels, y from 0 up, at scale 1
constexpr double kSecondsPerFrame = 1.0 / 24.0;
constexpr double kRiseSpeed = 1.2;      // world units per second
constexpr double kHottest = 2800.0;     // kelvin, at the heart of the flames

/// A hash of a lattice point to [0, 1).
double lattice(int x, int y, int z)
{
    uint32_t h = uint32_t(x) * 73856093u ^ uint32_t(y) * 19349663u ^ uint32_t(z) * 83492791u;
    h ^= h >> 13;
    h *= 0x5bd1e995u;
    h ^= h >> 15;
    return double(h & 0xffffffu) / double(0x1000000);
}

/// Smooth value noise in [0, 1).
double valueNoise(double x, double y, double z)
{
    const int ix = int(std::floor(x)), iy = int(std::floor(y)), iz = int(std::floor(z));
    auto fade = [](double t) { return t * t * (3.0 - 2.0 * t); };
    const double fx = fade(x - ix), fy = fade(y - iy), fz = fade(z - iz);
    auto lerp = [](double a, double b, double t) { return a + (b - a) * t; };
    double plane[2];
    for (int dz = 0; dz < 2; ++dz) {
        const double a = lerp(lattice(ix, iy, iz + dz), lattice(ix + 1, iy, iz + dz), fx);
        const double b = lerp(lattice(ix, iy + 1, iz + dz), lattice(ix + 1, iy + 1, iz + dz), fx);
        plane[dz] = lerp(a, b, fy);
    }
    return lerp(plane[0], plane[1], fz);
}

/// Four octaves of value noise, in [0, 1).
double fbm(double x, double y, double z)
{
    double sum = 0.0, amplitude = 0.5, norm = 0.0;
    for (int octave = 0; octave < 4; ++octave) {
        sum += amplitude * valueNoise(x, y, z);
        norm += amplitude;
        x *= 2.03;
        y *= 2.03;
        z *= 2.03;
        amplitude *= 0.5;
    }
    return sum / norm;
}

double smoothstep(double edge0, double edge1, double x)
{
    const double t = std::clamp((x - edge0) / (edge1 - edge0), 0.0, 1.0);
    return t * t * (3.0 - 2.0 * t);
}

struct Options
{
    double scale = 1.0;       ///< voxels per axis, relative to the default scene's
    bool densityOnly = false; ///< write the density grid alone
};

void writeFrame(const std::filesystem::path& dir, int frame, const Options& options)
{
    using namespace openvdb;
    const double time = (frame - 1) * kSecondsPerFrame;
    const double voxelSize = kVoxelSize / options.scale;
    const int halfWidth = int(std::lround(kHalfWidth * options.scale));
    const int height = int(std::lround(kHeight * options.scale));
    const math::Transform::Ptr xform = math::Transform::createLinearTransform(voxelSize);

    FloatGrid::Ptr density = FloatGrid::create(0.0f);
    FloatGrid::Ptr temperature = FloatGrid::create(0.0f);
    Vec3SGrid::Ptr vel = Vec3SGrid::create(Vec3s(0.0f));
    Int32Grid::Ptr flags = Int32Grid::create(0);
    auto d = density->getAccessor();
    auto t = temperature->getAccessor();
    auto v = vel->getAccessor();
    auto f = flags->getAccessor();

    for (int i = -halfWidth; i <= halfWidth; ++i)
        for (int j = 0; j < height; ++j)
            for (int k = -halfWidth; k <= halfWidth; ++k) {
                const double x = i * voxelSize, y = j * voxelSize, z = k * voxelSize;
                const double h = y / (kHeight * kVoxelSize); // 0 at the base, 1 at the top
                // The plume widens as it rises and sways a little.
                const double cx = 0.25 * std::sin(2.2 * y + 3.0 * time);
                const double cz = 0.15 * std::cos(1.7 * y + 2.0 * time);
                const double radius = 0.55 + 1.0 * h;
                const double r = std::hypot(x - cx, z - cz) / radius;
                // Noise carried up with the smoke.
                const double ny = y - kRiseSpeed * time;
                const double n = fbm(2.0 * x + 11.0, 2.0 * ny, 2.0 * z + 5.0);
                const double shape = 1.0 - r + 0.9 * (n - 0.45);
                const double fade = smoothstep(0.0, 0.06, h) * (1.0 - smoothstep(0.7, 1.0, h));
                const double rho = fade * smoothstep(0.0, 0.35, shape);
                if (rho < 1e-3) continue;

                // Hot in the core near the base, cooling as the smoke rises.
                const double heat = std::exp(-h / 0.38) * smoothstep(0.05, 0.5, shape) * (0.4 + 1.2 * n);
                const double kelvin = std::min(kHottest * heat, 6000.0);
                const Coord ijk(i, j, k);
                // Flames are thinner than the smoke they make.
                d.setValue(ijk, float(rho * (1.0 - 0.75 * std::min(heat, 1.0))));
                if (kelvin > 500.0) t.setValue(ijk, float(kelvin));
                v.setValue(ijk, Vec3s(float(-0.8 * (z - cz)), float(kRiseSpeed * (1.0 + n)),
                                      float(0.8 * (x - cx))));
                f.setValue(ijk, kelvin > 1500.0 ? 2 : 1);
            }

    GridPtrVec grids;
    const std::pair<GridBase::Ptr, const char*> named[] = {
        {density, "density"}, {temperature, "temperature"}, {vel, "vel"}, {flags, "flags"}};
    for (const auto& [grid, name] : named) {
        grid->setTransform(xform);
        grid->setName(name);
        if (!options.densityOnly || grid == density) grids.push_back(grid);
    }
    density->setGridClass(GRID_FOG_VOLUME);
    temperature->setGridClass(GRID_FOG_VOLUME);

    char fileName[64];
    std::snprintf(fileName, sizeof fileName, "fire.%04d.vdb", frame);
    io::File file((dir / fileName).string());
    MetaMap meta;
    meta.insertMeta("creator", StringMetadata("vdbshade_make_demo_volume"));
    file.write(grids, meta);
    file.close();
}

} // namespace

int main(int argc, char** argv)
{
    Options options;
    std::vector<const char*> positional;
    bool good = true;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--scale" && i + 1 < argc) {
            char* end = nullptr;
            options.scale = std::strtod(argv[++i], &end);
            good = good && *end == '\0' && options.scale >= 0.1 && options.scale <= 16.0;
        } else if (arg == "--density-only") {
            options.densityOnly = true;
        } else {
            positional.push_back(argv[i]);
        }
    }
    if (!good || positional.size() != 3) {
        std::fprintf(stderr, "usage: %s OUTPUT_DIR FIRST_FRAME LAST_FRAME [--scale S (0.1 to 16)] [--density-only]\n",
                     argv[0]);
        return 2;
    }
    try {
        openvdb::initialize();
        const std::filesystem::path dir = positional[0];
        std::filesystem::create_directories(dir);
        for (int frame = std::atoi(positional[1]); frame <= std::atoi(positional[2]); ++frame)
            writeFrame(dir, frame, options);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s: %s\n", argv[0], e.what());
        return 1;
    }
    return 0;
}
