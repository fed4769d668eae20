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
    // The whole slab in the picture with a margin: lit in the middle, the
    // starter scene's opaque background (0.02, 0.02, 0.025) along every edge.
    auto off = [&](int x, int y) {
        const Imf::Rgba& p = px[std::size_t(y * w + x)];
        return std::abs(float(p.r) - 0.02f) + std::abs(float(p.g) - 0.02f) + std::abs(float(p.b) - 0.025f);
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
    EXPECT_EQ(scene["nodes"][2]["params"]["output_max"], 3000.0);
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
        EXPECT_DOUBLE_EQ(shader["DensityBeautyMult"].get<double>(), 6.0 / (1.6 * 0.5));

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

TEST_F(StarterTest, LevelSetDensityWarnsOnceAndRendersNoNegativeLight)
{
    openvdb::FloatGrid::Ptr sphere = openvdb::tools::createLevelSetSphere<openvdb::FloatGrid>(1.0f, openvdb::Vec3f(0), 0.05f);
    sphere->setName("surface");
    write(dir / "sphere.vdb", {sphere});
    // Emission and scattering from a density that is negative inside.
    const Outcome run = vdbshade(dir, "render sphere.vdb --res 40x30 -o img.exr --set volume.AmbientColor=1,1,1");
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_THAT(run.err, HasSubstr("the density grid 'surface'"));
    EXPECT_THAT(run.err, HasSubstr("is a level set"));
    EXPECT_THAT(run.err, HasSubstr("convert it to a fog volume"));
    const std::string once = "is a level set";
    EXPECT_EQ(run.err.find(once), run.err.rfind(once)) << "warned once";
    int w = 0, h = 0;
    float lowest = 0.0f;
    for (const Imf::Rgba& p : readExr(dir / "img.exr", w, h))
        lowest = std::min({lowest, float(p.r), float(p.g), float(p.b), float(p.a)});
    EXPECT_GE(lowest, 0.0f);
}

// --- the integrator's clamping, in process --------------------------------

TEST_F(SceneTest, NegativeEmissionAndScatteringCountAsNone)
{
    // A constant density of -1 with emission and scattering: the medium
    // neither glows, darkens nor attenuates.
    const app::SceneDesc scene = build(R"({"nodes": [
      {"name": "s", "type": "VDBVolumeShaderSimple_ai",
       "params": {"Density": -1, "AmbientColor": [1, 1, 1], "DiffuseColor": [1, 1, 1]}}]})");
    const app::DirectionalLight light{Vec3(0, -1, 0), Vec3(1, 1, 1), 5.0};
    const app::VolumeIntegrator integrator(*universe, universe->node("s"),
                                           app::VolumeExtent(BBox(Vec3(-1), Vec3(1))), {light}, app::MarchSettings{});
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
        const char* expect; ///< in info's output
        const char* up;
    } cases[] = {
        {"blender3_mantaflow_gas.0001.vdb", "frames 1-3 on disk", "z"},
        {"openusd_density_and_heat_nonuniform_voxels.vdb", "grid 'heat'", "y"},
        {"houdini_smoke_density_half.vdb", "grid 'density'", "y"},
        {"openusd_smoke_000002.vdb", "frames 1-3 on disk", "y"},
        {"zeno_levelset_sphere_unnamed_grid.vdb", "level set", "y"},
    };
    TempDir dir;
    for (const Case& c : cases) {
        const std::filesystem::path file = realDataDir() / c.file;
        if (!std::filesystem::exists(file)) {
            std::cout << "real data file " << c.file << " not found; skipped\n";
            continue;
        }
        Outcome run = vdbshade(dir, "info '" + file.string() + "'");
        EXPECT_EQ(run.status, 0) << c.file << ": " << run.err;
        EXPECT_THAT(run.out, HasSubstr(c.expect)) << c.file;
        run = vdbshade(dir, "render '" + file.string() + "' --frames 1 --res 48x36 --samples 1 -o img.exr -q --up " + c.up);
        ASSERT_EQ(run.status, 0) << c.file << ": " << run.err;
        int w = 0, h = 0;
        const std::vector<Imf::Rgba> px = readExr(dir / "img.exr", w, h);
        float covered = 0.0f;
        for (const Imf::Rgba& p : px) covered += float(p.a);
        EXPECT_GT(covered / float(px.size()), 0.02f) << c.file << ": the volume is in the picture";
    }
    const Outcome points = vdbshade(dir, "render '" + (realDataDir() / "houdini16_pointdata_only.vdb").string() + "' -q");
    EXPECT_EQ(points.status, 2);
    EXPECT_THAT(points.err, HasSubstr("no float grid to use as a density"));
}

} // namespace
} // namespace vdbshade::test
