// Sampling a grid at shading points: the reader node through the host, the
// grid handle alone, OpenVDB's tree sampler (what the reader did before),
// a value accessor made per sample, and a dense array (the memory limit),
// for the three value types, on three sets of points, on one and two
// threads. Before anything is timed, every variant must give OpenVDB's
// BoxSampler value bit for bit at every point.

#include "bench_report.h"
#include "bench_volume.h"
#include "grid_handle.h"
#include "host.h"

#include <openvdb/tools/Interpolation.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <limits>
#include <memory>
#include <random>
#include <sstream>
#include <vector>

namespace vdbshade::bench {
namespace {

using openvdb::Coord;
using openvdb::Vec3d;

struct Point
{
    float x, y, z;
};

Vec3d ToVec3d(const Point& p)
{
    return Vec3d(double(p.x), double(p.y), double(p.z));
}

/// The three sets of points; each benchmark iteration samples one set whole.
struct PointSets
{
    std::vector<Point> random;   ///< uniform over the volume's bounding box
    std::vector<Point> ray;      ///< along camera rays, one voxel apart, ray after ray
    std::vector<Point> cache;    ///< a few hundred points inside a few leaves
};

const char* const kPatterns[] = {"ray", "random", "cache"};

const std::vector<Point>& PointsOf(const PointSets& sets, const std::string& pattern)
{
    if (pattern == "ray") return sets.ray;
    if (pattern == "random") return sets.random;
    return sets.cache;
}

/// World-space box of the active voxels, one voxel wider on every side.
void WorldBounds(const openvdb::GridBase& grid, Vec3d& lo, Vec3d& hi)
{
    openvdb::CoordBBox box = grid.evalActiveVoxelBoundingBox();
    box.expand(1);
    lo = Vec3d(std::numeric_limits<double>::max());
    hi = Vec3d(std::numeric_limits<double>::lowest());
    for (int corner = 0; corner < 8; ++corner) {
        const Vec3d ws = grid.indexToWorld(Vec3d(corner & 1 ? box.max().x() : box.min().x(),
                                                 corner & 2 ? box.max().y() : box.min().y(),
                                                 corner & 4 ? box.max().z() : box.min().z()));
        lo = openvdb::math::minComponent(lo, ws);
        hi = openvdb::math::maxComponent(hi, ws);
    }
}

PointSets MakePoints(const openvdb::GridBase& grid, bool smoke)
{
    Vec3d lo, hi;
    WorldBounds(grid, lo, hi);
    const double voxel = grid.voxelSize().x();
    PointSets sets;
    std::mt19937 random(20261215);

    std::uniform_real_distribution<double> unit(0.0, 1.0);
    const int randomCount = smoke ? 4096 : 1 << 18;
    for (int n = 0; n < randomCount; ++n) {
        sets.random.push_back({float(lo.x() + unit(random) * (hi.x() - lo.x())),
                               float(lo.y() + unit(random) * (hi.y() - lo.y())),
                               float(lo.z() + unit(random) * (hi.z() - lo.z()))});
    }

    // A pinhole camera three radii away, looking at the centre; each ray is
    // marched from where it enters the box to where it leaves, from a
    // jittered start, as a volume renderer marches it.
    const Vec3d centre = (lo + hi) * 0.5;
    const double radius = (hi - lo).length() * 0.5;
    const Vec3d eye = centre + Vec3d(0.35, 0.45, 1.0).unitSafe() * (3.0 * radius);
    const Vec3d forward = (centre - eye).unitSafe();
    const Vec3d right = forward.cross(Vec3d(0, 1, 0)).unitSafe();
    const Vec3d up = right.cross(forward);
    const int pixels = smoke ? 8 : 64;
    const double halfExtent = radius / (3.0 * radius) * 1.1; // just frames the box
    for (int py = 0; py < pixels; ++py) {
        for (int px = 0; px < pixels; ++px) {
            const double sx = ((px + 0.5) / pixels * 2.0 - 1.0) * halfExtent;
            const double sy = ((py + 0.5) / pixels * 2.0 - 1.0) * halfExtent;
            const Vec3d dir = (forward + right * sx + up * sy).unitSafe();
            double t0 = 0.0, t1 = std::numeric_limits<double>::max();
            for (int a = 0; a < 3; ++a) {
                const double inv = 1.0 / dir[a];
                double near = (lo[a] - eye[a]) * inv, far = (hi[a] - eye[a]) * inv;
                if (near > far) std::swap(near, far);
                t0 = std::max(t0, near);
                t1 = std::min(t1, far);
            }
            for (double t = t0 + unit(random) * voxel; t < t1; t += voxel) {
                const Vec3d p = eye + dir * t;
                sets.ray.push_back({float(p.x()), float(p.y()), float(p.z())});
            }
        }
    }

    // Inside a box of 6 voxels around the centre: always in cache.
    for (int n = 0; n < 512; ++n) {
        const Vec3d p = centre + Vec3d(unit(random) - 0.5, unit(random) - 0.5, unit(random) - 0.5) * (6.0 * voxel);
        sets.cache.push_back({float(p.x()), float(p.y()), float(p.z())});
    }
    return sets;
}

/// The grid copied into a dense array over its active box (one voxel
/// wider): the least memory traffic a sample can cost. Points whose eight
/// voxels are not all in the array read the background for the others.
template <typename GridT>
class DenseGrid
{
public:
    using ValueType = typename GridT::ValueType;

    explicit DenseGrid(const GridT& grid) : mBackground(grid.background())
    {
        mBox = grid.evalActiveVoxelBoundingBox();
        mBox.expand(1);
        mDim = mBox.dim();
        mValues.resize(std::size_t(mDim.x()) * mDim.y() * mDim.z());
        auto acc = grid.getConstAccessor();
        std::size_t n = 0;
        for (int i = mBox.min().x(); i <= mBox.max().x(); ++i)
            for (int j = mBox.min().y(); j <= mBox.max().y(); ++j)
                for (int k = mBox.min().z(); k <= mBox.max().z(); ++k) mValues[n++] = acc.getValue(Coord(i, j, k));
        mToIndex = detail::MakeIndexMapping(grid.transform());
    }

    ValueType sample(const Point& p) const
    {
        const Vec3d is = mToIndex.worldToIndex(ToVec3d(p));
        if (!detail::FitsCoord(is)) return mBackground;
        const Coord ijk = Coord::floor(is);
        const Vec3d uvw(is.x() - ijk.x(), is.y() - ijk.y(), is.z() - ijk.z());
        ValueType data[2][2][2];
        const Coord rel = ijk - mBox.min();
        if (rel.x() >= 0 && rel.y() >= 0 && rel.z() >= 0 && rel.x() + 1 < mDim.x() &&
            rel.y() + 1 < mDim.y() && rel.z() + 1 < mDim.z()) {
            const std::size_t sy = std::size_t(mDim.z()), sx = sy * std::size_t(mDim.y());
            const ValueType* v = mValues.data() + std::size_t(rel.x()) * sx + std::size_t(rel.y()) * sy + rel.z();
            data[0][0][0] = v[0];
            data[0][0][1] = v[1];
            data[0][1][0] = v[sy];
            data[0][1][1] = v[sy + 1];
            data[1][0][0] = v[sx];
            data[1][0][1] = v[sx + 1];
            data[1][1][0] = v[sx + sy];
            data[1][1][1] = v[sx + sy + 1];
        } else {
            for (int i = 0; i < 2; ++i)
                for (int j = 0; j < 2; ++j)
                    for (int k = 0; k < 2; ++k) data[i][j][k] = at(ijk.offsetBy(i, j, k));
        }
        if constexpr (std::is_same_v<ValueType, int32_t>) {
            const int32_t x0 = detail::BlendInt32(detail::BlendInt32(data[0][0][0], data[0][0][1], uvw.z()),
                                                  detail::BlendInt32(data[0][1][0], data[0][1][1], uvw.z()), uvw.y());
            const int32_t x1 = detail::BlendInt32(detail::BlendInt32(data[1][0][0], data[1][0][1], uvw.z()),
                                                  detail::BlendInt32(data[1][1][0], data[1][1][1], uvw.z()), uvw.y());
            return detail::BlendInt32(x0, x1, uvw.x());
        } else {
            return openvdb::tools::BoxSampler::trilinearInterpolation(data, uvw);
        }
    }

private:
    ValueType at(const Coord& c) const
    {
        if (!mBox.isInside(c)) return mBackground;
        const Coord rel = c - mBox.min();
        return mValues[(std::size_t(rel.x()) * mDim.y() + rel.y()) * mDim.z() + rel.z()];
    }

    openvdb::CoordBBox mBox;
    Coord mDim;
    std::vector<ValueType> mValues;
    ValueType mBackground;
    detail::IndexMapping mToIndex;
};

/// Everything one value type's benchmarks read; built once, read by all
/// threads.
template <typename GridT>
struct TypeCase
{
    using ValueType = typename GridT::ValueType;
    using TreeType = typename GridT::TreeType;

    std::string typeName;
    Node* reader = nullptr;
    // Every variant but the dense array samples the one grid that the reader
    // node loaded, so that all read the same memory: the reader's handle,
    // and its grid.
    const GridHandle<GridT>* readerHandle = nullptr;
    typename GridT::Ptr grid;
    std::unique_ptr<openvdb::tools::GridSampler<TreeType, openvdb::tools::BoxSampler>> treeSampler;
    std::unique_ptr<DenseGrid<GridT>> dense;

    const GridHandle<GridT>& handle() const { return *readerHandle; }

    ValueType reference(const Point& p) const { return treeSampler->wsSample(ToVec3d(p)); }
    ValueType accessor(const Point& p) const
    {
        // Made on the stack for the one sample and not registered with the
        // tree: what a stateless caller can do with OpenVDB's accessor.
        openvdb::tree::ValueAccessor<const TreeType, false> acc(grid->constTree());
        return openvdb::tools::BoxSampler::sample(acc, grid->transform().worldToIndex(ToVec3d(p)));
    }
};

std::unique_ptr<host::Universe> gUniverse;
Node* gVolumeShader = nullptr; // Density linked to the float reader
PointSets gPoints;
TypeCase<openvdb::FloatGrid> gFloat;
TypeCase<openvdb::Vec3SGrid> gVec3s;
TypeCase<openvdb::Int32Grid> gInt32;

float ResultOf(const ShaderGlobals& sg, float)
{
    return sg.result.flt;
}
openvdb::Vec3s ResultOf(const ShaderGlobals& sg, const openvdb::Vec3s&)
{
    return openvdb::Vec3s(sg.result.vec.x, sg.result.vec.y, sg.result.vec.z);
}
int32_t ResultOf(const ShaderGlobals& sg, int32_t)
{
    return sg.result.i;
}

template <typename T>
std::string Describe(const T& value)
{
    std::ostringstream s;
    s.precision(9);
    s << value;
    return s.str();
}

/// The reader node of @a tc's type, to be initialised by the next update.
template <typename GridT>
void CreateReader(TypeCase<GridT>& tc, const char* typeName, const char* gridName, const std::string& directory,
                  const std::string& stem)
{
    static const char* const kReaderTypes[] = {"VDBGridReaderScalar_ai", "VDBGridReaderVec3_ai",
                                               "VDBGridReaderInt_ai"};
    const int which = std::is_same_v<GridT, openvdb::FloatGrid> ? 0 : std::is_same_v<GridT, openvdb::Vec3SGrid> ? 1 : 2;
    tc.typeName = typeName;
    tc.reader = gUniverse->createNode(kReaderTypes[which], std::string("reader_") + typeName);
    gUniverse->setString(tc.reader, "FilePath", directory);
    gUniverse->setString(tc.reader, "FileName", stem);
    gUniverse->setString(tc.reader, "GridName", gridName);
}

/// Takes the handle that the initialised reader holds in its local data, and
/// builds the other variants on its grid.
template <typename GridT>
void AdoptReaderGrid(TypeCase<GridT>& tc)
{
    const void* const* slot = static_cast<const void* const*>(AiNodeGetLocalData(tc.reader));
    Require(slot && *slot, "the " + tc.typeName + " reader has a grid handle");
    tc.readerHandle = static_cast<const GridHandle<GridT>*>(*slot);
    Require(tc.readerHandle->valid, "the " + tc.typeName + " reader loaded its grid");
    tc.grid = openvdb::gridPtrCast<GridT>(*tc.readerHandle->grid);
    tc.treeSampler = std::make_unique<openvdb::tools::GridSampler<typename GridT::TreeType,
                                                                  openvdb::tools::BoxSampler>>(*tc.grid);
    tc.dense = std::make_unique<DenseGrid<GridT>>(*tc.grid);
}

/// Every variant against OpenVDB's BoxSampler on the tree, at every point of
/// every set, bit for bit.
template <typename GridT>
void CheckBitIdentity(const TypeCase<GridT>& tc)
{
    using ValueType = typename GridT::ValueType;
    ShaderGlobals sg = host::makeShaderGlobals(Vector{0, 0, 0});
    for (const char* pattern : kPatterns) {
        for (const Point& p : PointsOf(gPoints, pattern)) {
            const ValueType expected = tc.reference(p);
            sg.position = Vector{p.x, p.y, p.z};
            gUniverse->evaluate(tc.reader, sg);
            const std::pair<const char*, ValueType> got[] = {
                {"reader Evaluate", ResultOf(sg, expected)},
                {"SampleWorld", SampleWorld(tc.handle(), p.x, p.y, p.z)},
                {"stack accessor", tc.accessor(p)},
                {"dense", tc.dense->sample(p)},
            };
            const auto where = [&] {
                return std::string(" on the ") + tc.typeName + " grid differs from OpenVDB's BoxSampler at " + pattern +
                       " point (" + Describe(p.x) + ", " + Describe(p.y) + ", " + Describe(p.z) + "): ";
            };
            for (const auto& [variant, value] : got) {
                if (std::memcmp(&value, &expected, sizeof value) != 0)
                    Require(false, variant + where() + Describe(value) + " vs " + Describe(expected));
            }
            if constexpr (std::is_same_v<ValueType, float>) {
                // Attenuation = (colour 1 x density) x multiplier 1 = density.
                ShaderGlobals shaded = host::makeShaderGlobals(sg.position);
                gUniverse->evaluate(gVolumeShader, shaded);
                const float density = shaded.volumeAttenuation.r;
                if (std::memcmp(&density, &expected, sizeof expected) != 0)
                    Require(false, "the volume shader's density" + where() + Describe(density) + " vs " +
                                       Describe(expected));
            }
        }
    }
}

/// Samples the set once per iteration, each thread from its own start.
template <typename SampleFn>
void SampleLoop(benchmark::State& state, const std::vector<Point>& points, SampleFn sample)
{
    const std::size_t n = points.size();
    const std::size_t start = n * std::size_t(state.thread_index()) / std::size_t(state.threads());
    for (auto _ : state) {
        for (std::size_t i = 0, at = start; i < n; ++i, ++at) {
            if (at == n) at = 0;
            benchmark::DoNotOptimize(sample(points[at]));
        }
    }
}

template <typename GridT>
void RegisterType(const TypeCase<GridT>& tc)
{
    for (const char* pattern : kPatterns) {
        const std::vector<Point>& points = PointsOf(gPoints, pattern);
        const std::string base = "sample/" + tc.typeName + "/" + pattern + "/";
        const int64_t n = int64_t(points.size());
        const auto both = [](benchmark::internal::Benchmark* b) { b->Threads(1)->Threads(2); };

        both(RegisterItems(base + "host", n, [&tc, &points](benchmark::State& state) {
            ShaderGlobals sg = host::makeShaderGlobals(Vector{0, 0, 0});
            const auto kind = typename GridT::ValueType();
            SampleLoop(state, points, [&](const Point& p) {
                sg.position = Vector{p.x, p.y, p.z};
                gUniverse->evaluate(tc.reader, sg);
                return ResultOf(sg, kind);
            });
        }));
        if constexpr (std::is_same_v<GridT, openvdb::FloatGrid>) {
            both(RegisterItems(base + "linked", n, [&points](benchmark::State& state) {
                ShaderGlobals sg = host::makeShaderGlobals(Vector{0, 0, 0});
                SampleLoop(state, points, [&](const Point& p) {
                    sg.position = Vector{p.x, p.y, p.z};
                    gUniverse->evaluate(gVolumeShader, sg);
                    return sg.volumeAttenuation.r;
                });
            }));
        }
        both(RegisterItems(base + "handle", n, [&tc, &points](benchmark::State& state) {
            SampleLoop(state, points, [&](const Point& p) { return SampleWorld(tc.handle(), p.x, p.y, p.z); });
        }));
        both(RegisterItems(base + "tree", n, [&tc, &points](benchmark::State& state) {
            SampleLoop(state, points, [&](const Point& p) { return tc.reference(p); });
        }));
        both(RegisterItems(base + "accessor", n, [&tc, &points](benchmark::State& state) {
            SampleLoop(state, points, [&](const Point& p) { return tc.accessor(p); });
        }));
        both(RegisterItems(base + "dense", n, [&tc, &points](benchmark::State& state) {
            SampleLoop(state, points, [&](const Point& p) { return tc.dense->sample(p); });
        }));
    }
}

template <typename GridT>
void ReportType(const TypeCase<GridT>& tc, const Results& results, Report& report)
{
    for (const char* pattern : kPatterns) {
        for (int threads : {1, 2}) {
            const std::string base = "sample/" + tc.typeName + "/" + pattern + "/";
            const auto tree = results.ns(base + "tree", threads);
            const auto cell = [&](const char* variant) { return TimeAndRatio(results.ns(base + variant, threads), tree); };
            report.row(tc.typeName + " " + pattern + " " + std::to_string(threads) + "T",
                       {cell("host"), cell("linked"), cell("handle"), cell("tree"), cell("accessor"), cell("dense")});
        }
    }
}

} // namespace

void SetUpSampling(const BenchEnv& env)
{
    gUniverse = std::make_unique<host::Universe>();
    gUniverse->loadPlugin(VDBSHADE_PLUGIN_PATH);
    const std::filesystem::path volume(env.volumePath);
    const std::string directory = volume.parent_path().string();
    const std::string stem = volume.stem().string();
    CreateReader(gFloat, "float", kDensityGrid, directory, stem);
    CreateReader(gVec3s, "vec3s", kVelocityGrid, directory, stem);
    CreateReader(gInt32, "int32", kMaterialGrid, directory, stem);
    gVolumeShader = gUniverse->createNode("VDBVolumeShaderSimple_ai", "shader");
    gUniverse->link(gVolumeShader, "Density", gFloat.reader);
    gUniverse->update();
    AdoptReaderGrid(gFloat);
    AdoptReaderGrid(gVec3s);
    AdoptReaderGrid(gInt32);

    gPoints = MakePoints(*gFloat.grid, env.smoke);
    CheckBitIdentity(gFloat);
    CheckBitIdentity(gVec3s);
    CheckBitIdentity(gInt32);
    std::cout << "sampling: every variant equals OpenVDB's BoxSampler bit for bit at "
              << gPoints.ray.size() << " ray, " << gPoints.random.size() << " random and " << gPoints.cache.size()
              << " cache points, for float, vec3s and int32" << std::endl;

    RegisterType(gFloat);
    RegisterType(gVec3s);
    RegisterType(gInt32);
}

void TearDownSampling()
{
    gFloat = {};
    gVec3s = {};
    gInt32 = {};
    gUniverse.reset(); // finishes the readers, which free their grids
}

void ReportSampling(const Results& results, Report& report)
{
    report.section("sampling, ns per sample per thread (ratio to OpenVDB's tree GridSampler, same points, same threads)",
                   {"reader Evaluate", "shader+reader", "SampleWorld", "tree GridSampler", "stack accessor", "dense"});
    ReportType(gFloat, results, report);
    ReportType(gVec3s, results, report);
    ReportType(gInt32, results, report);
    for (const std::string type : {"float", "vec3s", "int32"}) {
        const std::string base = "sample/" + type + "/ray/";
        report.target("reader Evaluate / tree GridSampler, " + type + ", ray points, 1 thread",
                      Ratio(results.ns(base + "host"), results.ns(base + "tree")), 0.65);
    }
    // What the host adds to a sample when a shader reads the grid through a
    // link: the shader's parameter evaluations, the link, its closures.
    report.target("shader+reader / reader Evaluate, float, ray points, 1 thread",
                  Ratio(results.ns("sample/float/ray/linked"), results.ns("sample/float/ray/host")), 1.5);
}

} // namespace vdbshade::bench
