// The grid handle on real .vdb files written by other tools. The files stay in
// the shared data folder; each test skips when its file is absent.

#include "grid_handle.h"
#include "test_support.h"
#include "vdb_test_helpers.h"

#include <cstdint>

using namespace vdbshade;
using openvdb::Coord;
using openvdb::Vec3d;
using openvdb::Vec3s;
using test::LoadedHandle;
using test::ReadWithOpenVdb;

namespace {

// The expected values are blended here from the tree's voxels in integer steps, so the handle is
// checked against the rule itself and not against another sampler.
TEST(GridHandleRealFiles, Int32FlagsOfAGasCache)
{
    // Declares path, then returns from the test when the file is absent, so it must stand in the
    // test body itself, before any use of path.
    VDBSHADE_REAL_FILE_OR_SKIP(path, "blender3_mantaflow_gas.0001.vdb");
    LoadedHandle<openvdb::Int32Grid> flags(path.string(), "flags");
    ASSERT_TRUE(flags->valid) << flags.error;
    EXPECT_EQ(flags.error, "");

    const auto grid = ReadWithOpenVdb<openvdb::Int32Grid>(path.string(), "flags");
    ASSERT_TRUE(grid);
    const auto& tree = grid->tree();
    // The blend BoxSampler makes, from the eight voxels as the tree holds them.
    auto lerp = [](int32_t a, int32_t b, double w) {
        // The cast drops the fraction toward zero: 10 to 0 at 0.25 gives 10 - 2 = 8. The
        // difference is taken in int32_t and must fit it.
        return a + int32_t((b - a) * w);
    };

    int mixedCells = 0;
    // The data cover index [0,0,0] to [124,124,59].
    for (const Vec3s& p :
         test::RandomWorldPoints(*grid, Vec3d(-2, -2, -2), Vec3d(127, 127, 62), 3000)) {
        const Vec3d ijk = grid->worldToIndex(Vec3d(p));
        // Floor, not truncation: index -0.25 belongs to the cell at -1 with fraction 0.75, which
        // keeps f in [0, 1) at negative indices too.
        const Coord base = Coord::floor(ijk);
        const Vec3d f = ijk - base.asVec3d();
        int32_t c[2][2][2];
        for (int i = 0; i < 2; ++i)
            for (int j = 0; j < 2; ++j)
                for (int k = 0; k < 2; ++k) c[i][j][k] = tree.getValue(base.offsetBy(i, j, k));
        // The order z, y, x matters because each step truncates: with corners 0, 3 at the lower y
        // and 4, 0 at the upper, and both fractions one half, z first gives 1 but y first gives 2.
        const int32_t x0 =
            lerp(lerp(c[0][0][0], c[0][0][1], f.z()), lerp(c[0][1][0], c[0][1][1], f.z()), f.y());
        const int32_t x1 =
            lerp(lerp(c[1][0][0], c[1][0][1], f.z()), lerp(c[1][1][0], c[1][1][1], f.z()), f.y());
        const int32_t expected = lerp(x0, x1, f.x());

        bool mixed = false;
        // When all eight corners are equal the blend returns that value whatever the fractions, so
        // such a cell says nothing about the weights.
        for (int i = 0; i < 2; ++i)
            for (int j = 0; j < 2; ++j)
                for (int k = 0; k < 2; ++k) mixed = mixed || c[i][j][k] != c[0][0][0];
        mixedCells += mixed;
        ASSERT_EQ(flags.sample(p), expected) << "at index " << ijk;
    }
    // Enough points fell where the flags change for the blend to matter.
    EXPECT_GT(mixedCells, 50);
}

TEST(GridHandleRealFiles, FloatGridsMatchOpenVdbsSampler)
{
    struct Case
    {
        const char* file;
        const char* gridName;
        Vec3d lo, hi; // index box of the active data, with a margin
    };
    const Case cases[] = {
        // Old file format 222, zip, half floats.
        {"houdini_smoke_density_half.vdb", "density", Vec3d(-1, 0, -1), Vec3d(113, 225, 114)},
        // Non-cubic voxels, second of two grids.
        {"openusd_density_and_heat_nonuniform_voxels.vdb", "heat", Vec3d(0, 0, 29),
         Vec3d(25, 24, 64)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        // A missing file ends the whole test, not just this pass, so the second case does not run
        // when the first file is absent.
        VDBSHADE_REAL_FILE_OR_SKIP(path, c.file);
        LoadedHandle<openvdb::FloatGrid> handle(path.string(), c.gridName);
        ASSERT_TRUE(handle->valid) << handle.error;

        const auto grid = ReadWithOpenVdb<openvdb::FloatGrid>(path.string(), c.gridName);
        ASSERT_TRUE(grid);
        const test::ReferenceSampler<openvdb::FloatGrid> reference(*grid);
        int inData = 0;
        for (const Vec3s& p : test::RandomWorldPoints(*grid, c.lo, c.hi, 3000)) {
            const float got = handle.sample(p);
            ASSERT_EQ(got, reference.wsSample(Vec3d(p))) << "at world " << p;
            // Without this count the test would also pass if all points read background on both
            // sides.
            inData += got != grid->background();
        }
        EXPECT_GT(inData, 100) << "too few points hit the data";
    }
}

TEST(GridHandleRealFiles, Vec3sActiveTilesReadAsTheirValue)
{
    VDBSHADE_REAL_FILE_OR_SKIP(path, "houdini18_vel_vec3s_active_tiles.vdb");
    LoadedHandle<openvdb::Vec3SGrid> vel(path.string(), "vel");
    ASSERT_TRUE(vel->valid) << vel.error;

    // The constant fills index [0,0,0] to [99,99,99], much of it as tiles.
    const auto grid = ReadWithOpenVdb<openvdb::Vec3SGrid>(path.string(), "vel");
    ASSERT_TRUE(grid);
    // Without tiles the loop below would read leaf voxels alone.
    ASSERT_GT(grid->tree().activeTileCount(), 0u);
    // The box stops at 99 because a blend beyond it would take in voxels at index 100, outside the
    // constant.
    for (const Vec3s& p : test::RandomWorldPoints(*grid, Vec3d(0, 0, 0), Vec3d(99, 99, 99), 2000))
        ASSERT_EQ(vel.sample(p), Vec3s(0.0f, -15.0f, 0.0f)) << "at world " << p;
    EXPECT_EQ(vel.sample(Vec3s(5.0f, -7.0f, 5.0f)), grid->background());
}

TEST(GridHandleRealFiles, FileWithoutVolumeGridsFailsTheTypeTest)
{
    VDBSHADE_REAL_FILE_OR_SKIP(path, "houdini16_pointdata_only.vdb");
    // The same grid is asked for as each of the three types, since each has its own message.
    LoadedHandle<openvdb::FloatGrid> asFloat(path.string(), "points");
    LoadedHandle<openvdb::Vec3SGrid> asVec3s(path.string(), "points");
    LoadedHandle<openvdb::Int32Grid> asInt32(path.string(), "points");
    EXPECT_FALSE(asFloat->valid);
    EXPECT_FALSE(asVec3s->valid);
    EXPECT_FALSE(asInt32->valid);
    EXPECT_EQ(asFloat.error, "[VDB][IO]: Specified grid has non-float datatype!");
    EXPECT_EQ(asVec3s.error, "[VDB][IO]: Specified grid has non-vec3s datatype!");
    EXPECT_EQ(asInt32.error, "[VDB][IO]: Specified grid has non-int32 datatype!");
    // Sampling a handle whose load failed is allowed and gives zero.
    EXPECT_EQ(asFloat.sample(Vec3s(0.0f, 0.0f, 0.0f)), 0.0f);
}

} // namespace
