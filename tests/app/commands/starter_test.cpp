// A user's own cache, start to finish: vdbshade info, the starter scene of
// a .vdb file with its automatic framing, the host's range node that maps a
// temperature into kelvin, the integrator's clamping of negative light, the
// PNG tone curve, and real files from other tools.
#include "app_test_support.h"
#include "command_runner.h"

#include "framing.h"
#include "image_io.h"
#include "volume_integrator.h"
#include "render.h"
#include "standard_nodes.h"
#include "starter_scene.h"
#include "tone_curve.h"

#include <OpenEXR/ImfRgbaFile.h>
#include <openvdb/tools/LevelSetSphere.h>

#include <gmock/gmock.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <limits>

namespace vdbshade::test {
namespace {

using ::testing::HasSubstr;
using app::BBox;
using app::Vec3;

/// Writes float grids filled over @a box (index space) with a transform of
/// @a voxelSize and @a offset, rotated so that the grid's k axis points
/// along world z when @a zUp.
openvdb::FloatGrid::Ptr boxGrid(const std::string& name, const openvdb::CoordBBox& box, float value, double voxelSize,
                                const openvdb::Vec3d& offset = openvdb::Vec3d(0.0))
{
    openvdb::FloatGrid::Ptr grid = openvdb::FloatGrid::create(0.0f);
    grid->fill(box, value, /*active=*/true);
    grid->tree().voxelizeActiveTiles();
    openvdb::math::Transform::Ptr xform = openvdb::math::Transform::createLinearTransform(voxelSize);
    xform->postTranslate(offset);
    grid->setTransform(xform);
    grid->setName(name);
    grid->setGridClass(openvdb::GRID_FOG_VOLUME);
    return grid;
}

/// A temperature of 0 to 1 rising along x over the box.
openvdb::FloatGrid::Ptr rampGrid(const std::string& name, const openvdb::CoordBBox& box, double voxelSize)
{
    openvdb::FloatGrid::Ptr grid = openvdb::FloatGrid::create(0.0f);
    auto acc = grid->getAccessor();
    for (auto it = box.begin(); it; ++it)
        acc.setValue(*it, float((*it).x() - box.min().x()) / float(box.max().x() - box.min().x()));
    grid->setTransform(openvdb::math::Transform::createLinearTransform(voxelSize));
    grid->setName(name);
    return grid;
}

void write(const std::filesystem::path& file, const openvdb::GridPtrVec& grids)
{
    openvdb::initialize();
    openvdb::io::File(file.string()).write(grids);
}

std::vector<Imf::Rgba> readExr(const std::filesystem::path& file, int& width, int& height)
{
    Imf::RgbaInputFile exr(file.string().c_str());
    const Imath::Box2i w = exr.dataWindow();
    width = w.max.x - w.min.x + 1;
    height = w.max.y - w.min.y + 1;
    std::vector<Imf::Rgba> px(std::size_t(width) * std::size_t(height));
    exr.setFrameBuffer(px.data() - w.min.x - w.min.y * width, 1, std::size_t(width));
    exr.readPixels(w.min.y, w.max.y);
    return px;
}

// --- the range node, through the host as a scene uses it ------------------

class StandardNodeTest : public SceneTest
{
protected:
    void SetUp() override
    {
        SceneTest::SetUp();
        host::addStandardNodes(*universe);
    }
};

TEST_F(StandardNodeTest, RangeRemapsClampsAndTakesLinks)
{
    struct Case
    {
        float input, inMin, inMax, outMin, outMax;
        bool clamp;
        float expected;
    } cases[] = {
        {0.5f, 0, 1, 500, 3000, false, 1750},   // the middle of a 0-1 temperature
        {0.0f, 0, 0.76f, 500, 3000, false, 500},
        {0.76f, 0, 0.76f, 500, 3000, false, 3000},
        {1.5f, 0, 1, 500, 3000, false, 4250},   // extrapolates
        {1.5f, 0, 1, 500, 3000, true, 3000},    // unless clamped
        {-2.0f, 0, 1, 500, 3000, true, 500},
        {3.0f, 4, 2, 0, 10, false, 5},          // a reversed input range
        {1.0f, 2, 2, 0, 10, false, 0},          // an empty one: a step
        {2.0f, 2, 2, 0, 10, false, 10},
        {NAN, 0, 1, 500, 3000, true, 500},
    };
    for (const Case& c : cases) {
        EXPECT_FLOAT_EQ(host::remapRange(c.input, c.inMin, c.inMax, c.outMin, c.outMax, c.clamp), c.expected)
            << c.input << " from [" << c.inMin << ", " << c.inMax << "] onto [" << c.outMin << ", " << c.outMax << "]"
            << (c.clamp ? " clamped" : "");
    }

    // Linked as the starter scene links it: grid -> range -> blackbody, and
    // multiply scaling the grid first.
    writeBoxGrid(dir / "t.vdb", "temperature", 0.8f, openvdb::CoordBBox({-4, -4, -4}, {4, 4, 4}), 0.25);
    build(R"({"nodes": [
      {"name": "t", "type": "VDBGridReaderScalar_ai", "params": {"FilePath": ".", "FileName": "t", "GridName": "temperature"}},
      {"name": "half", "type": "multiply", "params": {"input1": {"link": "t"}, "input2": 0.5}},
      {"name": "k", "type": "range", "params": {"input": {"link": "half"}, "input_max": 0.76,
                                             "output_min": 500, "output_max": 3000, "clamp": true}},
      {"name": "bb", "type": "VDBBlackbody_ai", "params": {"temperature": {"link": "k"}}}]})");
    EXPECT_FLOAT_EQ(eval(universe->node("half"), {0, 0, 0}).result.flt, 0.4f);
    EXPECT_NEAR(eval(universe->node("k"), {0, 0, 0}).result.flt, 500 + 2500 * 0.4f / 0.76f, 1e-2);
    EXPECT_FLOAT_EQ(eval(universe->node("k"), {50, 0, 0}).result.flt, 500.0f) << "outside the grid: 0 K -> 500";
    const RGB hot = eval(universe->node("bb"), {0, 0, 0}).result.rgb; // about 1815 K: orange
    EXPECT_GT(hot.r, 0.5f);
    EXPECT_GT(hot.r, hot.b);
    EXPECT_TRUE(log.texts(host::Severity::Warning).empty());
}

// --- framing --------------------------------------------------------------

TEST(Framing, EveryCornerOfTheBoxProjectsInsideTheImage)
{
    struct Case
    {
        BBox box;
        app::UpAxis up;
        int width, height;
    } cases[] = {
        {BBox(Vec3(-1, 0, -1), Vec3(1, 4, 1)), app::UpAxis::Y, 480, 360},           // a tall column
        {BBox(Vec3(-50, -50, 0), Vec3(50, 50, 30)), app::UpAxis::Z, 640, 360},      // Z-up, wide
        {BBox(Vec3(1e4, 2e4, -3e4), Vec3(1e4 + 2, 2e4 + 1, -3e4 + 0.5)), app::UpAxis::Y, 320, 240}, // far away
        {BBox(Vec3(0, 0, 0), Vec3(10, 0.01, 10)), app::UpAxis::Y, 200, 400},        // flat, portrait
    };
    for (const Case& c : cases) {
        const app::Camera camera = app::frameBox(c.box, c.up, 40.0, c.width, c.height);
        EXPECT_FALSE(c.box.isInside(camera.position)) << "the camera is outside the volume";
        const app::PinholeCamera pinhole(camera, c.width, c.height);
        // Project each corner into the image, then check that the camera's
        // own ray through that pixel points at the corner.
        const Vec3 f = (camera.lookAt - camera.position).unit();
        const Vec3 r = f.cross(camera.up).unit();
        const Vec3 u = r.cross(f);
        const double tanHalf = std::tan(0.5 * camera.fov * M_PI / 180.0);
        double nearestEdge = 1.0; // of the corners to the image's edges, as a fraction of its half size
        for (int i = 0; i < 8; ++i) {
            const Vec3 p(i & 1 ? c.box.max().x() : c.box.min().x(), i & 2 ? c.box.max().y() : c.box.min().y(),
                         i & 4 ? c.box.max().z() : c.box.min().z());
            const Vec3 q = p - camera.position;
            ASSERT_GT(q.dot(f), 0.0) << "corner " << i << " is behind the camera";
            const double sx = q.dot(r) / q.dot(f) / (tanHalf * c.width / c.height);
            const double sy = q.dot(u) / q.dot(f) / tanHalf;
            const double x = (sx + 1.0) * 0.5 * c.width, y = (1.0 - sy) * 0.5 * c.height;
            EXPECT_TRUE(x > 0 && x < c.width && y > 0 && y < c.height) << "corner " << i << " at " << x << ", " << y;
            const app::Ray ray = pinhole.ray(x, y);
            EXPECT_NEAR(ray.dir.dot(q.unit()), 1.0, 1e-9) << "corner " << i;
            nearestEdge = std::min({nearestEdge, 1.0 - std::abs(sx), 1.0 - std::abs(sy)});
        }
        // Framed tight: some corner comes within the margin of an edge.
        EXPECT_LT(nearestEdge, 0.1);
        EXPECT_GT(nearestEdge, 0.0);
    }
}

// --- the starter scene and the commands, run as a user runs them ----------

class StarterTest : public ::testing::Test
{
protected:
    TempDir dir;
};

TEST_F(StarterTest, InfoDescribesEveryKindOfFileAndFailsClearly)
{
    const openvdb::CoordBBox box({0, 0, 0}, {9, 19, 4});
    write(dir / "zup.vdb", {boxGrid("density", box, 0.5f, 0.1)});
    write(dir / "far.vdb", {boxGrid("density", box, 2.0f, 1.0, openvdb::Vec3d(1e5, -2e5, 3e5))});
    write(dir / "fire.vdb", {boxGrid("density", box, 1.0f, 0.1), rampGrid("temperature", box, 0.1)});
    openvdb::FloatGrid::Ptr sphere = openvdb::tools::createLevelSetSphere<openvdb::FloatGrid>(1.0f, openvdb::Vec3f(0), 0.1f);
    sphere->setName("surface");
    write(dir / "sphere.vdb", {sphere});
    openvdb::Vec3SGrid::Ptr vel = openvdb::Vec3SGrid::create();
    vel->fill(box, openvdb::Vec3s(1, 0, 0));
    vel->setName("vel");
    write(dir / "vel.vdb", {vel});
    for (int f : {1, 2, 3}) write(dir / ("seq.000" + std::to_string(f) + ".vdb"), {boxGrid("density", box, 1.0f, 0.1)});
    // Grids whose writer recorded these sizes in memory, printed in binary units.
    const struct
    {
        int64_t bytes;
        const char* printed;
    } sizes[] = {{512, "512 bytes"}, {1536, "1.5 KiB"}, {3 << 20, "3.0 MiB"}, {int64_t(11) << 29, "5.5 GiB"}};
    openvdb::GridPtrVec sized;
    for (const auto& size : sizes) {
        openvdb::FloatGrid::Ptr grid = boxGrid("b" + std::to_string(size.bytes), box, 1.0f, 0.1);
        grid->addStatsMetadata();
        grid->insertMeta(openvdb::GridBase::META_FILE_MEM_BYTES, openvdb::Int64Metadata(size.bytes));
        sized.push_back(grid);
    }
    openvdb::io::File sizesFile((dir / "sizes.vdb").string());
    sizesFile.setGridStatsMetadataEnabled(false); // keeps the sizes above
    sizesFile.write(sized);

    Outcome run = vdbshade(dir, "info zup.vdb far.vdb fire.vdb sphere.vdb vel.vdb seq.0002.vdb sizes.vdb");
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_THAT(run.out, HasSubstr("grid 'density'  float, fog volume"));
    EXPECT_THAT(run.out, HasSubstr("world box      (-0.05, -0.05, -0.05) to (0.95, 1.95, 0.45), size 1 x 2 x 0.5"));
    EXPECT_THAT(run.out, HasSubstr("(99999.5, -200000, 300000) to (100010, -199980, 300004), size 10 x 20 x 5"));
    EXPECT_THAT(run.out, HasSubstr("active voxels  1000"));
    EXPECT_THAT(run.out, HasSubstr("values         2 to 2"));
    EXPECT_THAT(run.out, HasSubstr("grid 'temperature'  float"));
    EXPECT_THAT(run.out, HasSubstr("values         0 to 1"));
    EXPECT_THAT(run.out, HasSubstr("grid 'surface'  float, level set"));
    EXPECT_THAT(run.out, HasSubstr("grid 'vel'  vec3s"));
    EXPECT_THAT(run.out, HasSubstr("sequence     seq.$F4.vdb, frames 1-3 on disk (3 files)"));
    EXPECT_THAT(run.out, HasSubstr("memory"));
    for (const auto& size : sizes) {
        const std::size_t grid = run.out.find("grid 'b" + std::to_string(size.bytes) + "'");
        const std::size_t memory = run.out.find("    memory ", grid);
        ASSERT_NE(memory, std::string::npos) << size.printed << "\n" << run.out;
        EXPECT_EQ(run.out.substr(memory, run.out.find('\n', memory) - memory),
                  std::string("    memory         ") + size.printed);
    }

    run = vdbshade(dir, "info fire.vdb missing.vdb");
    EXPECT_EQ(run.status, 2);
    EXPECT_THAT(run.out, HasSubstr("fire.vdb"));
    EXPECT_THAT(run.err, HasSubstr("missing.vdb: no such file"));
    writeText(dir / "junk.vdb", "not a vdb file at all");
    run = vdbshade(dir, "info junk.vdb");
    EXPECT_EQ(run.status, 2);
    EXPECT_THAT(run.err, HasSubstr("junk.vdb: cannot read the file"));

    // No float grid: render and scene say so, and name what there is.
    for (const char* command : {"render vel.vdb -q", "scene vel.vdb"}) {
        run = vdbshade(dir, command);
        EXPECT_EQ(run.status, 2) << command;
        EXPECT_THAT(run.err, HasSubstr("vel.vdb: no float grid to use as a density")) << command;
        EXPECT_THAT(run.err, HasSubstr("'vel' vec3s")) << command;
    }
}

TEST_F(StarterTest, RenderOfAVdbFileFramesTheVolumeAndMakesTheTemperatureGlow)
{
    // A Z-up slab far from the origin, with a 0-1 temperature, as frames 1-2
    // of a sequence.
    const openvdb::CoordBBox box({0, 0, 0}, {39, 29, 9});
    const openvdb::Vec3d offset(5000, -3000, 700);
    for (int f : {1, 2}) {
        auto density = boxGrid("density", box, 1.0f, 0.1, offset);
        auto temperature = rampGrid("temperature", box, 0.1);
        temperature->setTransform(density->transform().copy());
        write(dir / ("fire.000" + std::to_string(f) + ".vdb"), {density, temperature});
    }
    Outcome run = vdbshade(dir, "render fire.0001.vdb --up z --res 64x48 --samples 2 -o 'img.$F4.exr'");
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_THAT(run.err, HasSubstr("2 frames of 64x48, 2 samples per pixel"));
    ASSERT_TRUE(std::filesystem::exists(dir / "img.0002.exr"));

    int w = 0, h = 0;
    const std::vector<Imf::Rgba> px = readExr(dir / "img.0001.exr", w, h);
    ASSERT_EQ(w, 64);
    ASSERT_EQ(h, 48);
    // The whole slab in the picture with a margin: lit in the middle,
    // nothing along every edge (an EXR holds the volume alone).
    auto off = [&](int x, int y) {
        const Imf::Rgba& p = px[std::size_t(y * w + x)];
        return std::abs(float(p.r)) + std::abs(float(p.g)) + std::abs(float(p.b));
    };
    EXPECT_GT(off(w / 2, h / 2), 0.05f);
    float edge = 0.0f;
    for (int x = 0; x < w; ++x) edge = std::max({edge, off(x, 0), off(x, h - 1)});
    for (int y = 0; y < h; ++y) edge = std::max({edge, off(0, y), off(w - 1, y)});
    EXPECT_LT(edge, 1e-3f);
    // The temperature glows, redder than blue somewhere; nothing negative.
    float glow = 0.0f, lowest = 0.0f;
    for (const Imf::Rgba& p : px) {
        glow = std::max(glow, float(p.r) - float(p.b));
        lowest = std::min({lowest, float(p.r), float(p.g), float(p.b)});
    }
    EXPECT_GT(glow, 0.2f);
    EXPECT_GE(lowest, 0.0f);

    // The scene command writes the same scene, to edit and render.
    run = vdbshade(dir, "scene fire.0001.vdb --up z --res 64x48 --samples 2 -o scenes/fire.json");
    ASSERT_EQ(run.status, 0) << run.err;
    const nlohmann::json scene = nlohmann::json::parse(readFile(dir / "scenes/fire.json"));
    EXPECT_EQ(scene["options"]["frames"], nlohmann::json::array({1, 2}));
    EXPECT_EQ(scene["nodes"][0]["params"]["FilePath"], "..") << "relative to the scene file";
    EXPECT_EQ(scene["nodes"][0]["params"]["FileName"], "fire.$F4");
    EXPECT_EQ(scene["nodes"][2]["type"], "range");
    EXPECT_EQ(scene["nodes"][2]["params"]["output_max"], 2100.0);
    EXPECT_EQ(scene["nodes"][2]["params"]["input_max"], 1.0);
    run = vdbshade(dir, "render scenes/fire.json -o 'again.$F4.exr' -q");
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(readFile(dir / "again.0001.exr"), readFile(dir / "img.0001.exr"));

    run = vdbshade(dir, "render fire.0001.vdb --res 64 -q");
    EXPECT_EQ(run.status, 2);
    EXPECT_THAT(run.err, HasSubstr("--res 64: expected WIDTHxHEIGHT"));
    run = vdbshade(dir, "render fire.0001.vdb --up x -q");
    EXPECT_EQ(run.status, 2);
    EXPECT_THAT(run.err, HasSubstr("--up x: expected y or z"));
}

TEST_F(StarterTest, NonFiniteValuesAreLeftOutOfTheRangesAndCounted)
{
    // One voxel of infinity (or NaN) in a grid of a simulation's frame: the
    // ranges that info prints and that the starter scene is scaled by are
    // the finite values'; each grid that holds such voxels is named once.
    const openvdb::CoordBBox box({0, 0, 0}, {15, 15, 15});
    const float inf = std::numeric_limits<float>::infinity();
    struct Case
    {
        const char* grid; ///< the grid given the values below
        std::vector<float> values;
        const char* info; ///< the line info prints for that grid
    };
    const Case cases[] = {
        {"density", {inf}, "non-finite     1 voxel (infinity or NaN), left out of the values"},
        {"temperature", {inf, -inf, std::nanf("")}, "non-finite     3 voxels (infinity or NaN), left out of the values"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.grid);
        auto density = boxGrid("density", box, 0.5f, 0.1);
        auto temperature = rampGrid("temperature", box, 0.1);
        openvdb::FloatGrid& damaged = std::string(c.grid) == "density" ? *density : *temperature;
        for (std::size_t i = 0; i < c.values.size(); ++i)
            damaged.tree().setValue(openvdb::Coord(int(i) + 3, 4, 5), c.values[i]);
        write(dir / "fire.vdb", {density, temperature});
        const std::string note = "note: fire.vdb: grid '" + std::string(c.grid) + "' holds " +
                                 std::to_string(c.values.size()) + " voxel";

        Outcome run = vdbshade(dir, "info fire.vdb");
        ASSERT_EQ(run.status, 0) << run.err;
        EXPECT_THAT(run.out, HasSubstr("values         0.5 to 0.5"));
        EXPECT_THAT(run.out, HasSubstr("values         0 to 1\n"));
        EXPECT_THAT(run.out, HasSubstr(c.info));
        EXPECT_THAT(run.out, ::testing::Not(HasSubstr(" inf"))) << run.out;

        // The scene is that of the finite values: 0.5 the peak density, 0 to
        // 1 the temperature's range.
        run = vdbshade(dir, "scene fire.vdb -o fire.json");
        ASSERT_EQ(run.status, 0) << run.err;
        EXPECT_THAT(run.err, HasSubstr(note));
        const nlohmann::json scene = nlohmann::json::parse(readFile(dir / "fire.json"));
        EXPECT_EQ(scene["nodes"][2]["params"]["input_min"], 0.0);
        EXPECT_EQ(scene["nodes"][2]["params"]["input_max"], 1.0);
        const nlohmann::json& shader = scene["nodes"][4]["params"];
        // Measured through the finite voxels alone.
        EXPECT_TRUE(std::isfinite(shader["DensityBeautyMult"].get<double>()));
        EXPECT_GT(shader["DensityBeautyMult"].get<double>(), 0.0);

        run = vdbshade(dir, "render fire.vdb --res 32x24 --samples 1 -o fire.exr");
        ASSERT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(run.err.find(note), run.err.rfind(note)) << "one note: " << run.err;
        EXPECT_THAT(run.err, HasSubstr(note));
        int w = 0, h = 0;
        float alpha = 0.0f;
        for (const Imf::Rgba& p : readExr(dir / "fire.exr", w, h)) alpha = std::max(alpha, float(p.a));
        EXPECT_GT(alpha, 0.5f) << "the volume is in the picture";
    }
}

TEST_F(StarterTest, SceneWithoutACameraIsFramedAutomatically)
{
    write(dir / "cube.vdb", {boxGrid("density", openvdb::CoordBBox({0, 0, 0}, {9, 9, 9}), 5.0f, 1.0,
                                     openvdb::Vec3d(100, 0, 0))});
    writeText(dir / "scene.json", R"({"options": {"width": 40, "height": 30},
      "nodes": [{"name": "d", "type": "VDBGridReaderScalar_ai", "params": {"FilePath": ".", "FileName": "cube", "GridName": "density"}},
                {"name": "s", "type": "VDBVolumeShaderSimple_ai", "params": {"Density": {"link": "d"}}}]})");
    const Outcome run = vdbshade(dir, "render scene.json -o img.exr -q");
    ASSERT_EQ(run.status, 0) << run.err;
    int w = 0, h = 0;
    const std::vector<Imf::Rgba> px = readExr(dir / "img.exr", w, h);
    EXPECT_GT(float(px[std::size_t(15 * w + 20)].a), 0.99f) << "the cube, 100 units off the origin, is in view";
    EXPECT_LT(float(px[0].a), 0.01f);
}

/// What a starter scene's frame shows: how much of it the volume covers,
/// how many pixels burn near white, and how far red any pixel glows over
/// blue.
struct Picture
{
    float covered = 0;    ///< the part not of the background colour
    int nearWhite = 0;    ///< pixels whose every channel is above 0.9
    float glow = 0;       ///< the largest red minus blue
};

Picture look(const std::filesystem::path& exr)
{
    int w = 0, h = 0;
    Picture pic;
    const std::vector<Imf::Rgba> px = readExr(exr, w, h);
    for (const Imf::Rgba& p : px) {
        // An EXR holds the volume alone: its background is nothing.
        const float off = std::abs(float(p.r)) + std::abs(float(p.g)) + std::abs(float(p.b));
        pic.covered += off > 0.01f ? 1.0f / float(px.size()) : 0.0f;
        pic.nearWhite += std::min({float(p.r), float(p.g), float(p.b)}) > 0.9f;
        pic.glow = std::max(pic.glow, float(p.r) - float(p.b));
    }
    return pic;
}

/// A ball of fire of @a name, 12 voxels across: its values fall from @a hi
/// at the middle to @a lo at the edge, as the square of the distance.
openvdb::FloatGrid::Ptr fireGrid(const std::string& name, float lo, float hi)
{
    openvdb::FloatGrid::Ptr grid = openvdb::FloatGrid::create(0.0f);
    auto acc = grid->getAccessor();
    const openvdb::CoordBBox box({-6, -6, -6}, {6, 6, 6});
    for (auto it = box.begin(); it; ++it) {
        const double r = (*it).asVec3d().length() / 6.0;
        if (r <= 1.0) acc.setValue(*it, float(lo + (hi - lo) * (1.0 - r * r)));
    }
    grid->setTransform(openvdb::math::Transform::createLinearTransform(0.1));
    grid->setName(name);
    grid->setGridClass(openvdb::GRID_FOG_VOLUME);
    return grid;
}

TEST_F(StarterTest, FireGridsAreReadAsTheirWritersMeantThem)
{
    auto density = [&] { return fireGrid("density", 0.0f, 1.0f); };
    auto empty = [](const std::string& name) {
        openvdb::FloatGrid::Ptr g = openvdb::FloatGrid::create(0.0f);
        g->setName(name);
        return g;
    };
    const struct Case
    {
        const char* what;
        openvdb::GridPtrVec grids;
        const char* line; ///< what the render says it took
        bool glows;
        const char* glowLink; ///< what the blackbody reads: "kelvin", the range node, for any fire
    } cases[] = {
        {"kelvin", {density(), fireGrid("temperature", 300, 2500)},
         "density 'density'; fire 'temperature' (300 to 2500 K, mapped onto 300 to 2100 K)", true, "kelvin"},
        {"flames", {density(), fireGrid("flames", 0, 1)},
         "density 'density'; fire 'flames' (0 to 1, mapped onto 300 to 2100 K)", true, "kelvin"},
        {"empty flame", {density(), empty("flame"), fireGrid("temperature", 0, 1)},
         "density 'density'; no fire: grid 'flame' has no active voxels (smoke without fire), so 'temperature' is taken as the smoke's "
         "heat, not a flame (--temperature temperature makes it glow)",
         false, ""},
        {"fire alone", {fireGrid("flames", 0, 2)},
         "no density grid: the fire grid 'flames' is the density too (0 to 2 mapped onto 0 to 1", true, "kelvin"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        write(dir / "fire.vdb", c.grids);
        // The starter's look is measured for single scattering; the light
        // that fast scattering adds makes smoke whiter, as it should.
        Outcome run = vdbshade(dir, "render fire.vdb --res 80x60 --samples 2 --scattering single -o fire.exr");
        ASSERT_EQ(run.status, 0) << run.err;
        EXPECT_THAT(run.err, HasSubstr("vdbshade: fire.vdb: " + std::string(c.line))) << run.err;
        const Picture pic = look(dir / "fire.exr");
        EXPECT_GT(pic.covered, 0.05f);
        EXPECT_EQ(pic.nearWhite, 0) << "a fire burns yellow-white at most, never a white blob";
        if (c.glows) {
            EXPECT_GT(pic.glow, 0.2f) << "the fire glows red to yellow";
        } else {
            EXPECT_LT(pic.glow, 0.05f) << "smoke without fire does not glow";
        }

        run = vdbshade(dir, "scene fire.vdb -o fire.json");
        ASSERT_EQ(run.status, 0) << run.err;
        const nlohmann::json scene = nlohmann::json::parse(readFile(dir / "fire.json"));
        std::string blackbodyInput;
        for (const auto& node : scene["nodes"])
            if (node["type"] == "VDBBlackbody_ai") blackbodyInput = node["params"]["temperature"]["link"];
        EXPECT_EQ(blackbodyInput, c.glowLink);
    }

    // A fire of 300 to 2500 K remapped as if normalised would burn white:
    // what the kelvin case above guards against.
    write(dir / "fire.vdb", {density(), fireGrid("temperature", 300, 2500)});
    const Outcome remapped = vdbshade(dir, "render fire.vdb --res 80x60 --samples 2 -o remapped.exr -q "
                                           "--set volume.AmbientColor=1,1,1");
    ASSERT_EQ(remapped.status, 0) << remapped.err;
    EXPECT_GT(look(dir / "remapped.exr").nearWhite, 0) << "the check above can tell white from fire";
}

TEST_F(StarterTest, UpAxisComesFromTheWriterOrTheShapeAndSaysWhy)
{
    // A cube says nothing by its shape; a column along z does.
    const openvdb::CoordBBox cube({0, 0, 0}, {15, 15, 15}), column({0, 0, 0}, {9, 9, 29});
    const struct Case
    {
        const char* what;
        openvdb::CoordBBox box;
        const char* creatorKey; ///< file metadata naming the writer, or null
        const char* creator;
        const char* options;
        const char* line;
        double upZ; ///< the camera's up vector's z
    } cases[] = {
        {"creator", cube, "creator", "Blender/Smoke", "",
         "up axis z: the file's creator is 'Blender/Smoke', whose caches are z-up; --up y to change", 1},
        {"creator, overridden", cube, "creator", "Blender/Smoke", "--up y", "up axis y, as given with --up", 0},
        {"other metadata", cube, "blender/smoke/resolution", "64", "",
         "up axis z: the file holds Blender's metadata 'blender/smoke/resolution', and Blender's caches are z-up", 1},
        {"y-up writer, tall in z", column, "creator", "Houdini 18.5/GEO_VDBTranslator", "",
         "up axis y: the file's creator is 'Houdini 18.5/GEO_VDBTranslator', whose caches are y-up", 0},
        {"shape", column, nullptr, "", "",
         "up axis z: the file names no tool, and the density stands 3 times taller along z than across", 1},
        {"nothing", cube, nullptr, "", "", "up axis y: the default", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        openvdb::MetaMap meta;
        if (c.creatorKey) meta.insertMeta(c.creatorKey, openvdb::StringMetadata(c.creator));
        openvdb::initialize();
        openvdb::io::File((dir / "smoke.vdb").string()).write({boxGrid("density", c.box, 1.0f, 0.1)}, meta);

        Outcome run = vdbshade(dir, std::string("render smoke.vdb --res 40x30 --samples 1 -o smoke.exr ") + c.options);
        ASSERT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(run.err.rfind("vdbshade: smoke.vdb: " + std::string(c.line), 0), 0u) << "the first line:\n" << run.err;
        run = vdbshade(dir, std::string("scene smoke.vdb -o smoke.json ") + c.options);
        ASSERT_EQ(run.status, 0) << run.err;
        const nlohmann::json scene = nlohmann::json::parse(readFile(dir / "smoke.json"));
        EXPECT_EQ(scene["camera"]["up"][2].get<double>(), c.upZ);
        if (std::string(c.options).empty()) {
            run = vdbshade(dir, "info smoke.vdb");
            EXPECT_THAT(run.out, HasSubstr("\n  " + std::string(c.line))) << run.out;
        }
    }
}

TEST_F(StarterTest, LevelSetRendersAsItsSolidAndAWarningAlwaysCounts)
{
    // A sphere of radius 1 whose narrow band's box is some 2.6 wide: as a
    // density its background (positive, outside the band) filled the box.
    openvdb::FloatGrid::Ptr sphere = openvdb::tools::createLevelSetSphere<openvdb::FloatGrid>(1.0f, openvdb::Vec3f(0), 0.05f);
    sphere->setName("surface");
    write(dir / "sphere.vdb", {sphere});
    Outcome run = vdbshade(dir, "render sphere.vdb --res 60x60 --samples 2 -o img.exr");
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_THAT(run.err, HasSubstr("density 'surface', a level set: its inside (distances below 0) taken as a solid"));
    EXPECT_THAT(run.err, HasSubstr("0 warnings"));
    int w = 0, h = 0;
    const std::vector<Imf::Rgba> px = readExr(dir / "img.exr", w, h);
    const auto lit = [&](int x, int y) {
        const Imf::Rgba& p = px[std::size_t(y * w + x)];
        return float(p.r) + float(p.g) + float(p.b);
    };
    EXPECT_GT(lit(30, 30), 0.3f) << "the sphere's middle is lit";
    // Its outline is a disc: the frame's covered part is about that of the
    // sphere's outline, and the pixels along the diagonals past it are clear.
    const Picture pic = look(dir / "img.exr");
    EXPECT_GT(pic.covered, 0.15f);
    EXPECT_LT(pic.covered, 0.45f) << "not the box around the sphere";
    for (int i : {6, 53}) {
        EXPECT_LT(lit(i, i), 0.07f) << i;
        EXPECT_LT(lit(w - 1 - i, i), 0.07f) << i;
    }

    // A scene of one's own that takes the distances as a density is warned
    // about, and the warning counts: in the frame's line, in the summary and
    // in the exit status.
    writeText(dir / "scene.json", R"({"options": {"width": 20, "height": 20, "samples": 1},
      "nodes": [{"name": "d", "type": "VDBGridReaderScalar_ai", "params": {"FilePath": ".", "FileName": "sphere", "GridName": "surface"}},
                {"name": "s", "type": "VDBVolumeShaderSimple_ai", "params": {"Density": {"link": "d"}}}]})");
    run = vdbshade(dir, "render scene.json -o own.exr");
    EXPECT_EQ(run.status, 3) << run.err;
    EXPECT_THAT(run.err, HasSubstr("the density grid 'surface'"));
    EXPECT_THAT(run.err, HasSubstr("is a level set"));
    EXPECT_THAT(run.err, HasSubstr("frame 1: own.exr"));
    EXPECT_THAT(run.err, HasSubstr("1 warning\n"));
    EXPECT_THAT(run.err, HasSubstr("images written with warnings: the set-up of frame 1"));
    const std::string once = "is a level set";
    EXPECT_EQ(run.err.find(once), run.err.rfind(once)) << "warned once";
    run = vdbshade(dir, "render scene.json -o own.exr --allow-warnings -q");
    EXPECT_EQ(run.status, 0) << run.err;
}

TEST_F(StarterTest, GridsAreChosenByName)
{
    const openvdb::CoordBBox box({0, 0, 0}, {11, 23, 11});
    write(dir / "pyro.vdb", {boxGrid("smoke", box, 1.0f, 0.1), fireGrid("temperature", 0, 1)});
    write(dir / "two.vdb", {boxGrid("smoke", box, 1.0f, 0.1), boxGrid("soot", box, 0.5f, 0.1)});
    writeText(dir / "scene.json", R"({"nodes": [{"name": "s", "type": "VDBVolumeShaderSimple_ai"}]})");
    const struct Case
    {
        const char* args;
        int status;
        const char* err;
    } cases[] = {
        // The only grid that is no fire is the density.
        {"render pyro.vdb", 0, "pyro.vdb: density 'smoke'; fire 'temperature' (0 to 1, mapped"},
        {"render pyro.vdb --density smoke --temperature temperature", 0, "density 'smoke'; fire 'temperature'"},
        {"render pyro.vdb --set density.GridName=smoke", 0, "density 'smoke'; fire 'temperature'"},
        {"render two.vdb", 2, "two.vdb: no float grid to use as a density: pick one with --density GRID (grids: "
                              "'smoke' float, 'soot' float)"},
        {"render two.vdb --density soot", 0, "two.vdb: density 'soot'; no fire"},
        {"render two.vdb --set density.GridName=soot", 0, "two.vdb: density 'soot'; no fire"},
        {"scene two.vdb --density soot -o two.json", 0, "two.vdb: density 'soot'; no fire"},
        {"render two.vdb --density ash", 2, "two.vdb: --density ash: no grid of that name (grids: 'smoke' float"},
        {"render two.vdb --density soot --set density.GridName=smoke", 2,
         "--set density.GridName=smoke and --density soot name different grids"},
        {"render pyro.vdb --temperature smoke --density smoke", 0, "density 'smoke'; no fire"},
        {"render scene.json --density smoke", 2, "--density: chooses a grid of a .vdb file's starter scene"},
        {"submit scene.json --density smoke --dry-run", 2, "--density: chooses a grid of a .vdb file's starter scene"},
        {"submit two.vdb --density ash --dry-run", 2, "--density ash: no grid of that name"},
    };
    for (const Case& c : cases) {
        const bool submit = std::string(c.args).rfind("submit", 0) == 0;
        const Outcome run = vdbshade(dir, std::string(c.args) + (submit ? "" : " --res 16x12 --samples 1"));
        EXPECT_EQ(run.status, c.status) << c.args << "\n" << run.err;
        EXPECT_THAT(run.err, HasSubstr(c.err)) << c.args;
    }
    const nlohmann::json scene = nlohmann::json::parse(readFile(dir / "two.json"));
    EXPECT_EQ(scene["nodes"][0]["params"]["GridName"], "soot");
    // Submit makes the starter scene with the choice, once, for its tasks
    // to render.
    const Outcome submit = vdbshade(dir, "submit two.vdb --density soot --dry-run");
    ASSERT_EQ(submit.status, 0) << submit.err;
    EXPECT_THAT(submit.err, HasSubstr("two.vdb: density 'soot'"));
    EXPECT_THAT(submit.err, HasSubstr("with its tasks rendering the starter scene that submit writes, once queued, to "));
    EXPECT_THAT(submit.out, HasSubstr("'render' '" + (dir / "out/logs/vdbshade-two-").string()));
}

// --- the integrator's clamping, in process --------------------------------

TEST_F(SceneTest, NegativeEmissionAndScatteringCountAsNone)
{
    // A constant density of -1 with emission and scattering: the medium
    // neither glows, darkens nor attenuates.
    const app::SceneDesc scene = build(R"({"nodes": [
      {"name": "s", "type": "VDBVolumeShaderSimple_ai",
       "params": {"Density": -1, "AmbientColor": [1, 1, 1], "DiffuseColor": [1, 1, 1]}}]})");
    const app::Light light{Vec3(0, -1, 0), Vec3(1, 1, 1), 5.0};
    const app::VolumeIntegrator integrator(
        {*universe, universe->node("s"), app::VolumeRegion::wholeBox(BBox(Vec3(-1), Vec3(1))), app::MarchSettings{}},
        {light});
    app::PixelRandom random(1, 1, 0, 0, 0);
    const app::RaySample sample = integrator.trace(app::Ray{Vec3(0, 0, 5), Vec3(0, 0, -1)}, random);
    for (int c = 0; c < 3; ++c) {
        EXPECT_EQ(sample.radiance[c], 0.0) << c;
        EXPECT_EQ(sample.transmittance[c], 1.0) << c;
    }
    EXPECT_GT(sample.evaluations, 0u);
}

// --- the PNG tone curve ----------------------------------------------------

TEST(ToneCurve, KeepsLowValuesAndRollsOffWithoutClipping)
{
    float previous = 0.0f;
    for (float x = 0.0f; x < 20.0f; x += 0.01f) {
        const float y = app::toneCurve(x);
        if (x <= app::kToneKnee) {
            EXPECT_EQ(y, x);
        }
        EXPECT_GE(y, previous) << x;
        EXPECT_LE(y, 1.0f) << x;
        if (x < 3.0f) {
            EXPECT_LT(y, 1.0f) << x;
        }
        previous = y;
    }
    EXPECT_NEAR(app::toneCurve(1.0f), 0.9264f, 1e-4);
    EXPECT_GT(app::toneCurve(2.0f), app::toneCurve(1.5f)) << "bright values stay apart";
    EXPECT_EQ(app::toneCurve(-1.0f), 0.0f);
    EXPECT_EQ(app::toneCurve(NAN), 0.0f);

    app::Image image;
    image.width = 2;
    image.height = 1;
    image.rgba = {0.2f, 3.0f, 0.5f, 0.5f, 0.0f, 0.0f, 0.0f, 0.0f};
    app::applyExposure(image, 1.0);
    EXPECT_FLOAT_EQ(image.rgba[0], 0.4f);
    EXPECT_FLOAT_EQ(image.rgba[3], 0.5f) << "alpha stays";
    app::applyPngToneCurve(image);
    EXPECT_FLOAT_EQ(image.rgba[0], 0.4f) << "straight 0.8: at the knee";
    EXPECT_FLOAT_EQ(image.rgba[1], app::toneCurve(12.0f) * 0.5f);
}

// --- real files ------------------------------------------------------------

TEST(RealFiles, InfoAndStarterRenderOfEachCache)
{
    if (realDataDir().empty()) GTEST_SKIP() << "real data folder " << VDBSHADE_REAL_DATA_DIR << " not found; skipped";
    struct Case
    {
        const char* file;
        const char* frame;
        const char* grids; ///< what the starter takes, as render says it
        const char* up;    ///< likewise
    } cases[] = {
        {"blender3_mantaflow_gas.0001.vdb", "1", "density 'density'; no fire: grid 'flame' has no active voxels",
         "up axis z: the file holds Blender's metadata 'file_base_resolution'"},
        {"openusd_density_and_heat_nonuniform_voxels.vdb", "1",
         "density 'density'; fire 'heat' (0.001 to 0.7595, mapped onto 300 to 2100 K)",
         "up axis z: the file names no tool, and the density stands 1.86 times taller along z"},
        {"houdini_smoke_density_half.vdb", "1", "density 'density'; no fire",
         "up axis y: the file's creator is 'Houdini/SOP_OpenVDB_Write'"},
        {"openusd_smoke_000002.vdb", "2", "density 'density'; no fire",
         "up axis z: the file's creator is 'Blender/Smoke'"}, // frame 1 of the sequence says so
        {"zeno_levelset_sphere_unnamed_grid.vdb", "1", "density '' (unnamed), a level set", "up axis y: the default"},
    };
    TempDir dir;
    for (const Case& c : cases) {
        const std::filesystem::path file = realDataDir() / c.file;
        if (!std::filesystem::exists(file)) {
            std::cout << "real data file " << c.file << " not found; skipped\n";
            continue;
        }
        SCOPED_TRACE(c.file);
        Outcome run = vdbshade(dir, "info '" + file.string() + "'");
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_THAT(run.out, HasSubstr("starter scene  " + std::string(c.grids)));
        // Single scattering, for which the starter's look is measured.
        run = vdbshade(dir, "render '" + file.string() + "' --frames " + c.frame +
                                " --res 48x36 --samples 1 --scattering single -o img.exr");
        ASSERT_EQ(run.status, 0) << run.err;
        const std::string said = "vdbshade: " + file.string() + ": ";
        EXPECT_EQ(run.err.rfind(said + c.up, 0), 0u) << "the first line:\n" << run.err;
        EXPECT_THAT(run.err, HasSubstr(said + c.grids));
        const Picture pic = look(dir / "img.exr");
        EXPECT_GT(pic.covered, 0.02f) << "the volume is in the picture";
        EXPECT_EQ(pic.nearWhite, 0);
    }
    const Outcome points = vdbshade(dir, "render '" + (realDataDir() / "houdini16_pointdata_only.vdb").string() + "' -q");
    EXPECT_EQ(points.status, 2);
    EXPECT_THAT(points.err, HasSubstr("no float grid to use as a density"));
}

} // namespace
} // namespace vdbshade::test
