// SampleWorld against OpenVDB's BoxSampler, bit for bit, where the handle
// reads its voxels in different ways: from its block table (inside one leaf,
// across leaf borders, on tiles, on background, at negative indices), and
// from the tree when there is no table or the point lies outside it (tiles of
// every level, background beyond the root's entries); under each kind of
// transform map, whose arithmetic the handle writes out itself.

#include "grid_handle.h"
#include "test_support.h"
#include "vdb_test_helpers.h"

#include <openvdb/io/File.h>
#include <openvdb/math/Maps.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

using namespace vdbshade;
using openvdb::Coord;
using openvdb::Vec3d;

namespace {

// --- values ----------------------------------------------------------------

// Irregular in every axis and exact in float; negative indices included.
float ScalarAt(const Coord& c)
{
    return float((c.x() * 7 + c.y() * 13 + c.z() * 29 + 3000) % 37) * 0.25f - 4.0f;
}

template <typename ValueT>
ValueT ValueAt(const Coord& c);
template <>
float ValueAt<float>(const Coord& c)
{
    return ScalarAt(c);
}
template <>
openvdb::Vec3s ValueAt<openvdb::Vec3s>(const Coord& c)
{
    return openvdb::Vec3s(ScalarAt(c), -2.0f * ScalarAt(c.offsetBy(3, 0, 0)), 0.5f * ScalarAt(c.offsetBy(0, 0, 5)));
}
template <>
int32_t ValueAt<int32_t>(const Coord& c)
{
    return int32_t((c.x() * 31 + c.y() * 17 - c.z() * 7 + 100000) % 1999) * 1000 - 900000;
}

/// A value of the type for constants: background and tiles.
template <typename ValueT>
ValueT Constant(int n)
{
    return ValueAt<ValueT>(Coord(1000 + n, 2000 - n, 3 * n));
}

// --- fixtures --------------------------------------------------------------

/// Voxels on [-9, 6]^3: leaves with origins -16, -8 and 0 on each axis, so
/// their borders fall at negative and positive indices, with background in
/// the leaves' unset voxels. An active 8^3 tile of a lower internal node
/// (level 1) beside them at negative x.
template <typename GridT>
typename GridT::Ptr CompactGrid(const std::string& name)
{
    using ValueT = typename GridT::ValueType;
    auto grid = GridT::create(Constant<ValueT>(0));
    grid->setName(name);
    auto acc = grid->getAccessor();
    for (int i = -9; i <= 6; ++i)
        for (int j = -9; j <= 6; ++j)
            for (int k = -9; k <= 6; ++k) acc.setValue(Coord(i, j, k), ValueAt<ValueT>(Coord(i, j, k)));
    grid->tree().addTile(1, Coord(-24, -8, 0), Constant<ValueT>(1), true);
    return grid;
}

/// The compact grid with tiles of an upper internal node (level 2, 128^3)
/// and of the root (level 3, 4096^3) besides: its leaves are too sparse in
/// their box for a block table.
template <typename GridT>
typename GridT::Ptr SparseGrid(const std::string& name)
{
    using ValueT = typename GridT::ValueType;
    auto grid = CompactGrid<GridT>(name);
    grid->tree().addTile(2, Coord(128, 0, 0), Constant<ValueT>(2), true);
    grid->tree().addTile(3, Coord(4096, 0, 0), Constant<ValueT>(3), true);
    return grid;
}

/// Index-space boxes that hold the borders between the kinds of block.
struct IndexBox
{
    const char* what;
    Vec3d lo, hi;
};
const IndexBox kBoxes[] = {
    {"leaves, their borders, the level-1 tile, background around", Vec3d(-26, -18, -18), Vec3d(16, 16, 16)},
    {"background of the lower node | level-2 tile", Vec3d(120, -4, -4), Vec3d(136, 12, 12)},
    {"background of the upper node | root tile", Vec3d(4088, -4, -4), Vec3d(4104, 12, 12)},
    {"upper node at -4096 | no root entry", Vec3d(-4104, -4, -4), Vec3d(-4088, 12, 12)},
};

/// One transform per kind of map; each maps the index points below to
/// world points that are floats exactly.
struct MapCase
{
    const char* mapType;
    openvdb::math::Transform::Ptr transform;
};

std::vector<MapCase> MapCases()
{
    using namespace openvdb::math;
    const Vec3d scale(0.5, 0.25, 2.0), shift(1.5, -2.25, 0.75);
    auto uniformTranslated = Transform::createLinearTransform(0.5);
    uniformTranslated->postTranslate(shift);
    const openvdb::Mat4d quarterTurn(0.0, 0.5, 0.0, 0.0, -0.5, 0.0, 0.0, 0.0, 0.0, 0.0, 0.5, 0.0, 10.0, 20.0, 30.0,
                                     1.0);
    return {
        {"UniformScaleMap", Transform::createLinearTransform(0.5)},
        {"UniformScaleTranslateMap", uniformTranslated},
        {"ScaleMap", std::make_shared<Transform>(std::make_shared<ScaleMap>(scale))},
        {"ScaleTranslateMap", std::make_shared<Transform>(std::make_shared<ScaleTranslateMap>(scale, shift))},
        {"AffineMap", Transform::createLinearTransform(quarterTurn)},
    };
}

struct Point
{
    float x, y, z;
};

/// Points on a lattice of 1/8 index unit in each box, as world points.
std::vector<Point> WorldPoints(const openvdb::math::Transform& transform, int perBox)
{
    std::mt19937 random(20261215);
    std::vector<Point> points;
    for (const IndexBox& box : kBoxes) {
        for (int n = 0; n < perBox; ++n) {
            Vec3d is;
            for (int axis = 0; axis < 3; ++axis) {
                std::uniform_int_distribution<int> step(0, int((box.hi[axis] - box.lo[axis]) * 8));
                is[axis] = box.lo[axis] + step(random) / 8.0;
            }
            const Vec3d ws = transform.indexToWorld(is);
            points.push_back({float(ws.x()), float(ws.y()), float(ws.z())});
        }
    }
    return points;
}

/// Writes @a grid under each transform, loads each through the handle and
/// compares every point with OpenVDB's sampler on its own read of the file.
template <typename GridT>
void ExpectBoxSamplerEverywhere(typename GridT::Ptr grid, bool expectTable)
{
    using ValueT = typename GridT::ValueType;
    test::TempDir dir;
    for (const MapCase& m : MapCases()) {
        SCOPED_TRACE(testing::Message() << grid->getName() << ", " << m.mapType);
        ASSERT_EQ(m.transform->mapType(), m.mapType);
        const std::string path = (dir / (std::string(m.mapType) + ".vdb")).string();
        grid->setTransform(m.transform);
        openvdb::io::File(path).write({grid});

        test::LoadedHandle<GridT> handle(path, grid->getName());
        ASSERT_TRUE(handle->valid) << handle.error;
        // Both ways of reading the voxels must be exercised.
        EXPECT_EQ(handle->blocks != nullptr, expectTable);
        const auto reference = test::ReadWithOpenVdb<GridT>(path, grid->getName());
        const test::ReferenceSampler<GridT> sampler(*reference);

        for (const Point& p : WorldPoints(*m.transform, 3000)) {
            const ValueT expected = sampler.wsSample(Vec3d(double(p.x), double(p.y), double(p.z)));
            const ValueT got = SampleWorld(*handle, p.x, p.y, p.z);
            ASSERT_EQ(std::memcmp(&got, &expected, sizeof got), 0)
                << "at world (" << p.x << ", " << p.y << ", " << p.z << ") index "
                << m.transform->worldToIndex(Vec3d(double(p.x), double(p.y), double(p.z))) << ": " << got
                << " vs " << expected;
        }
    }
}

template <typename GridT>
void ExpectBoxSamplerOnBothFixtures()
{
    ExpectBoxSamplerEverywhere<GridT>(CompactGrid<GridT>("compact"), /*expectTable=*/true);
    ExpectBoxSamplerEverywhere<GridT>(SparseGrid<GridT>("sparse"), /*expectTable=*/false);
}

TEST(GridHandleBlocks, FloatMatchesBoxSamplerOnLeavesTilesAndBackground)
{
    ExpectBoxSamplerOnBothFixtures<openvdb::FloatGrid>();
}

TEST(GridHandleBlocks, Vec3sMatchesBoxSamplerOnLeavesTilesAndBackground)
{
    ExpectBoxSamplerOnBothFixtures<openvdb::Vec3SGrid>();
}

TEST(GridHandleBlocks, Int32MatchesBoxSamplerOnLeavesTilesAndBackground)
{
    ExpectBoxSamplerOnBothFixtures<openvdb::Int32Grid>();
}

// Leaves 2^22 blocks apart on every axis: a table over their box would need
// 2^66 entries, a count that wraps to 0 in 64 bits. There must be no table,
// and the tree alone answers, also at those far voxels.
TEST(GridHandleBlocks, LeavesFarApartGetNoTable)
{
    constexpr int32_t kFar = (1 << 25) - 24; // block 2^22 - 3; a float exactly
    const Coord far[] = {Coord(0), Coord(kFar), Coord(kFar, 0, kFar)};
    auto grid = openvdb::FloatGrid::create(-1.0f);
    grid->setName("far");
    for (const Coord& c : far) grid->tree().setValue(c, ScalarAt(c));
    // Near the origin, none below 0: the box starts at block -1 on every axis.
    for (int i = 0; i <= 3; ++i) grid->tree().setValue(Coord(i, 2 * i, i), ScalarAt(Coord(i, 5, i)));

    test::TempDir dir;
    const std::string path = (dir / "far.vdb").string();
    openvdb::io::File(path).write({grid});
    test::LoadedHandle<openvdb::FloatGrid> handle(path, "far");
    ASSERT_TRUE(handle->valid) << handle.error;
    EXPECT_EQ(handle->blocks, nullptr);

    const auto reference = test::ReadWithOpenVdb<openvdb::FloatGrid>(path, "far");
    const test::ReferenceSampler<openvdb::FloatGrid> sampler(*reference);
    std::vector<Point> points;
    for (const Coord& c : far) points.push_back({float(c.x()), float(c.y()), float(c.z())});
    for (float t = -1.0f; t <= 4.0f; t += 0.375f) points.push_back({t, 2.0f * t, t});
    for (const Point& p : points) {
        const float expected = sampler.wsSample(Vec3d(double(p.x), double(p.y), double(p.z)));
        const float got = SampleWorld(*handle, p.x, p.y, p.z);
        EXPECT_EQ(std::memcmp(&got, &expected, sizeof got), 0)
            << "at (" << p.x << ", " << p.y << ", " << p.z << "): " << got << " vs " << expected;
    }
}

} // namespace
