// The built vdbshade command against input made to slip past its limits and
// its checks: work that the estimate misses, bounds that lie, a background
// that is not a number, and command lines that its library refuses.
#include "app_test_support.h"
#include "command_runner.h"

#include <ImfRgbaFile.h>
#include <gmock/gmock.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <vector>

namespace vdbshade::test {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

/// Two specks of density, 3 voxels wide, at opposite corners of a box
/// 2000 voxels wide, which the starter scene frames whole: each smaller on
/// the image than the spacing of the estimate's rays.
void writeSpecksFile(const std::filesystem::path& file)
{
    openvdb::initialize();
    openvdb::FloatGrid::Ptr grid = openvdb::FloatGrid::create(0.0f);
    grid->fill(openvdb::CoordBBox({0, 0, 0}, {2, 2, 2}), 1.0f, /*active=*/true);
    grid->fill(openvdb::CoordBBox({1997, 1997, 1997}, {1999, 1999, 1999}), 1.0f, /*active=*/true);
    grid->setName("density");
    grid->setGridClass(openvdb::GRID_FOG_VOLUME);
    grid->setTransform(openvdb::math::Transform::createLinearTransform(0.1));
    openvdb::io::File(file.string()).write({grid});
}

/// The pixels of an EXR file, RGBA in rows: the files' records differ with
/// the scenes that wrote them.
std::vector<float> exrPixels(const std::filesystem::path& file)
{
    Imf::RgbaInputFile exr(file.string().c_str());
    const Imath::Box2i window = exr.dataWindow();
    const int width = window.max.x - window.min.x + 1;
    const int height = window.max.y - window.min.y + 1;
    std::vector<Imf::Rgba> rgba(std::size_t(width) * std::size_t(height));
    exr.setFrameBuffer(rgba.data() - window.min.x - window.min.y * width, 1, std::size_t(width));
    exr.readPixels(window.min.y, window.max.y);
    std::vector<float> values;
    for (const Imf::Rgba& p : rgba) values.insert(values.end(), {p.r, p.g, p.b, p.a});
    return values;
}

TEST(Limits, AFrameThatPassesItsCapWhileItRendersStopsWithExitTwo)
{
    TempDir dir;
    writeSpecksFile(dir.path() / "specks.vdb");
    const struct
    {
        std::string args;
        int status;
        const char* expected;
    } cases[] = {
        // The estimate's rays miss the specks: the cap stops the frame as
        // it renders, --no-limits or not. (Single scattering: fast
        // scattering's lattice, counted whole beforehand, would not miss them.)
        {"render specks.vdb -o x.exr --exact-shadows --scattering single --max-samples 1", 2,
         "more than 1 node evaluations ("},
        {"render specks.vdb -o x.exr --exact-shadows --scattering single --max-samples 1 --no-limits", 2,
         "stopped; lower the resolution or samples"},
        {"render specks.vdb -o x.exr --exact-shadows", 0, "1 frame of"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args);
        const Outcome run = vdbshade(dir, c.args);
        EXPECT_EQ(run.status, c.status) << run.err;
        EXPECT_THAT(run.err, HasSubstr(c.expected));
        if (c.status == 2) {
            EXPECT_THAT(run.err, HasSubstr("vdbshade render: frame 1: "));
        }
        EXPECT_EQ(std::filesystem::exists(dir.path() / "x.exr"), c.status == 0);
        std::filesystem::remove(dir.path() / "x.exr");
    }
}

// The command-line library's refusals come out as the command's own: their
// controls escaped, and a mistyped option with the one meant.
TEST(Limits, CommandLineLibraryRefusalsAreEscapedAndSuggest)
{
    TempDir dir;
    const struct
    {
        const char* args;
        const char* expected;
        const char* absent;
    } cases[] = {
        {"render --sampels 4 x.vdb", "not expected: x.vdb --sampels (did you mean --samples?)\n", "\x1b"},
        {"render x.vdb --max-sample=9", "--max-sample=9 (did you mean --max-samples?)", "\x1b"},
        {"render x.vdb --zzzzzz", "The following argument was not expected: --zzzzzz\n", "did you mean"},
        {"render \"$(printf 'a\\033[2Jb.vdb')\" \"$(printf 'c\\033[0m.vdb')\"", "c\\x1b[0m.vdb", "\x1b"},
        {"scene x.vdb --up", "--up: 1 required TEXT missing", "\x1b"},
        {"render x.vdb --samples 0", "vdbshade render: --samples: expected 1 to 65536\n", "\x1b"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args);
        const Outcome run = vdbshade(dir, c.args);
        EXPECT_EQ(run.status, 2);
        EXPECT_THAT(run.err, HasSubstr(c.expected));
        EXPECT_THAT(run.err, Not(HasSubstr(c.absent)));
    }
}

/// A cube of density 10 voxels wide whose file records the active box as
/// @a recorded (the writer's statistics off), and whose background is
/// @a background.
void writeCubeFile(const std::filesystem::path& file, const openvdb::CoordBBox& recorded, float background = 0.0f)
{
    openvdb::initialize();
    openvdb::FloatGrid::Ptr grid = openvdb::FloatGrid::create(background);
    grid->fill(openvdb::CoordBBox({-5, -5, -5}, {4, 4, 4}), 1.0f, /*active=*/true);
    grid->setName("density");
    grid->setGridClass(openvdb::GRID_FOG_VOLUME);
    grid->setTransform(openvdb::math::Transform::createLinearTransform(0.1));
    grid->insertMeta(openvdb::GridBase::META_FILE_BBOX_MIN, openvdb::Vec3IMetadata(recorded.min().asVec3i()));
    grid->insertMeta(openvdb::GridBase::META_FILE_BBOX_MAX, openvdb::Vec3IMetadata(recorded.max().asVec3i()));
    grid->insertMeta(openvdb::GridBase::META_FILE_VOXEL_COUNT, openvdb::Int64Metadata(1000));
    openvdb::io::File out(file.string());
    out.setGridStatsMetadataEnabled(false);
    out.write({grid});
}

/// A scene of the cube in grids/NAME.vdb, framed the same whatever its file says.
std::string cubeScene(const std::string& name)
{
    return R"({"options": {"width": 24, "height": 16, "seed": 3},
      "camera": {"position": [0.5, 0.6, 3], "look_at": [0, 0, 0], "fov": 40},
      "lights": [{"direction": [1, -1, -1], "intensity": 6}],
      "nodes": [
        {"name": "density", "type": "VDBGridReaderScalar_ai",
         "params": {"FilePath": "grids", "FileName": ")" + name + R"(", "GridName": "density"}},
        {"name": "smoke", "type": "VDBVolumeShaderSimple_ai", "params": {"Density": {"link": "density"}}}]})";
}

// Whatever box a file records, the tree's own wins once it is read: a box
// that lies small clips nothing, info tells the tree's, and the starter
// scene's camera frames the whole tree. A background that is not a number
// is noted, and info shows it.
TEST(Limits, RecordedBoxesAndBackgroundsDoNotPassSilently)
{
    TempDir dir;
    std::filesystem::create_directories(dir.path() / "grids");
    const openvdb::CoordBBox truth({-5, -5, -5}, {4, 4, 4});
    writeCubeFile(dir.path() / "grids/honest.vdb", truth);
    writeCubeFile(dir.path() / "grids/small.vdb", openvdb::CoordBBox({-5, -5, -5}, {-4, -4, -4}));
    writeCubeFile(dir.path() / "grids/large.vdb", openvdb::CoordBBox({-500, -5, -5}, {400, 4, 4}));
    writeCubeFile(dir.path() / "grids/nan.vdb", truth, std::nanf(""));
    const std::string box = "world box      (-0.55, -0.55, -0.55) to (0.45, 0.45, 0.45), size 1 x 1 x 1\n";
    for (const char* name : {"honest", "small", "large"}) {
        SCOPED_TRACE(name);
        const Outcome info = vdbshade(dir, std::string("info grids/") + name + ".vdb");
        EXPECT_EQ(info.status, 0) << info.err;
        EXPECT_THAT(info.out, HasSubstr(box));
        writeText(dir.path() / (std::string(name) + ".json"), cubeScene(name));
        const Outcome run = vdbshade(dir, std::string("render ") + name + ".json -o " + name + ".exr");
        EXPECT_EQ(run.status, 0) << run.err;
        const Outcome scene = vdbshade(dir, std::string("scene grids/") + name + ".vdb -o " + name + "-starter.json");
        EXPECT_EQ(scene.status, 0) << scene.err;
    }
    const auto view = [&](const char* name) {
        const nlohmann::json scene =
            nlohmann::json::parse(readFile(dir.path() / (std::string(name) + "-starter.json")));
        return nlohmann::json::array({scene["camera"], scene["lights"], scene["nodes"].back()["params"]});
    };
    EXPECT_EQ(view("small"), view("honest"));
    EXPECT_EQ(view("large"), view("honest"));
    const std::vector<float> honest = exrPixels(dir.path() / "honest.exr");
    ASSERT_FALSE(honest.empty());
    EXPECT_NE(*std::min_element(honest.begin(), honest.end()), *std::max_element(honest.begin(), honest.end()))
        << "the cube is not in the picture";
    EXPECT_EQ(exrPixels(dir.path() / "small.exr"), honest);
    EXPECT_EQ(exrPixels(dir.path() / "large.exr"), honest);

    const Outcome info = vdbshade(dir, "info grids/nan.vdb");
    EXPECT_THAT(info.out, HasSubstr("    background     nan (not finite: read outside the active voxels)\n"));
    EXPECT_THAT(vdbshade(dir, "info grids/honest.vdb").out, Not(HasSubstr("background")));
    writeText(dir.path() / "nan.json", cubeScene("nan"));
    const Outcome run = vdbshade(dir, "render nan.json -o nan.exr");
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_THAT(run.err, HasSubstr("grids/nan.vdb: the background of grid 'density' is nan: "));
}

} // namespace
} // namespace vdbshade::test
