// Hostile input to the built vdbshade command that needs files of its own:
// grid paths that are no regular files, grids whose voxels or blocks would
// make a march never end, bounds metadata that lies, output that can't be
// written. Each must end in bounded time with one message and a failing exit
// status (or, where the file is sound, in an image).

#include "command_runner.h"
#include "test_support.h"

#include <gmock/gmock.h>

#include <openvdb/io/File.h>
#include <openvdb/openvdb.h>

#include <sys/stat.h>

#include <climits>
#include <cstring>

namespace vdbshade::test {
namespace {

using ::testing::HasSubstr;

/// A 32x24 render of one grid file, "grid.vdb" in the test's folder.
const char* const kGridScene = R"({
  "options": {"width": 32, "height": 24},
  "nodes": [
    {"name": "density", "type": "VDBGridReaderScalar_ai",
     "params": {"FilePath": ".", "FileName": "grid", "GridName": "density"}},
    {"name": "s", "type": "VDBVolumeShaderSimple_ai", "params": {"Density": {"link": "density"}}}
  ]
})";

void WriteGrid(const std::filesystem::path& file, openvdb::FloatGrid::Ptr grid)
{
    grid->setName("density");
    openvdb::io::File(file.string()).write({grid});
}

TEST(GridPath, ThatIsNoRegularFileIsRefusedBeforeAnyNodeOpensIt)
{
    struct Case
    {
        const char* name;
        const char* expected;
    };
    for (const Case& c : {Case{"fifo", "is a FIFO, not a regular file"}, Case{"folder", "is a folder, not a regular file"},
                          Case{"device", "is a device, not a regular file"}}) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const std::filesystem::path grid = dir / "grid.vdb";
        if (std::string(c.name) == "fifo") {
            ASSERT_EQ(::mkfifo(grid.c_str(), 0600), 0);
        }
        if (std::string(c.name) == "folder") std::filesystem::create_directory(grid);
        if (std::string(c.name) == "device") std::filesystem::create_symlink("/dev/zero", grid);
        writeText(dir / "scene.json", kGridScene);
        // A reader that opened the FIFO would wait for a writer for ever.
        for (const char* args : {"render scene.json -o x.png", "probe scene.json density 0,0,0"}) {
            const Outcome run = vdbshade(dir.path(), args);
            ASSERT_TRUE(run.exited) << run.err;
            EXPECT_EQ(run.status, 2) << run.err;
            EXPECT_THAT(run.err, HasSubstr("scene.json:4:5: node 'density': the grid file " + grid.string() + " " +
                                           c.expected));
        }
        EXPECT_FALSE(std::filesystem::exists(dir / "x.png"));
    }
}

TEST(Output, ThatCannotBeWrittenFailsTheCommand)
{
    TempDir dir;
    writeText(dir / "scene.json", "{\"nodes\": [{\"name\": \"b\", \"type\": \"VDBBlackbody_ai\"}]}");
    for (const char* args : {"nodes", "probe scene.json b 0,0,0", "probe scene.json b --points points.txt"}) {
        SCOPED_TRACE(args);
        std::string points;
        for (int i = 0; i < 100000; ++i) points += "0 0 0\n";
        writeText(dir / "points.txt", points);
        const Outcome run = vdbshade(dir.path(), args, "/dev/full");
        ASSERT_TRUE(run.exited) << run.err;
        EXPECT_EQ(run.status, 1) << run.err;
        EXPECT_THAT(run.err, HasSubstr("vdbshade: cannot write the output: No space left on device"));
    }
}

TEST(PointsFile, StopsAtTheFirstMalformedLine)
{
    TempDir dir;
    writeText(dir / "scene.json", "{\"nodes\": [{\"name\": \"b\", \"type\": \"VDBBlackbody_ai\"}]}");
    writeText(dir / "points.txt", "0 0 0\n1 2\n" + std::string(1 << 20, 'x'));
    const Outcome run = vdbshade(dir.path(), "probe scene.json b --points points.txt");
    ASSERT_TRUE(run.exited) << run.err;
    EXPECT_EQ(run.status, 2);
    EXPECT_THAT(run.err, HasSubstr("points.txt:2: expected three numbers \"x y z\", got \"1 2\""));
}

// Grids whose own extent, in voxels, is beyond any march: refused with the
// estimate before rendering.
TEST(WorkEstimate, RefusesGridsThatNoMarchCouldCross)
{
    struct Case
    {
        const char* name;
        openvdb::FloatGrid::Ptr grid;
        const char* expected;
    };
    openvdb::initialize();
    // Voxels of (1, 1, 1e-12): one voxel per step is 1e-12 world units.
    openvdb::FloatGrid::Ptr thin = openvdb::FloatGrid::create(0.0f);
    thin->fill(openvdb::CoordBBox(openvdb::Coord(0), openvdb::Coord(7)), 1.0f);
    openvdb::math::Mat4d scale = openvdb::math::Mat4d::identity();
    scale.preScale(openvdb::Vec3d(1, 1, 1e-12));
    thin->setTransform(openvdb::math::Transform::createLinearTransform(scale));
    // Two blocks at the ends of the index range.
    openvdb::FloatGrid::Ptr far = openvdb::FloatGrid::create(0.0f);
    far->tree().setValue(openvdb::Coord(INT_MIN, 0, 0), 1.0f);
    far->tree().setValue(openvdb::Coord(INT_MAX - 7, 0, 0), 1.0f);
    for (const Case& c : {Case{"thin_voxels", thin, "steps per camera ray (a volume diagonal of 12.7 in steps of 1e-12)"},
                          Case{"blocks_at_int_limits", far, "steps per camera ray (a volume diagonal of 4.29e+09"}}) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        WriteGrid(dir / "grid.vdb", c.grid);
        writeText(dir / "scene.json", kGridScene);
        const Outcome run = vdbshade(dir.path(), "render scene.json -o x.png");
        ASSERT_TRUE(run.exited) << run.err;
        EXPECT_EQ(run.status, 2) << run.err;
        EXPECT_THAT(run.err, HasSubstr(c.expected));
        EXPECT_FALSE(std::filesystem::exists(dir / "x.png"));
    }
}

/// Overwrites the value of the Vec3i metadata @a name in the file's bytes.
void PatchVec3iMetadata(std::string& bytes, const std::string& name, int32_t value)
{
    const std::size_t at = bytes.find(name);
    ASSERT_NE(at, std::string::npos) << name;
    // name, then the type name "vec3i" with its length, the value's size (12)
    // and the value.
    const std::size_t valueAt = at + name.size() + 4 + 5 + 4;
    ASSERT_EQ(bytes.substr(at + name.size() + 4, 5), "vec3i");
    for (int axis = 0; axis < 3; ++axis) std::memcpy(&bytes[valueAt + 4 * std::size_t(axis)], &value, 4);
}

TEST(WorkEstimate, DistrustsBoundsMetadataWiderThanTheGrid)
{
    // A small grid whose file_bbox metadata says +-2^31: the march would take
    // billions of steps if it believed it.
    TempDir dir;
    openvdb::initialize();
    openvdb::FloatGrid::Ptr grid = openvdb::FloatGrid::create(0.0f);
    grid->fill(openvdb::CoordBBox(openvdb::Coord(-4), openvdb::Coord(3)), 1.0f);
    grid->setTransform(openvdb::math::Transform::createLinearTransform(0.25));
    WriteGrid(dir / "grid.vdb", grid);
    std::string bytes = readFile(dir / "grid.vdb");
    PatchVec3iMetadata(bytes, "file_bbox_min", INT_MIN);
    PatchVec3iMetadata(bytes, "file_bbox_max", INT_MAX);
    writeText(dir / "grid.vdb", bytes);
    // Whether or not the density grid is mapped for skipping empty space.
    const std::string whole = std::string(kGridScene).replace(std::string(kGridScene).find("\"width\""), 0,
                                                              "\"skip_empty_space\": false, ");
    for (const std::string& scene : {std::string(kGridScene), whole}) {
        SCOPED_TRACE(scene);
        writeText(dir / "scene.json", scene);
        const Outcome run = vdbshade(dir.path(), "render scene.json -o x.png");
        ASSERT_TRUE(run.exited) << run.err;
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_TRUE(std::filesystem::exists(dir / "x.png"));
        std::filesystem::remove(dir / "x.png");
    }
}

} // namespace
} // namespace vdbshade::test
