// The ray marcher against analytic answers, and the renderer's determinism.
//
// A homogeneous medium makes the march exact up to rounding: extinction and
// source are constant over each step, where the march integrates them in
// closed form. So the tolerance of the analytic checks is only that of
// double rounding over a few hundred steps: kAnalytic, relative.
#include "app_test_support.h"

#include "volume_region.h"
#include "volume_integrator.h"
#include "render.h"

#include <cmath>

namespace vdbshade::test {
namespace {

constexpr double kAnalytic = 1e-9;

using app::Vec3;

void expectRelativeNear(const Vec3& actual, const Vec3& expected, double tolerance, const char* what)
{
    for (int c = 0; c < 3; ++c)
        EXPECT_NEAR(actual[c], expected[c], tolerance * std::abs(expected[c]) + 1e-300)
            << what << ", channel " << c;
}

/// A box of constant density: a volume shader with explicit bounds.
std::string constantBox(const std::string& shaderParams, const std::string& extra = "")
{
    return R"({"bounds": {"min": [-1, 0, -1], "max": [1, 1, 1]},)" + extra +
           R"("nodes": [{"name": "s", "type": "VDBVolumeShaderSimple_ai", "params": {)" + shaderParams + "}}]}";
}

class MarchTest : public SceneTest
{
protected:
    app::VolumeIntegrator integrator(const app::SceneDesc& scene, double step, double shadowStep,
                                     double cutoff = 0.0)
    {
        app::MarchSettings settings;
        settings.step = step;
        settings.shadowStep = shadowStep;
        settings.cutoff = cutoff;
        return app::VolumeIntegrator({*universe, app::shaderNode(scene, *universe),
                                      app::VolumeRegion::wholeBox(*scene.bounds), settings},
                                     scene.lights);
    }
};

struct Slab
{
    float density;
    double step; ///< need not divide the slab's depth of 2
};

class BeerLambertTest : public MarchTest, public ::testing::WithParamInterface<Slab>
{
};

TEST_P(BeerLambertTest, TransmittanceAndEmissionOfAHomogeneousBox)
{
    const Slab slab = GetParam();
    const app::SceneDesc scene = build(constantBox(
        "\"Density\": " + std::to_string(slab.density) +
        R"(, "BeautyAbsorptionColor": [1, 0.5, 0.125], "DensityBeautyMult": 1.5,
            "AmbientColor": [0.25, 1, 2], "AmbientMult": 0.75)"));
    const auto marcher = integrator(scene, slab.step, slab.step);
    // Along -z through the box: 2 units of medium.
    const app::Ray ray{Vec3(0.1, 0.5, 4.0), Vec3(0, 0, -1)};
    for (uint64_t seed = 0; seed < 4; ++seed) { // different first steps
        app::PixelRandom random(seed, 1, 0, 0, 0);
        const app::RaySample s = marcher.trace(ray, random);
        Vec3 sigma, emission;
        const float absorption[3] = {1.0f, 0.5f, 0.125f}, ambient[3] = {0.25f, 1.0f, 2.0f};
        for (int c = 0; c < 3; ++c) {
            // The shader's single-precision products, as it forms them.
            sigma[c] = (absorption[c] * slab.density) * 1.5f;
            emission[c] = (ambient[c] * slab.density) * 0.75f;
        }
        Vec3 transmittance, radiance;
        for (int c = 0; c < 3; ++c) {
            transmittance[c] = std::exp(-sigma[c] * 2.0);
            radiance[c] = emission[c] / sigma[c] * (1.0 - transmittance[c]);
        }
        expectRelativeNear(s.transmittance, transmittance, kAnalytic, "transmittance");
        expectRelativeNear(s.radiance, radiance, kAnalytic, "emission");
        // One shading sample per step; the first step is a random part of one.
        const uint64_t steps = uint64_t(std::ceil(2.0 / slab.step - 1e-9));
        EXPECT_TRUE(s.evaluations == steps || s.evaluations == steps + 1) << s.evaluations;
    }
}

INSTANTIATE_TEST_SUITE_P(Slabs, BeerLambertTest,
                         ::testing::Values(Slab{0.5f, 0.1}, Slab{2.0f, 0.07}, Slab{0.01f, 0.3}, Slab{7.0f, 0.013}));

TEST_F(MarchTest, SingleScatteringWithAShadowRayShapedByTheShadowParameters)
{
    // Light straight down through the box's top at y = 1; a camera ray along
    // -z at height 0.25 sees every sample 0.75 below the top. Shadow rays
    // take LightAbsorptionColor and DensityLightMult, camera rays the beauty
    // ones, so each appears in its own factor.
    const app::SceneDesc scene = build(constantBox(
        R"("Density": 0.8, "BeautyAbsorptionColor": [1, 1, 1], "DensityBeautyMult": 1,
           "LightAbsorptionColor": [1, 2, 4], "DensityLightMult": 1.25,
           "DiffuseColor": [0.5, 0.25, 1], "DiffuseMult": 2, "ScatteringPhase": 0.4)",
        R"("lights": [{"direction": [0, -1, 0], "color": [1, 0.5, 2], "intensity": 3}],)"));
    const auto marcher = integrator(scene, 0.05, 0.03);
    app::PixelRandom random(7, 1, 3, 4, 0);

    const float light[3] = {1, 2, 4}, diffuse[3] = {0.5f, 0.25f, 1};
    Vec3 shadow, scattering;
    for (int c = 0; c < 3; ++c) {
        shadow[c] = std::exp(-double((light[c] * 0.8f) * 1.25f) * 0.75);
        scattering[c] = (diffuse[c] * 0.8f) * 2.0f;
    }
    uint64_t evaluations = 0;
    const Vec3 p(0.3, 0.25, -0.2);
    expectRelativeNear(marcher.shadowTransmittance(p, app::lightAt(scene.lights[0], p), random, evaluations), shadow,
                       kAnalytic, "shadow");
    EXPECT_GT(evaluations, 0u);

    const app::RaySample s = marcher.trace(app::Ray{Vec3(0, 0.25, 3), Vec3(0, 0, -1)}, random);
    const double sigma = 0.8f * 1.0f;
    const double phase = app::henyeyGreenstein(0.4f, 0.0); // light across the ray
    const Vec3 irradiance = Vec3(1, 0.5, 2) * 3.0;
    Vec3 radiance;
    for (int c = 0; c < 3; ++c)
        radiance[c] = scattering[c] * phase * irradiance[c] * shadow[c] * (1.0 - std::exp(-sigma * 2.0)) / sigma;
    expectRelativeNear(s.radiance, radiance, kAnalytic, "scattered light");
}

TEST_F(MarchTest, PointLightFallsOffWithTheSquareOfDistance)
{
    // A medium that scatters but neither dims the camera ray nor shadows:
    // a ray along -z through the box at height 0.5 gathers, from a point
    // light h above the ray's middle, sigma_s I / (4 pi) times the integral
    // of 1 / (h^2 + z^2) over z in [-1, 1], which is 2 atan(1 / h) / h.
    constexpr double kPi = 3.14159265358979323846;
    app::SceneDesc scene = build(constantBox(
        R"("Density": 1, "BeautyAbsorptionColor": [0, 0, 0], "LightAbsorptionColor": [0, 0, 0],
           "DiffuseColor": [0.5, 0.5, 0.5])",
        R"("lights": [{"type": "point", "position": [0, 0, 0], "color": [1, 0.5, 0.25], "intensity": 3}],)"));
    for (double h : {0.25, 0.5, 2.0, 8.0}) {
        scene.lights[0].position = Vec3(0, 0.5 + h, 0);
        const auto marcher = integrator(scene, 1e-3, 1e-3);
        app::PixelRandom random(3, 1, 0, 0, 0);
        const app::RaySample s = marcher.trace(app::Ray{Vec3(0, 0.5, 3), Vec3(0, 0, -1)}, random);
        const double gathered = 0.5 * 3.0 / (4.0 * kPi) * 2.0 * std::atan(1.0 / h) / h;
        expectRelativeNear(s.radiance, Vec3(1, 0.5, 0.25) * gathered, 1e-5, ("h = " + std::to_string(h)).c_str());
    }
}

TEST_F(MarchTest, ShadowRaysOfAPointLightEndAtTheLight)
{
    // The light inside the box: only the medium between it and the point
    // shadows the point, not the medium beyond the light.
    const app::SceneDesc scene = build(constantBox(
        R"("Density": 0.5, "LightAbsorptionColor": [1, 2, 4])",
        R"("lights": [{"type": "point", "position": [0.2, 0.5, 0.1]}],)"));
    const auto marcher = integrator(scene, 0.01, 1e-3);
    app::PixelRandom random(1, 1, 0, 0, 0);
    uint64_t evaluations = 0;
    const Vec3 p(-0.4, 0.5, -0.7);
    const double d = (Vec3(0.2, 0.5, 0.1) - p).length();
    const app::LightArrival arrival = app::lightAt(scene.lights[0], p);
    EXPECT_NEAR(arrival.distance, d, 1e-12);
    expectRelativeNear(arrival.irradiance, Vec3(1.0 / (d * d)), 1e-12, "irradiance");
    expectRelativeNear(marcher.shadowTransmittance(p, arrival, random, evaluations),
                       Vec3(std::exp(-0.5 * d), std::exp(-1.0 * d), std::exp(-2.0 * d)), 1e-6, "shadow");
}

TEST_F(MarchTest, SkyScattersItsMeanOverTheSphere)
{
    // Isotropic scattering of a sky without shadows: the mean radiance over
    // the sphere, horizon + (zenith - horizon) / 4 (the mean of the sine of
    // the elevation over the upper half is one half), times sigma_s and the
    // ray's 2 units of medium. Each step draws one direction.
    const app::SceneDesc scene = build(constantBox(
        R"("Density": 1, "BeautyAbsorptionColor": [0, 0, 0], "LightAbsorptionColor": [0, 0, 0],
           "DiffuseColor": [0.5, 0.5, 0.5])",
        R"("lights": [{"type": "environment", "zenith": [0.2, 0.4, 1], "horizon": [1, 0.8, 0.6],
                       "up": [0, 2, 0], "intensity": 2}],)"));
    const auto marcher = integrator(scene, 2e-3, 2e-3);
    Vec3 sum(0.0);
    const int rays = 8; // 1000 steps each
    for (int i = 0; i < rays; ++i) {
        app::PixelRandom random(5, 1, i, 0, 0);
        sum += marcher.trace(app::Ray{Vec3(0, 0.5, 3), Vec3(0, 0, -1)}, random).radiance;
    }
    const Vec3 horizon(1, 0.8, 0.6), zenith(0.2, 0.4, 1);
    expectRelativeNear(sum / rays, (horizon + (zenith - horizon) * 0.25) * 2.0 * 0.5 * 2.0, 0.02, "sky");
}

TEST(SpotLight, FullInsideTheEdgeNothingOutsideTheConeSmoothBetween)
{
    app::Light spot;
    spot.kind = app::Light::Kind::Spot;
    spot.position = Vec3(0, 2, 0);
    spot.direction = Vec3(0, -1, 0);
    spot.coneAngle = 60; // edge at 30 degrees off the axis
    spot.coneEdge = 10;  // fading from 20 degrees
    constexpr double kDegree = 3.14159265358979323846 / 180.0;
    struct Case
    {
        double degrees, share;
    };
    for (const Case c : {Case{0, 1}, Case{19.9, 1}, Case{30.1, 0}, Case{90, 0}, Case{170, 0}}) {
        EXPECT_DOUBLE_EQ(app::spotFalloff(spot, std::cos(c.degrees * kDegree)), c.share) << c.degrees;
        // Seen from a point at distance 2 at that angle off the axis.
        const Vec3 p = spot.position + Vec3(std::sin(c.degrees * kDegree), -std::cos(c.degrees * kDegree), 0) * 2.0;
        EXPECT_NEAR(app::lightAt(spot, p).irradiance.x(), c.share / 4.0, 1e-12) << c.degrees;
    }
    double last = 1.0;
    for (double deg = 20; deg <= 30; deg += 0.5) {
        const double share = app::spotFalloff(spot, std::cos(deg * kDegree));
        EXPECT_LE(share, last) << deg;
        last = share;
    }
    // Halfway through the edge in cosine, the smoothstep is at one half.
    EXPECT_NEAR(app::spotFalloff(spot, 0.5 * (std::cos(20 * kDegree) + std::cos(30 * kDegree))), 0.5, 1e-12);
}

TEST(HenyeyGreenstein, IntegratesToOneAndFavoursForwardForPositiveG)
{
    for (double g : {-0.7, 0.0, 0.3, 0.9}) {
        // Over the sphere: 2 pi times the integral over cos theta.
        double sum = 0.0;
        const int n = 200000;
        for (int i = 0; i < n; ++i) sum += app::henyeyGreenstein(g, -1.0 + (i + 0.5) * 2.0 / n);
        EXPECT_NEAR(2.0 * 3.14159265358979323846 * sum * 2.0 / n, 1.0, 1e-4) << "g = " << g;
    }
    EXPECT_GT(app::henyeyGreenstein(0.5, 1.0), app::henyeyGreenstein(0.5, -1.0));
    EXPECT_DOUBLE_EQ(app::henyeyGreenstein(0.0, 0.3), 1.0 / (4.0 * 3.14159265358979323846));
}

TEST_F(MarchTest, StopsAtTheTransmittanceCutoff)
{
    const app::SceneDesc scene = build(constantBox(R"("Density": 20)"));
    const auto marcher = integrator(scene, 0.01, 0.01, 0.05);
    app::PixelRandom random(0, 1, 0, 0, 0);
    const app::RaySample s = marcher.trace(app::Ray{Vec3(0, 0.5, 3), Vec3(0, 0, -1)}, random);
    // exp(-20 t) falls below 0.05 after t = 0.15, a step or so past it at most.
    EXPECT_LT(s.transmittance.x(), 0.05);
    EXPECT_GT(s.transmittance.x(), 0.05 * std::exp(-20.0 * 0.01) * (1 - 1e-9));
    EXPECT_LE(s.evaluations, 17u);
}

TEST_F(MarchTest, GridFileBoundsAndDensityThroughTheReader)
{
    // A cube of 8 voxels a side, 0.25 units each, density 1.5; the reader
    // blends it to zero over one voxel outside its faces. Along an axis
    // through the middle, the optical depth is 1.5 * 8 voxels * 0.25: the
    // ramps in and out add half a voxel each and leave one voxel out.
    writeBoxGrid(dir / "cube.vdb", "density", 1.5f, openvdb::CoordBBox({0, 0, 0}, {7, 7, 7}), 0.25);
    const app::SceneDesc scene = build(R"({"nodes": [
        {"name": "r", "type": "VDBGridReaderScalar_ai",
         "params": {"FilePath": ".", "FileName": "cube", "GridName": "density"}},
        {"name": "s", "type": "VDBVolumeShaderSimple_ai", "params": {"Density": {"link": "r"}}}]})");
    const Node* shader = app::shaderNode(scene, *universe);

    const app::VolumeRegion region = app::volumeRegion(scene, shader);
    ASSERT_FALSE(region.empty);
    EXPECT_EQ(region.voxelSize, 0.25);
    EXPECT_EQ(region.bounds.min(), Vec3(-0.25));
    EXPECT_EQ(region.bounds.max(), Vec3(2.0));

    app::MarchSettings settings;
    settings.step = 0.25 / 16; // the midpoint rule errs only in steps across a ramp's kinks
    settings.cutoff = 0.0;
    const app::VolumeIntegrator marcher({*universe, shader, app::VolumeRegion::wholeBox(region.bounds), settings}, {});
    app::PixelRandom random(3, 1, 0, 0, 0);
    const app::RaySample s = marcher.trace(app::Ray{Vec3(0.875, 0.875, 5), Vec3(0, 0, -1)}, random);
    EXPECT_NEAR(-std::log(s.transmittance.x()), 1.5 * 8 * 0.25, 3e-3);
}

TEST_F(MarchTest, SameImageWithOneAndTwoThreads)
{
    writeBoxGrid(dir / "cube.vdb", "density", 2.0f, openvdb::CoordBBox({-4, -3, -4}, {4, 5, 3}), 0.1);
    app::SceneDesc scene = build(R"({
        "options": {"width": 37, "height": 23, "samples": 2, "seed": 9},
        "camera": {"position": [0.2, 0.3, 2], "look_at": [0, 0, 0], "fov": 45},
        "lights": [{"direction": [1, -1, -0.5], "intensity": 5}],
        "nodes": [
        {"name": "r", "type": "VDBGridReaderScalar_ai",
         "params": {"FilePath": ".", "FileName": "cube", "GridName": "density"}},
        {"name": "s", "type": "VDBVolumeShaderSimple_ai",
         "params": {"Density": {"link": "r"}, "DiffuseColor": [1, 1, 1], "AmbientColor": [0.2, 0.1, 0]}}]})");
    app::FrameRequest request;
    request.scene = &scene;
    request.threads = 1;
    const app::FrameResult one = app::renderFrame(*universe, app::shaderNode(scene, *universe), request);
    request.threads = 2;
    int calls = 0;
    request.progress = [&calls](int done, int total) {
        ++calls;
        EXPECT_LE(done, total);
    };
    const app::FrameResult two = app::renderFrame(*universe, app::shaderNode(scene, *universe), request);

    EXPECT_EQ(one.image.rgba, two.image.rgba);
    EXPECT_EQ(one.evaluations, two.evaluations);
    EXPECT_EQ(calls, 3 * 2) << "one call per 16-pixel tile";
    float alphaMax = 0;
    for (std::size_t i = 3; i < one.image.rgba.size(); i += 4) alphaMax = std::max(alphaMax, one.image.rgba[i]);
    EXPECT_GT(alphaMax, 0.5f) << "the cube is in view";
}

// The frame's check is asked while the threads trace their tiles: what it
// sees only grows, a check that lets the frame go changes no pixel, and one
// that stops it is told apart in the result, once the last tile at the
// latest.
TEST_F(MarchTest, ACheckWatchesTheFrameWhileItsThreadsTrace)
{
    writeBoxGrid(dir / "cube.vdb", "density", 2.0f, openvdb::CoordBBox({-4, -3, -4}, {4, 5, 3}), 0.1);
    app::SceneDesc scene = build(R"({
        "options": {"width": 96, "height": 64, "samples": 4, "seed": 9},
        "camera": {"position": [0.2, 0.3, 2], "look_at": [0, 0, 0], "fov": 45},
        "lights": [{"direction": [1, -1, -0.5], "intensity": 5}],
        "nodes": [
        {"name": "r", "type": "VDBGridReaderScalar_ai",
         "params": {"FilePath": ".", "FileName": "cube", "GridName": "density"}},
        {"name": "s", "type": "VDBVolumeShaderSimple_ai", "params": {"Density": {"link": "r"}}}]})");
    app::FrameRequest request;
    request.scene = &scene;
    request.threads = 2;
    const app::FrameResult unwatched = app::renderFrame(*universe, app::shaderNode(scene, *universe), request);

    std::vector<app::FrameProgress> seen;
    request.check = [&seen](const app::FrameProgress& p) {
        seen.push_back(p);
        return std::string();
    };
    const app::FrameResult watched = app::renderFrame(*universe, app::shaderNode(scene, *universe), request);
    EXPECT_EQ(watched.image.rgba, unwatched.image.rgba);
    EXPECT_TRUE(watched.stopped.empty());
    ASSERT_GE(seen.size(), 2u) << "once before the first pixel, once after the last";
    EXPECT_EQ(seen.front().pixels, 0u);
    EXPECT_EQ(seen.back().pixels, 96u * 64u);
    EXPECT_EQ(seen.back().evaluations, watched.evaluations);
    for (std::size_t i = 1; i < seen.size(); ++i) {
        EXPECT_GE(seen[i].pixels, seen[i - 1].pixels);
        EXPECT_GE(seen[i].evaluations, seen[i - 1].evaluations);
        EXPECT_EQ(seen[i].totalPixels, 96u * 64u);
    }

    request.check = [](const app::FrameProgress& p) { return p.pixels > 0 ? std::string("enough") : std::string(); };
    EXPECT_EQ(app::renderFrame(*universe, app::shaderNode(scene, *universe), request).stopped, "enough");
}

TEST(GridExtent, MissingFileOrGridIsAnError)
{
    TempDir dir;
    app::GridExtent extent;
    std::string error;
    EXPECT_FALSE(app::readGridExtent((dir / "none.vdb").string(), "density", extent, error));
    EXPECT_FALSE(error.empty());
    writeBoxGrid(dir / "cube.vdb", "density", 1.0f, openvdb::CoordBBox({0, 0, 0}, {1, 1, 1}), 1.0);
    error.clear();
    EXPECT_FALSE(app::readGridExtent((dir / "cube.vdb").string(), "temperature", extent, error));
    EXPECT_FALSE(error.empty());
}

TEST(GridExtent, RealFileOfAnOlderFormatGivesItsMetadataBounds)
{
    VDBSHADE_REAL_FILE_OR_SKIP(file, "houdini_smoke_density_half.vdb");
    app::GridExtent extent;
    std::string error;
    ASSERT_TRUE(app::readGridExtent(file.string(), "density", extent, error)) << error;
    EXPECT_FALSE(extent.empty);
    // Active index box (1,2,1)-(111,223,112), voxels of 0.476, one voxel of
    // reach added on each side.
    EXPECT_NEAR(extent.voxelSize, 0.476, 1e-3);
    EXPECT_NEAR(extent.worldBounds.extents().x(), (111 - 1 + 2) * extent.voxelSize, 1e-6);
    EXPECT_NEAR(extent.worldBounds.extents().y(), (223 - 2 + 2) * extent.voxelSize, 1e-6);
}

} // namespace
} // namespace vdbshade::test
