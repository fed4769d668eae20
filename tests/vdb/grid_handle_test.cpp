// The grid handle on grids written by the test itself: loading, exact voxel
// values, trilinear blends, OpenVDB's BoxSampler as the reference, the
// failure messages, and release.

#include "grid_handle.h"
#include "test_support.h"
#include "vdb_test_helpers.h"

#include <openvdb/io/File.h>

#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <functional>
#include <limits>
#include <memory>
#include <random>
#include <thread>
#include <vector>

using namespace vdbshade;
using openvdb::Coord;
using openvdb::Vec3d;
using openvdb::Vec3s;
using test::LoadedHandle;
using test::ReadWithOpenVdb;

namespace {

// --- fixture grids ---------------------------------------------------------

// Voxels are set on the block [kLo, kHi]^3, negative indices included.
constexpr int kLo = -3;
constexpr int kHi = 4;

constexpr float kDensityBackground = -1.5f;
const Vec3s kVelocityBackground(1.0f, 2.0f, 3.0f);
constexpr int32_t kFlagsBackground = 7;

// Irregular values (not linear in the index, so a blend on the wrong axis
// shows), all exact in float.
float DensityAt(const Coord& c)
{
    return static_cast<float>((c.x() * 7 + c.y() * 13 + c.z() * 29 + 1000) % 17) * 0.375f - 2.5f;
}

Vec3s VelocityAt(const Coord& c)
{
    return Vec3s(DensityAt(c), -2.0f * DensityAt(c.offsetBy(1, 0, 0)), 0.25f * float(c.z()));
}

int32_t FlagAt(const Coord& c)
{
    return (c.x() * 31 + c.y() * 17 + c.z() * 7 + 1000) % 23 - 11;
}

// The int32 pairs along x: voxel (0, y, 0) holds first, (1, y, 0) second.
struct IntPair
{
    int32_t y;
    int32_t first;
    int32_t second;
};
constexpr IntPair kIntPairs[] = {
    {20, 0, 1},
    {30, 0, -1},
    {40, 10, 0},
    {50, 0, -10},
    {60, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max()},
};

// "density": voxel size 0.5, translated by (1, -2, 3): index (i, j, k) sits at
// world (0.5 i + 1, 0.5 j - 2, 0.5 k + 3).
Vec3s DensityWorld(const Vec3d& ijk)
{
    return Vec3s(float(0.5 * ijk.x() + 1.0), float(0.5 * ijk.y() - 2.0),
                 float(0.5 * ijk.z() + 3.0));
}

// "rotated": voxel size 0.5, turned a quarter about z, translated by
// (10, 20, 30): index (i, j, k) sits at world (-0.5 j + 10, 0.5 i + 20, 0.5 k + 30).
Vec3s RotatedWorld(const Vec3d& ijk)
{
    return Vec3s(float(-0.5 * ijk.y() + 10.0), float(0.5 * ijk.x() + 20.0),
                 float(0.5 * ijk.z() + 30.0));
}

openvdb::math::Transform::Ptr RotatedTransform()
{
    // OpenVDB multiplies row vectors: rows are the images of the index axes,
    // then the translation.
    const openvdb::Mat4d m(0.0, 0.5, 0.0, 0.0,  //
                           -0.5, 0.0, 0.0, 0.0, //
                           0.0, 0.0, 0.5, 0.0,  //
                           10.0, 20.0, 30.0, 1.0);
    return openvdb::math::Transform::createLinearTransform(m);
}

template <typename GridT, typename Fill>
typename GridT::Ptr MakeBlockGrid(const std::string& name, typename GridT::ValueType background,
                                  openvdb::math::Transform::Ptr transform, Fill valueAt)
{
    auto grid = GridT::create(background);
    grid->setName(name);
    grid->setTransform(transform);
    auto acc = grid->getAccessor();
    for (int i = kLo; i <= kHi; ++i)
        for (int j = kLo; j <= kHi; ++j)
            for (int k = kLo; k <= kHi; ++k) acc.setValue(Coord(i, j, k), valueAt(Coord(i, j, k)));
    return grid;
}

/// Writes the fixture file once for the whole program: several grids of
/// several types in one file, plus a damaged file.
class Fixtures
{
public:
    static const Fixtures& get()
    {
        static const Fixtures instance;
        return instance;
    }

    std::string grids;  // the grids below
    std::string broken; // not a .vdb file at all
    std::string missing;

private:
    Fixtures()
    {
        openvdb::initialize();
        grids = (mDir / "grids.vdb").string();
        broken = (mDir / "broken.vdb").string();
        missing = (mDir / "missing.vdb").string();

        auto scaled = openvdb::math::Transform::createLinearTransform(0.5);
        scaled->postTranslate(Vec3d(1.0, -2.0, 3.0));
        auto density =
            MakeBlockGrid<openvdb::FloatGrid>("density", kDensityBackground, scaled, DensityAt);
        auto rotated =
            MakeBlockGrid<openvdb::FloatGrid>("rotated", 0.0f, RotatedTransform(), DensityAt);
        auto velocity =
            MakeBlockGrid<openvdb::Vec3SGrid>("velocity", kVelocityBackground, scaled, VelocityAt);
        auto flags = MakeBlockGrid<openvdb::Int32Grid>(
            "flags", kFlagsBackground, openvdb::math::Transform::createLinearTransform(1.0),
            FlagAt);
        auto flagsAcc = flags->getAccessor();
        for (const IntPair& p : kIntPairs) {
            flagsAcc.setValue(Coord(0, p.y, 0), p.first);
            flagsAcc.setValue(Coord(1, p.y, 0), p.second);
        }
        auto doubles = MakeBlockGrid<openvdb::DoubleGrid>(
            "doubles", 0.0, scaled, [](const Coord& c) { return double(DensityAt(c)); });

        openvdb::io::File(grids).write({density, rotated, velocity, flags, doubles});
        std::ofstream(broken) << "this is no grid file";
    }

    test::TempDir mDir;
};

// --- helpers ---------------------------------------------------------------

/// The message of the exception that @a op raises through OpenVDB.
std::string OpenVdbError(const std::function<void()>& op)
{
    try {
        op();
    } catch (const openvdb::Exception& e) {
        return e.what();
    }
    ADD_FAILURE() << "OpenVDB raised no exception";
    return {};
}

/// The trilinear blend as a weighted sum of the eight corners c[i][j][k] (i
/// along x), for fractions u, v, w.
template <typename T>
T WeightedSum(const T (&c)[2][2][2], double u, double v, double w)
{
    T sum = openvdb::zeroVal<T>();
    for (int i = 0; i < 2; ++i)
        for (int j = 0; j < 2; ++j)
            for (int k = 0; k < 2; ++k) {
                const double weight = (i ? u : 1 - u) * (j ? v : 1 - v) * (k ? w : 1 - w);
                sum = sum + c[i][j][k] * static_cast<float>(weight);
            }
    return sum;
}

template <typename T, typename ValueAt>
void CornersAt(const Coord& base, ValueAt valueAt, T (&c)[2][2][2])
{
    for (int i = 0; i < 2; ++i)
        for (int j = 0; j < 2; ++j)
            for (int k = 0; k < 2; ++k) c[i][j][k] = valueAt(base.offsetBy(i, j, k));
}

const std::string& GridsFile()
{
    return Fixtures::get().grids;
}

/// The four grids of the fixture file that the handle can read, each in a
/// handle of its own.
class GridHandleOnFixtures : public ::testing::Test
{
protected:
    LoadedHandle<openvdb::FloatGrid> density{GridsFile(), "density"};
    LoadedHandle<openvdb::FloatGrid> rotated{GridsFile(), "rotated"};
    LoadedHandle<openvdb::Vec3SGrid> velocity{GridsFile(), "velocity"};
    LoadedHandle<openvdb::Int32Grid> flags{GridsFile(), "flags"};
};

// --- loading and exact voxels ----------------------------------------------

TEST_F(GridHandleOnFixtures, LoadsEachTypeFromAFileOfSeveralGrids)
{
    EXPECT_TRUE(density->valid);
    EXPECT_TRUE(rotated->valid);
    EXPECT_TRUE(velocity->valid);
    EXPECT_TRUE(flags->valid);
    // A valid load leaves the caller's text alone.
    EXPECT_EQ(density.error, "");
    EXPECT_EQ(rotated.error, "");
    EXPECT_EQ(velocity.error, "");
    EXPECT_EQ(flags.error, "");
    EXPECT_NE(density->sampler, nullptr);
    EXPECT_EQ((*density->grid)->getName(), "density");
    EXPECT_EQ((*rotated->grid)->getName(), "rotated");
}

TEST_F(GridHandleOnFixtures, WholeIndexPointsGiveTheVoxelExactly)
{
    for (int i = kLo; i <= kHi; ++i)
        for (int j = kLo; j <= kHi; ++j)
            for (int k = kLo; k <= kHi; ++k) {
                const Coord c(i, j, k);
                const Vec3d ijk(i, j, k);
                SCOPED_TRACE(testing::Message() << "voxel " << c);
                ASSERT_EQ(density.sample(DensityWorld(ijk)), DensityAt(c));
                ASSERT_EQ(rotated.sample(RotatedWorld(ijk)), DensityAt(c));
                ASSERT_EQ(velocity.sample(DensityWorld(ijk)), VelocityAt(c));
                ASSERT_EQ(flags.sample(Vec3s(float(i), float(j), float(k))), FlagAt(c));
            }
}

// --- blends ----------------------------------------------------------------

TEST_F(GridHandleOnFixtures, BlendsTheEightVoxelsTrilinearly)
{
    struct Point
    {
        Coord base;
        double u, v, w; // fractions along x, y, z
    };
    const Point points[] = {
        {Coord(0, 0, 0), 0.5, 0.5, 0.5},          {Coord(-1, 0, 1), 0.5, 0.25, 0.75},
        {Coord(-3, -3, -3), 0.125, 0.875, 0.375}, {Coord(2, -2, 1), 0.75, 0.0, 0.25},
        {Coord(3, 3, 3), 0.0, 0.0, 0.625},
    };
    for (const Point& p : points) {
        SCOPED_TRACE(testing::Message()
                     << "base " << p.base << " + (" << p.u << ", " << p.v << ", " << p.w << ")");
        const Vec3d ijk = p.base.asVec3d() + Vec3d(p.u, p.v, p.w);

        float scalar[2][2][2];
        CornersAt(p.base, DensityAt, scalar);
        const float expected = WeightedSum(scalar, p.u, p.v, p.w);
        EXPECT_NEAR(density.sample(DensityWorld(ijk)), expected, 1e-5);
        EXPECT_NEAR(rotated.sample(RotatedWorld(ijk)), expected, 1e-5);

        Vec3s vector[2][2][2];
        CornersAt(p.base, VelocityAt, vector);
        const Vec3s expectedVector = WeightedSum(vector, p.u, p.v, p.w);
        const Vec3s got = velocity.sample(DensityWorld(ijk));
        for (int axis = 0; axis < 3; ++axis) EXPECT_NEAR(got[axis], expectedVector[axis], 1e-5);
    }

    // One written out: the middle of the cell at voxel (0, 0, 0) is the mean
    // of its eight corners.
    const float mean =
        (DensityAt(Coord(0, 0, 0)) + DensityAt(Coord(0, 0, 1)) + DensityAt(Coord(0, 1, 0)) +
         DensityAt(Coord(0, 1, 1)) + DensityAt(Coord(1, 0, 0)) + DensityAt(Coord(1, 0, 1)) +
         DensityAt(Coord(1, 1, 0)) + DensityAt(Coord(1, 1, 1))) /
        8.0f;
    EXPECT_NEAR(density.sample(DensityWorld(Vec3d(0.5, 0.5, 0.5))), mean, 1e-6);
}

struct IntBlendCase
{
    const char* label;
    int32_t y;      // the pair's row (see kIntPairs)
    float fraction; // along x, from voxel 0 to voxel 1
    int32_t expected;
};

TEST_F(GridHandleOnFixtures, Int32BlendsTruncateTowardZero)
{
    constexpr int32_t lowest = std::numeric_limits<int32_t>::min();
    constexpr int32_t highest = std::numeric_limits<int32_t>::max();
    const IntBlendCase cases[] = {
        {"0 to 1 at 0.99 stays 0", 20, 0.99f, 0},
        {"0 to -1 at 0.5 stays 0", 30, 0.5f, 0},
        {"10 to 0 at 0.5 gives 5", 40, 0.5f, 10 + int32_t((0 - 10) * 0.5)},
        {"0 to -10 at 0.75 gives -7, not -8", 50, 0.75f, int32_t(-10 * 0.75)},
        // The difference does not fit 32 bits; the blend still lands between
        // the two, at -1.
        {"lowest to highest at 0.5", 60, 0.5f,
         lowest + int32_t((double(highest) - double(lowest)) * 0.5)},
    };
    for (const IntBlendCase& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(flags.sample(Vec3s(c.fraction, float(c.y), 0.0f)), c.expected);
    }
}

/// Random points over the block and a margin around it, sampled through the
/// handle and through OpenVDB's own tree sampler on a separate read.
template <typename GridT>
void ExpectSameAsBoxSampler(const std::string& gridName)
{
    SCOPED_TRACE(gridName);
    LoadedHandle<GridT> handle(GridsFile(), gridName);
    ASSERT_TRUE(handle->valid);
    const auto reference = ReadWithOpenVdb<GridT>(GridsFile(), gridName);
    ASSERT_TRUE(reference);
    const test::ReferenceSampler<GridT> sampler(*reference);

    const Vec3d margin(2.0);
    for (const Vec3s& p :
         test::RandomWorldPoints(*reference, Vec3d(kLo) - margin, Vec3d(kHi) + margin, 2000)) {
        const auto expected = sampler.wsSample(Vec3d(p));
        const auto got = handle.sample(p);
        ASSERT_EQ(std::memcmp(&got, &expected, sizeof got), 0)
            << "at world " << p << ": " << got << " vs " << expected;
    }
}

TEST(GridHandle, MatchesOpenVdbsBoxSamplerBitForBit)
{
    ExpectSameAsBoxSampler<openvdb::FloatGrid>("density");
    ExpectSameAsBoxSampler<openvdb::FloatGrid>("rotated");
    ExpectSameAsBoxSampler<openvdb::Vec3SGrid>("velocity");
    ExpectSameAsBoxSampler<openvdb::Int32Grid>("flags");
}

// --- points outside the data -----------------------------------------------

TEST_F(GridHandleOnFixtures, PointsOutsideTheDataGiveTheBackground)
{
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    const float big = std::numeric_limits<float>::max();
    struct Case
    {
        const char* label;
        Vec3s p;
    };
    const Case cases[] = {
        {"far outside", Vec3s(1e6f, -1e6f, 1e6f)},
        {"just outside", Vec3s(0.5f * (kHi + 2) + 1.0f, 0.0f, 3.0f)},
        {"NaN x", Vec3s(nan, 0.0f, 0.0f)},
        {"NaN y", Vec3s(0.0f, nan, 0.0f)},
        {"NaN z", Vec3s(0.0f, 0.0f, nan)},
        {"+inf", Vec3s(inf, 0.0f, 0.0f)},
        {"-inf", Vec3s(0.0f, -inf, 0.0f)},
        {"largest float", Vec3s(0.0f, 0.0f, big)},
        {"lowest float", Vec3s(-big, 0.0f, 0.0f)},
        {"1e30", Vec3s(1e30f, 1e30f, 1e30f)},
        // Index 2^31 (identity transform) no longer fits a Coord; index 2^31 -
        // 128 (the float below it) and -2^31 still do.
        {"index 2^31", Vec3s(2147483648.0f, 0.0f, 0.0f)},
        {"index 2^31 - 128", Vec3s(2147483520.0f, 0.0f, 0.0f)},
        {"index -2^31", Vec3s(0.0f, -2147483648.0f, 0.0f)},
        {"index -2^31 - 256", Vec3s(0.0f, 0.0f, -2147483904.0f)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(density.sample(c.p), kDensityBackground);
        EXPECT_EQ(velocity.sample(c.p), kVelocityBackground);
        EXPECT_EQ(flags.sample(c.p), kFlagsBackground);
    }
}

// --- failures --------------------------------------------------------------

enum class Variant { Float, Vec3s, Int32 };

struct Outcome
{
    bool valid;
    bool samplerNull;
    bool gridHoldsSomething;
    std::string error;
    bool samplesZero; // at points inside the data
};

template <typename GridT>
Outcome LoadAndInspect(const std::string& path, const std::string& gridName,
                       const std::string& prior)
{
    LoadedHandle<GridT> handle(path, gridName, prior);
    bool zero = true;
    for (int i = kLo; i <= kHi; ++i) {
        const Vec3s p = DensityWorld(Vec3d(i, i, i));
        zero = zero && handle.sample(p) == openvdb::zeroVal<typename GridT::ValueType>();
    }
    return {handle->valid, handle->sampler == nullptr, bool(*handle->grid), handle.error, zero};
}

Outcome LoadAndInspect(Variant variant, const std::string& path, const std::string& gridName,
                       const std::string& prior)
{
    switch (variant) {
    case Variant::Float: return LoadAndInspect<openvdb::FloatGrid>(path, gridName, prior);
    case Variant::Vec3s: return LoadAndInspect<openvdb::Vec3SGrid>(path, gridName, prior);
    case Variant::Int32: return LoadAndInspect<openvdb::Int32Grid>(path, gridName, prior);
    }
    return {};
}

const char kNonFloat[] = "[VDB][IO]: Specified grid has non-float datatype!";
const char kNonVec3s[] = "[VDB][IO]: Specified grid has non-vec3s datatype!";
const char kNonInt32[] = "[VDB][IO]: Specified grid has non-int32 datatype!";

TEST(GridHandle, FailuresLeaveAnInvalidHandleAndOneMessage)
{
    const Fixtures& f = Fixtures::get();
    const std::string missingFile = OpenVdbError([&] { openvdb::io::File(f.missing).open(false); });
    const std::string missingGrid = OpenVdbError([&] {
        openvdb::io::File file(f.grids);
        file.open(false);
        file.readGrid("smoke");
    });
    const std::string broken = OpenVdbError([&] { openvdb::io::File(f.broken).open(false); });

    struct Case
    {
        const char* label;
        Variant variant;
        std::string path;
        std::string gridName;
        std::string message;
        bool gridKept; // the grid of the other type stays until release
    };
    const Case cases[] = {
        {"missing file", Variant::Float, f.missing, "density", missingFile, false},
        {"missing file, int32", Variant::Int32, f.missing, "flags", missingFile, false},
        {"missing grid", Variant::Vec3s, f.grids, "smoke", missingGrid, false},
        {"not a grid file", Variant::Float, f.broken, "density", broken, false},
        {"float grid as vec3s", Variant::Vec3s, f.grids, "density", kNonVec3s, true},
        {"vec3s grid as float", Variant::Float, f.grids, "velocity", kNonFloat, true},
        {"double grid as float", Variant::Float, f.grids, "doubles", kNonFloat, true},
        {"int32 grid as float", Variant::Float, f.grids, "flags", kNonFloat, true},
        {"float grid as int32", Variant::Int32, f.grids, "density", kNonInt32, true},
        {"vec3s grid as int32", Variant::Int32, f.grids, "velocity", kNonInt32, true},
    };
    for (const Case& c : cases) {
        for (const std::string prior : {"", "earlier text;"}) {
            SCOPED_TRACE(testing::Message() << c.label << ", prior \"" << prior << "\"");
            const Outcome out = LoadAndInspect(c.variant, c.path, c.gridName, prior);
            EXPECT_FALSE(out.valid);
            EXPECT_TRUE(out.samplerNull);
            EXPECT_EQ(out.gridHoldsSomething, c.gridKept);
            EXPECT_EQ(out.error, prior + c.message);
            EXPECT_TRUE(out.samplesZero);
        }
    }
    // The handle's own messages are all 49 characters.
    EXPECT_EQ(std::strlen(kNonFloat), 49u);
    EXPECT_EQ(std::strlen(kNonVec3s), 49u);
    EXPECT_EQ(std::strlen(kNonInt32), 49u);
}

// --- the file is closed and the grid in memory -----------------------------

#ifdef __linux__
/// Whether this process has @a path open or mapped.
bool ProcessUsesFile(const std::filesystem::path& path)
{
    const auto target = std::filesystem::canonical(path);
    for (const auto& fd : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        if (std::filesystem::read_symlink(fd.path(), ec) == target) return true;
    }
    std::ifstream maps("/proc/self/maps");
    std::string line;
    while (std::getline(maps, line)) {
        if (line.find(target.string()) != std::string::npos) return true;
    }
    return false;
}

TEST_F(GridHandleOnFixtures, ReadsTheGridWholeAndClosesTheFile)
{
    ASSERT_TRUE(density->valid);
    EXPECT_FALSE(ProcessUsesFile(GridsFile()));

    // With delayed loading the leaves would hold no voxels yet, only where to
    // find them in the file (or in a private copy of it).
    const auto& tree = static_cast<const openvdb::FloatGrid&>(**density->grid).tree();
    ASSERT_GT(tree.leafCount(), 0u);
    for (auto leaf = tree.cbeginLeaf(); leaf; ++leaf)
        ASSERT_FALSE(leaf->buffer().isOutOfCore()) << "leaf at " << leaf->origin();
}
#endif

// --- release ---------------------------------------------------------------

/// Loads a handle of @a GridT as a reader node does and gives its slot, with a
/// watch on the grid that it read.
template <typename GridT>
std::pair<void*, std::weak_ptr<openvdb::GridBase>> LoadIntoSlot(const std::string& gridName)
{
    auto* handle = new GridHandle<GridT>();
    std::string error;
    LoadGrid(*handle, GridsFile(), gridName, error);
    return {handle, *handle->grid};
}

TEST(GridHandle, ReleaseFreesTheGridWhateverTheOutcome)
{
    struct Case
    {
        const char* label;
        std::pair<void*, std::weak_ptr<openvdb::GridBase>> (*load)(const std::string&);
        const char* gridName;
    };
    const Case cases[] = {
        {"valid float", LoadIntoSlot<openvdb::FloatGrid>, "density"},
        {"valid vec3s", LoadIntoSlot<openvdb::Vec3SGrid>, "velocity"},
        {"valid int32", LoadIntoSlot<openvdb::Int32Grid>, "flags"},
        {"vec3s after a failed type test", LoadIntoSlot<openvdb::Vec3SGrid>, "density"},
        {"int32 after a failed type test", LoadIntoSlot<openvdb::Int32Grid>, "doubles"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        auto [slot, watch] = c.load(c.gridName);
        ASSERT_FALSE(watch.expired());

        unsigned char before[sizeof slot];
        std::memcpy(before, &slot, sizeof slot);
        ReleaseGridHandle(&slot);
        EXPECT_TRUE(watch.expired()) << "the grid outlived its handle";
        EXPECT_EQ(std::memcmp(before, &slot, sizeof slot), 0) << "the slot was changed";
    }
}

TEST(GridHandle, ReleaseOfAnUnloadedHandleOrNullSlot)
{
    // The state a handle is in when an exception that LoadGrid lets through
    // (std::bad_alloc) stops it early: nothing allocated yet.
    auto* unloaded = new Vec3SGridHandle();
    ASSERT_EQ(unloaded->grid, nullptr);
    void* slot = unloaded;
    ReleaseGridHandle(&slot); // leaks or crashes show in the sanitizer builds

    void* empty = nullptr;
    ReleaseGridHandle(&empty);
    EXPECT_EQ(empty, nullptr);
}

// --- threads ---------------------------------------------------------------

TEST_F(GridHandleOnFixtures, ManyThreadsSampleOneHandle)
{
    std::mt19937 random(7);
    std::uniform_real_distribution<float> coordinate(-2.0f, 5.0f);
    std::vector<Vec3s> points(4000);
    for (Vec3s& p : points) p = Vec3s(coordinate(random), coordinate(random), coordinate(random));
    std::vector<float> expected;
    for (const Vec3s& p : points) expected.push_back(density.sample(p));

    std::atomic<int> mismatches{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (std::size_t n = 0; n < points.size(); ++n) {
                const std::size_t at = (n + t * 997) % points.size();
                if (density.sample(points[at]) != expected[at]) ++mismatches;
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(mismatches.load(), 0);
}

} // namespace
