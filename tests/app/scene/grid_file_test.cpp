// The command's one way into a .vdb file: what it refuses before OpenVDB
// sees the file, the message every failure becomes, and where a grid's
// active voxels lie when its writer recorded no statistics.
#include "grid_file.h"
#include "test_support.h"

#include <gmock/gmock.h>

#include <openvdb/io/File.h>

#include <sys/stat.h>

#include <cmath>
#include <limits>

namespace vdbshade::test {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

openvdb::FloatGrid::Ptr boxGrid(const std::string& name, const openvdb::CoordBBox& box)
{
    openvdb::initialize();
    openvdb::FloatGrid::Ptr grid = openvdb::FloatGrid::create(0.0f);
    grid->fill(box, 1.0f);
    grid->tree().voxelizeActiveTiles();
    grid->setName(name);
    return grid;
}

/// The message of the VdbFileError that listGrids throws, or "" if none.
std::string listingError(const std::filesystem::path& file)
{
    try {
        app::listGrids(file, true);
    } catch (const app::VdbFileError& e) {
        return e.what();
    }
    return {};
}

TEST(GridFile, EveryFailureIsOneMessageNamingTheFile)
{
    TempDir dir;
    ASSERT_EQ(::mkfifo((dir / "fifo.vdb").c_str(), 0600), 0);
    std::filesystem::create_directory(dir / "folder.vdb");
    writeText(dir / "junk.vdb", "not a vdb file at all");
    openvdb::io::File((dir / "heat.vdb").string()).write({boxGrid("heat", openvdb::CoordBBox({0, 0, 0}, {3, 3, 3}))});
    struct Case
    {
        const char* file;
        const char* listing; ///< after "<file>" ("": the listing reads the file)
        const char* grid;    ///< reading grid "density", after "<file>"
        app::GridFileKind kind;
    };
    // A FIFO or a folder is never opened: the open of a FIFO would wait for
    // a writer for ever. Every command says so in the same words.
    const Case cases[] = {
        {"missing.vdb", ": no such file", ": no such file", app::GridFileKind::Missing},
        {"fifo.vdb", " is a FIFO, not a regular file", " is a FIFO, not a regular file", app::GridFileKind::NotRegular},
        {"folder.vdb", " is a folder, not a regular file", " is a folder, not a regular file",
         app::GridFileKind::NotRegular},
        {"junk.vdb", ": cannot read the file: ", ": cannot read grid 'density': ", app::GridFileKind::Regular},
        {"heat.vdb", "", ": cannot read grid 'density': ", app::GridFileKind::Regular},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        const std::string file = (dir / c.file).string();
        const std::string listing = listingError(file);
        if (*c.listing) EXPECT_THAT(listing, StartsWith(file + c.listing));
        else EXPECT_EQ(listing, "");
        const app::GridFileCheck check = app::checkGridFilePath(file);
        EXPECT_EQ(check.kind, c.kind);
        EXPECT_EQ(check.problem, c.kind == app::GridFileKind::Regular ? "" : file + c.grid);

        app::GridParts parts;
        parts.activeBox = true;
        parts.whole = true;
        const app::GridRead read = app::readGrid(file, "density", parts);
        EXPECT_EQ(read.metadata, nullptr);
        EXPECT_EQ(read.whole, nullptr);
        EXPECT_THAT(read.error, StartsWith(file + c.grid));
        EXPECT_THAT(read.wholeError, StartsWith(file + c.grid));
        EXPECT_LT(read.error.size(), file.size() + 400);
    }
}

TEST(GridFile, WithoutRecordedStatisticsTheTreeGivesTheActiveVoxels)
{
    TempDir dir;
    const openvdb::CoordBBox box({-4, 2, 0}, {9, 5, 30});
    const openvdb::FloatGrid::Ptr grid = boxGrid("density", box);
    for (const bool stats : {true, false}) {
        SCOPED_TRACE(stats ? "recorded" : "not recorded");
        const std::filesystem::path file = dir / "grid.vdb";
        openvdb::io::File out(file.string());
        out.setGridStatsMetadataEnabled(stats);
        out.write({grid});
        openvdb::io::File in(file.string());
        in.open(/*delayLoad=*/false);
        ASSERT_EQ(bool(in.readGridMetadata("density")->getMetadata<openvdb::Vec3IMetadata>("file_bbox_min")), stats);
        in.close();

        const std::vector<app::GridSummary> grids = app::listGrids(file, true);
        ASSERT_EQ(grids.size(), 1u);
        EXPECT_EQ(grids[0].metadata->getName(), "density");
        EXPECT_EQ(grids[0].activeBox, box);
        EXPECT_EQ(grids[0].activeVoxels, box.volume());
        EXPECT_GT(grids[0].memoryBytes, 0u);

        app::GridParts parts;
        parts.activeBox = true;
        const app::GridRead read = app::readGrid(file, "density", parts);
        EXPECT_EQ(read.error, "");
        EXPECT_EQ(read.activeBox, box);
        EXPECT_EQ(read.whole, nullptr) << "not asked for";
    }
}

TEST(GridFile, ValueRangesLeaveOutAndCountNonFiniteValues)
{
    // Voxels and a tile of a leaf's size (512 voxels) of infinity or NaN,
    // and an inactive infinity, which is no active value.
    openvdb::initialize();
    const float inf = std::numeric_limits<float>::infinity();
    openvdb::FloatGrid::Ptr grid = boxGrid("density", openvdb::CoordBBox({0, 0, 0}, {7, 7, 7}));
    grid->tree().setValue(openvdb::Coord(1, 2, 3), -2.5f);
    grid->tree().setValue(openvdb::Coord(2, 2, 3), inf);
    grid->tree().setValue(openvdb::Coord(3, 2, 3), -inf);
    grid->tree().setValue(openvdb::Coord(4, 2, 3), std::nanf(""));
    grid->tree().setValueOff(openvdb::Coord(5, 2, 3), inf);
    grid->tree().addTile(1, openvdb::Coord(64, 0, 0), inf, /*active=*/true);
    openvdb::Int32Grid::Ptr flags = openvdb::Int32Grid::create(0);
    flags->tree().setValue(openvdb::Coord(0), -7);
    flags->tree().setValue(openvdb::Coord(9), 12);
    flags->setName("flags");
    TempDir dir;
    const std::filesystem::path file = dir / "values.vdb";
    openvdb::io::File(file.string()).write({grid, flags});

    const std::vector<app::GridSummary> grids = app::listGrids(file, true, true);
    ASSERT_EQ(grids.size(), 2u);
    const app::ValueRange& values = grids[0].metadata->getName() == "density" ? grids[0].values : grids[1].values;
    const app::ValueRange& ints = grids[0].metadata->getName() == "flags" ? grids[0].values : grids[1].values;
    EXPECT_TRUE(values.known);
    EXPECT_EQ(values.min, -2.5);
    EXPECT_EQ(values.max, 1.0);
    EXPECT_EQ(values.nonFinite, 3u + 512u);
    EXPECT_TRUE(ints.known);
    EXPECT_EQ(ints.min, -7.0);
    EXPECT_EQ(ints.max, 12.0);
    EXPECT_EQ(ints.nonFinite, 0u);

    // One grid read alone has the same range.
    app::GridParts parts;
    parts.valueRange = true;
    const app::GridRead read = app::readGrid(file, "density", parts);
    EXPECT_EQ(read.wholeError, "");
    EXPECT_EQ(read.values.min, values.min);
    EXPECT_EQ(read.values.max, values.max);
    EXPECT_EQ(read.values.nonFinite, values.nonFinite);
    EXPECT_EQ(read.whole, nullptr) << "not asked for";
}

} // namespace
} // namespace vdbshade::test
