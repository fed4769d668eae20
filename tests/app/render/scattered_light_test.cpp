// Fast multiple scattering: a white furnace, a dense cube against path
// tracing, a fire that lights the smoke beside it as path tracing says it
// does, and a frame that does not depend on the thread count, whose passes
// add up.
//
// The lattice is coarse and its directions few, so its checks allow a few
// per cent where the answer is exact (the furnace), and more against path
// tracing, whose noise at these sample counts is below a per cent.
#include "app_test_support.h"

#include "render.h"
#include "scattered_light.h"

#include <gmock/gmock.h>

#include <cmath>

namespace vdbshade::test {
namespace {

using app::Vec3;

/// Allowed in the furnace: the lattice's interpolation at the box's faces.
constexpr double kFurnace = 0.03;

/// A cube of constant density 1 world unit wide (voxels of 0.1) under
/// @a lights, a white scattering shader of @a shaderParams besides.
std::string cubeScene(const std::string& options, const std::string& lights, const std::string& shaderParams)
{
    return R"({"options": {)" + options + R"(},
        "camera": {"position": [0.3, 0.4, 3], "look_at": [0, 0, 0], "fov": 30},
        "lights": )" + lights + R"(,
        "nodes": [
        {"name": "r", "type": "VDBGridReaderScalar_ai",
         "params": {"FilePath": ".", "FileName": "cube", "GridName": "density"}},
        {"name": "s", "type": "VDBVolumeShaderSimple_ai",
         "params": {"Density": {"link": "r"}, )" + shaderParams + "}}]}";
}

class FastScatteringTest : public SceneTest
{
protected:
    app::FrameResult render(const app::SceneDesc& scene, int threads = 2, bool passes = false)
    {
        app::FrameRequest request;
        request.scene = &scene;
        request.threads = threads;
        request.look.overBackground = false;
        request.look.passes = passes;
        request.planned = [this](const std::string& march) { planned = march; };
        return app::renderFrame(*universe, app::shaderNode(scene, *universe), request);
    }

    std::string planned;
};

struct Furnace
{
    float density;
    int bounces;
};

void PrintTo(const Furnace& f, std::ostream* os)
{
    *os << "density " << f.density << ", bounces " << f.bounces;
}

class FastFurnaceTest : public FastScatteringTest, public ::testing::WithParamInterface<Furnace>
{
};

TEST_P(FastFurnaceTest, EveryPixelSeesTheEnvironmentsRadiance)
{
    // Nothing absorbs, in a uniform environment of radiance L and no other
    // light: with bounces enough, every pixel is L, the volume's light plus
    // the environment seen through it; with fewer, less wherever the volume
    // is thick.
    const Furnace f = GetParam();
    writeBoxGrid(dir / "cube.vdb", "density", f.density, openvdb::CoordBBox({-5, -5, -5}, {4, 4, 4}), 0.1);
    const Vec3 L(0.5, 0.75, 1.0);
    const app::SceneDesc scene = build(cubeScene(
        R"("width": 24, "height": 18, "bounces": )" + std::to_string(f.bounces),
        R"([{"type": "environment", "color": [0.5, 0.75, 1.0]}])", R"("DiffuseColor": [1, 1, 1])"));
    const app::FrameResult frame = render(scene);
    // The cube's box and the reach of its voxels' trilinear samples.
    EXPECT_THAT(planned, ::testing::HasSubstr("fast scattering: lattice 11 x 11 x 11 every 0.1 units"));
    double thick = 0, darkest = 0;
    for (std::size_t i = 0; i < frame.image.rgba.size(); i += 4) {
        const float* px = &frame.image.rgba[i];
        const double transmittance = 1.0 - px[3]; // grey
        thick = std::max(thick, double(px[3]));
        for (int c = 0; c < 3; ++c) {
            const double seen = px[c] + transmittance * L[c];
            if (px[3] > 0.5f) darkest = std::min(darkest, seen / L[c] - 1.0);
            if (f.bounces == app::kMaxBounces)
                EXPECT_NEAR(seen, L[c], kFurnace * L[c]) << "pixel " << i / 4 << ", channel " << c;
            else
                EXPECT_LT(seen, L[c] * (1.0 + kFurnace)) << "pixel " << i / 4 << ", channel " << c;
        }
    }
    EXPECT_GT(thick, 0.3) << "the cube is in view";
    if (f.bounces != app::kMaxBounces) EXPECT_LT(darkest, -0.05) << "light that would scatter more is missing";
}

INSTANTIATE_TEST_SUITE_P(Densities, FastFurnaceTest,
                         ::testing::Values(Furnace{0.5f, app::kMaxBounces}, Furnace{4.0f, app::kMaxBounces},
                                           Furnace{4.0f, 2}));

TEST_F(FastScatteringTest, FireLightsTheSmokeBesideIt)
{
    // One density grid over two halves, an emission only in the left one
    // (the ambient multiplier read from a "heat" grid there). The camera
    // looks at the right half alone, along rays that never cross the left:
    // single scattering sees nothing there, fast and exact scattering the
    // fire's light scattered by the smoke, about alike.
    writeBoxGrid(dir / "cube.vdb", "density", 3.0f, openvdb::CoordBBox({-10, -4, -4}, {9, 3, 3}), 0.1);
    writeBoxGrid(dir / "heat.vdb", "heat", 1.0f, openvdb::CoordBBox({-10, -4, -4}, {-1, 3, 3}), 0.1);
    app::SceneDesc scene = build(R"({"options": {"width": 8, "height": 6, "samples": 64, "seed": 3},
            "camera": {"position": [0.5, 0, 4], "look_at": [0.5, 0, 0], "fov": 8},
            "lights": [],
            "nodes": [
            {"name": "r", "type": "VDBGridReaderScalar_ai",
             "params": {"FilePath": ".", "FileName": "cube", "GridName": "density"}},
            {"name": "h", "type": "VDBGridReaderScalar_ai",
             "params": {"FilePath": ".", "FileName": "heat", "GridName": "heat"}},
            {"name": "s", "type": "VDBVolumeShaderSimple_ai",
             "params": {"Density": {"link": "r"}, "DiffuseColor": [0.9, 0.9, 0.9],
                        "AmbientColor": [4, 2, 1], "AmbientMult": {"link": "h"}}}]})");
    const auto rendered = [&](app::Scattering scattering) {
        scene.options.scattering = scattering;
        return render(scene);
    };
    const auto mean = [](const app::FrameResult& frame) {
        Vec3 sum(0.0);
        for (std::size_t i = 0; i < frame.image.rgba.size(); i += 4)
            for (int c = 0; c < 3; ++c) sum[c] += frame.image.rgba[i + c];
        return sum / double(frame.image.rgba.size() / 4);
    };
    const Vec3 single = mean(rendered(app::Scattering::Single));
    const Vec3 fast = mean(rendered(app::Scattering::Fast));
    const Vec3 exact = mean(rendered(app::Scattering::Exact));
    EXPECT_EQ(single, Vec3(0.0));
    for (int c = 0; c < 3; ++c) {
        EXPECT_GT(exact[c], 1e-3) << "channel " << c;
        EXPECT_NEAR(fast[c], exact[c], 0.25 * exact[c]) << "channel " << c;
    }
}

TEST_F(FastScatteringTest, DenseCubeWithinAFewPerCentOfPathTracing)
{
    // A white cube of optical depth 8 across, seen from the lit side: the
    // camera sees light scattered many times near its faces, where the
    // light falls off within a few cells. The environments' light reaches
    // the camera from the lattice alone. A cloud's edge placed half a cell
    // out, or a source taken as the cell's alone, was 8 to 10 per cent off.
    writeBoxGrid(dir / "cube.vdb", "density", 4.0f, openvdb::CoordBBox({-32, -32, -32}, {31, 31, 31}), 1.0 / 32);
    // Environments: their light scattered once, as a furnace would hide
    // what the phase does to it.
    const struct
    {
        const char* lights;
        const char* phase;
        int bounces;
    } cases[] = {
        {R"([{"direction": [-0.3, -1, -0.6], "intensity": 3}])", "0", 8},
        {R"([{"type": "environment", "zenith": [0.25, 0.35, 0.6], "horizon": [0.5, 0.55, 0.6]}])", "0.2", 1},
        {R"([{"type": "environment", "color": [1, 1, 1]}])", "0.5", 1},
    };
    for (std::size_t k = 0; k < std::size(cases); ++k) {
        SCOPED_TRACE(::testing::Message() << cases[k].lights << ", phase " << cases[k].phase);
        const std::string r = "r" + std::to_string(k), s = "s" + std::to_string(k);
        app::SceneDesc scene = build(R"({"options": {"width": 20, "height": 16, "samples": 1024, "seed": 5},
            "camera": {"position": [2.7, 1.6, 4], "look_at": [0, 0, 0], "fov": 40},
            "lights": )" + std::string(cases[k].lights) + R"(, "shader": ")" + s + R"(",
            "nodes": [
            {"name": ")" + r + R"(", "type": "VDBGridReaderScalar_ai",
             "params": {"FilePath": ".", "FileName": "cube", "GridName": "density"}},
            {"name": ")" + s + R"(", "type": "VDBVolumeShaderSimple_ai",
             "params": {"Density": {"link": ")" + r + R"("}, "DiffuseColor": [1, 1, 1],
                        "ScatteringPhase": )" + cases[k].phase + "}}]}");
        scene.options.bounces = cases[k].bounces;
        scene.options.scattering = app::Scattering::Exact;
        const app::FrameResult exact = render(scene);
        scene.options.scattering = app::Scattering::Fast;
        scene.options.samples = 4;
        const app::FrameResult fast = render(scene);
        double exactSum = 0, fastSum = 0;
        std::size_t covered = 0;
        for (std::size_t i = 0; i < exact.image.rgba.size(); i += 4) {
            if (exact.image.rgba[i + 3] < 0.5f) continue;
            ++covered;
            for (int ch = 0; ch < 3; ++ch) {
                exactSum += exact.image.rgba[i + ch];
                fastSum += fast.image.rgba[i + ch];
            }
        }
        EXPECT_GT(covered, 60u);
        EXPECT_NEAR(fastSum / exactSum, 1.0, 0.03);
    }
}

TEST_F(FastScatteringTest, SameImageWithOneAndTwoThreadsAndPassesAddUp)
{
    writeBoxGrid(dir / "cube.vdb", "density", 2.0f, openvdb::CoordBBox({-5, -5, -5}, {4, 4, 4}), 0.1);
    const app::SceneDesc scene = build(cubeScene(R"("width": 19, "height": 17, "samples": 2, "seed": 9)",
                                                 R"([{"direction": [1, -1, -0.5], "intensity": 5},
                                                     {"type": "environment", "color": [0.2, 0.3, 0.4]}])",
                                                 R"("DiffuseColor": [1, 1, 1], "AmbientColor": [0.2, 0.1, 0])"));
    const app::FrameResult one = render(scene, 1, true);
    const app::FrameResult two = render(scene, 2, true);
    EXPECT_EQ(one.image.rgba, two.image.rgba);
    EXPECT_EQ(one.evaluations, two.evaluations);
    ASSERT_EQ(one.image.layers.size(), 5u); // emission, light0, light1, indirect, transmittance
    EXPECT_EQ(one.image.layers[3].name, "indirect");
    double indirect = 0, environment = 0;
    for (std::size_t i = 0; i < std::size_t(one.image.width * one.image.height); ++i)
        for (int c = 0; c < 3; ++c) {
            float sum = 0;
            for (std::size_t l = 0; l < 4; ++l) sum += one.image.layers[l].rgb[3 * i + c];
            EXPECT_NEAR(sum, one.image.rgba[4 * i + c], 1e-5f) << "pixel " << i << ", channel " << c;
            indirect += one.image.layers[3].rgb[3 * i + c];
            environment += one.image.layers[2].rgb[3 * i + c];
        }
    EXPECT_GT(indirect, 0.0);
    EXPECT_EQ(environment, 0.0) << "the environment's light comes from the lattice alone";
}

} // namespace
} // namespace vdbshade::test
