// Exact scattering against what physics answers: a white furnace, a slab's
// diffuse reflection and transmission, single scattering when paths may
// bounce once, and the phase function's draws.
//
// The path tracer is a Monte Carlo estimator: each check takes the mean of
// many paths and allows kSigmas of its measured standard error (and a
// small floor), so a biased estimator fails while noise passes.
#include "app_test_support.h"
#include "estimate.h"

#include "path_tracer.h"
#include "render.h"
#include "volume_region.h"

#include <gmock/gmock.h>

#include <cmath>

namespace vdbshade::test {
namespace {

using app::Vec3;

void expectWithinNoise(const Estimate& e, const Vec3& expected, const std::string& what)
{
    for (int c = 0; c < 3; ++c)
        EXPECT_NEAR(e.mean()[c], expected[c], kSigmas * e.error(c) + 1e-3 * std::abs(expected[c]))
            << what << ", channel " << c << " (standard error " << e.error(c) << ")";
}

/// A box of constant density: a volume shader with explicit bounds.
std::string constantBox(const std::string& shaderParams, const std::string& lights)
{
    return R"({"bounds": {"min": [-1, 0, -1], "max": [1, 1, 1]}, "lights": )" + lights +
           R"(, "nodes": [{"name": "s", "type": "VDBVolumeShaderSimple_ai", "params": {)" + shaderParams + "}}]}";
}

class PathTest : public SceneTest
{
protected:
    app::VolumeMedium medium(const app::SceneDesc& scene, double step = 0.01)
    {
        app::MarchSettings settings;
        settings.step = settings.shadowStep = step;
        settings.cutoff = 0.0;
        return app::VolumeMedium(*universe, app::shaderNode(scene, *universe),
                                 app::VolumeRegion::wholeBox(*scene.bounds), settings);
    }
};

struct Furnace
{
    double density;
    double phase;
    int bounces;
};

void PrintTo(const Furnace& f, std::ostream* os)
{
    *os << "density " << f.density << ", phase " << f.phase << ", bounces " << f.bounces;
}

class WhiteFurnaceTest : public PathTest, public ::testing::WithParamInterface<Furnace>
{
};

TEST_P(WhiteFurnaceTest, EveryRaySeesTheEnvironmentsRadiance)
{
    // Nothing absorbs: the volume scatters all the light it takes away, in
    // a uniform environment of radiance L. Without a bound on the bounces,
    // a ray through it brings back L, its own light plus the environment
    // seen through it.
    const Furnace f = GetParam();
    const Vec3 L(0.5, 0.75, 1.0);
    const app::SceneDesc scene = build(constantBox(
        "\"Density\": " + std::to_string(f.density) +
            R"(, "DiffuseColor": [1, 1, 1], "ScatteringPhase": )" + std::to_string(f.phase),
        R"([{"type": "environment", "color": [0.5, 0.75, 1.0]}])"));
    const app::VolumeMedium volume = medium(scene);
    const app::PathTracer paths(volume, scene.lights, app::measureMajorants(volume), f.bounces);
    // Rays through the middle, near an edge and across, pooled: each of
    // them alone would need many more paths to show a small bias.
    Estimate pixel;
    for (const app::Ray& ray : {app::Ray{Vec3(0, 0.5, 3), Vec3(0, 0, -1)},
                                app::Ray{Vec3(0.9, 3, 0.2), Vec3(0, -1, 0)},
                                app::Ray{Vec3(-3, 0.1, -0.8), Vec3(1, 0, 0)}})
        for (int s = 0; s < 1500; ++s) {
            app::PixelRandom random(11, 1, int(ray.origin.x() * 10), int(ray.origin.y() * 10), s);
            const app::RaySample sample = paths.trace(ray, random);
            pixel.add(sample.radiance + sample.transmittance * L);
        }
    if (f.bounces == app::kMaxBounces) {
        expectWithinNoise(pixel, L, "furnace");
    } else {
        // Light that would scatter more often than allowed is missing.
        for (int c = 0; c < 3; ++c)
            EXPECT_LT(pixel.mean()[c] + kSigmas * pixel.error(c), L[c]) << "channel " << c;
    }
}

INSTANTIATE_TEST_SUITE_P(Densities, WhiteFurnaceTest,
                         ::testing::Values(Furnace{0.3, 0.0, app::kMaxBounces}, Furnace{4.0, 0.0, app::kMaxBounces},
                                           Furnace{2.0, 0.7, app::kMaxBounces}, Furnace{4.0, 0.0, 2}));

TEST_F(PathTest, OneBounceIsTheMarchsSingleScattering)
{
    // Paths that scatter once gather what the march's single scattering
    // does: a coloured medium, absorbing, emitting, with shadows of their
    // own colour, lit by a directional and a point light.
    const app::SceneDesc scene = build(constantBox(
        R"("Density": 1.5, "BeautyAbsorptionColor": [1, 0.6, 0.3], "LightAbsorptionColor": [0.5, 1, 2],
           "DiffuseColor": [0.6, 0.4, 0.2], "AmbientColor": [0.1, 0.05, 0.2], "ScatteringPhase": 0.5)",
        R"([{"direction": [0.3, -1, 0.2], "color": [1, 0.9, 0.8], "intensity": 2},
            {"type": "point", "position": [0.5, 1.5, 0.3], "intensity": 3}])"));
    const app::VolumeMedium volume = medium(scene, 0.002);
    const app::PathTracer paths(volume, scene.lights, app::measureMajorants(volume), 1);
    const app::VolumeIntegrator march(volume, scene.lights);
    const app::Ray ray{Vec3(0.2, 0.6, 3), Vec3(-0.1, -0.05, -1).unit()};
    app::PixelRandom marchRandom(2, 1, 0, 0, 0);
    const app::RaySample expected = march.trace(ray, marchRandom);
    Estimate radiance, transmittance;
    for (int s = 0; s < 4000; ++s) {
        app::PixelRandom random(3, 1, 0, 0, s);
        const app::RaySample sample = paths.trace(ray, random);
        radiance.add(sample.radiance);
        transmittance.add(sample.transmittance);
    }
    expectWithinNoise(radiance, expected.radiance, "radiance");
    expectWithinNoise(transmittance, expected.transmittance, "transmittance");
}

struct Slab
{
    double opticalThickness;
    double albedo;
    double reflected, transmitted; ///< radiance over the beam's irradiance
};

void PrintTo(const Slab& s, std::ostream* os)
{
    *os << "optical thickness " << s.opticalThickness << ", albedo " << s.albedo;
}

class SlabTest : public PathTest, public ::testing::WithParamInterface<Slab>
{
};

TEST_P(SlabTest, DiffuseReflectionAndTransmissionMatchTheDoublingMethod)
{
    // A plane-parallel slab of isotropic scatterers, wide enough to count as
    // infinite, lit by a beam along its normal (mu0 = 1), seen at 60 degrees
    // from the normal (mu = 0.5) above it and below it. The references are
    // van de Hulst's doubling method (Multiple Light Scattering, 1980) for an
    // isotropic homogeneous layer, azimuth-averaged, on a 32+32-point
    // Gauss-Legendre/Lobatto rule in mu, converged to seven figures; the
    // diffuse radiance per unit irradiance of the beam:
    //   tau = 1,  albedo 1:   reflected 0.121122, transmitted 0.102150
    //   tau = 2,  albedo 0.8: reflected 0.091088, transmitted 0.047315
    //   tau = 30, albedo 0.5: reflected 0.039422 (a half-space: Chandrasekhar's
    //     albedo/(4 pi) mu0/(mu + mu0) H(mu) H(mu0) gives the same)
    const Slab slab = GetParam();
    const app::SceneDesc scene = build(
        R"({"bounds": {"min": [-40, 0, -40], "max": [40, 1, 40]}, "lights": [{"direction": [0, -1, 0]}],
            "nodes": [{"name": "s", "type": "VDBVolumeShaderSimple_ai", "params": {"Density": )" +
        std::to_string(slab.opticalThickness) + R"(, "DiffuseColor": [)" + std::to_string(slab.albedo) + ", " +
        std::to_string(slab.albedo) + ", " + std::to_string(slab.albedo) + "]}}]}");
    const app::VolumeMedium volume = medium(scene);
    // The density is the same everywhere: it is the majorant itself.
    const app::Majorants majorants{slab.opticalThickness, slab.opticalThickness, 0};
    const app::PathTracer paths(volume, scene.lights, majorants, app::kMaxBounces);
    const double sin60 = std::sqrt(0.75);
    const struct
    {
        Vec3 toViewer, exit;
        double expected;
        const char* what;
    } views[] = {{Vec3(sin60, 0.5, 0), Vec3(0, 1, 0), slab.reflected, "reflected"},
                 {Vec3(sin60, -0.5, 0), Vec3(0, 0, 0), slab.transmitted, "transmitted"}};
    for (const auto& view : views) {
        const app::Ray ray{view.exit + view.toViewer * 2.0, -view.toViewer};
        Estimate radiance;
        for (int s = 0; s < 60000; ++s) {
            app::PixelRandom random(5, 1, int(slab.opticalThickness), view.toViewer.y() > 0, s);
            radiance.add(paths.trace(ray, random).radiance);
        }
        // Noise well under the few per cent by which a missed bounce or a
        // biased distance would move the answer.
        EXPECT_LT(radiance.error(0), 0.008 * view.expected + 1e-5) << view.what;
        expectWithinNoise(radiance, Vec3(view.expected), view.what);
    }
}

INSTANTIATE_TEST_SUITE_P(IsotropicSlabs, SlabTest,
                         ::testing::Values(Slab{1.0, 1.0, 0.121122, 0.102150}, Slab{2.0, 0.8, 0.091088, 0.047315},
                                           Slab{30.0, 0.5, 0.039422, 0.0}));

TEST(HenyeyGreensteinDraws, MeanCosineIsTheAsymmetry)
{
    // The mean cosine of Henyey-Greenstein's phase is g; and the draws lie
    // around the direction of travel, whichever it is.
    for (const double g : {-0.8, -0.3, 0.0, 0.5, 0.9}) {
        for (const Vec3& dir : {Vec3(0, 0, 1), Vec3(1, 0, 0), Vec3(0.6, -0.48, 0.64)}) {
            app::PixelRandom random(1, 1, int(g * 10), 0, 0);
            double sum = 0;
            const int n = 20000;
            for (int i = 0; i < n; ++i) {
                const Vec3 w = app::sampleHenyeyGreenstein(g, dir, random.uniform(), random.uniform());
                ASSERT_NEAR(w.length(), 1.0, 1e-9);
                sum += w.dot(dir);
            }
            EXPECT_NEAR(sum / n, g, 0.015) << "g = " << g;
        }
    }
}

TEST_F(PathTest, SameImageWithOneAndTwoThreadsAndPassesAddUp)
{
    writeBoxGrid(dir / "cube.vdb", "density", 2.0f, openvdb::CoordBBox({-4, -3, -4}, {4, 5, 3}), 0.1);
    app::SceneDesc scene = build(R"({
        "options": {"width": 19, "height": 17, "samples": 2, "seed": 9, "scattering": "exact", "bounces": 4},
        "camera": {"position": [0.2, 0.3, 2], "look_at": [0, 0, 0], "fov": 45},
        "lights": [{"direction": [1, -1, -0.5], "intensity": 5}, {"type": "environment", "color": [0.2, 0.3, 0.4]}],
        "nodes": [
        {"name": "r", "type": "VDBGridReaderScalar_ai",
         "params": {"FilePath": ".", "FileName": "cube", "GridName": "density"}},
        {"name": "s", "type": "VDBVolumeShaderSimple_ai",
         "params": {"Density": {"link": "r"}, "DiffuseColor": [1, 1, 1], "AmbientColor": [0.2, 0.1, 0]}}]})");
    app::FrameRequest request;
    request.scene = &scene;
    request.look.passes = true;
    request.threads = 1;
    std::string planned;
    request.planned = [&planned](const std::string& march) { planned = march; };
    const app::FrameResult one = app::renderFrame(*universe, app::shaderNode(scene, *universe), request);
    request.threads = 2;
    const app::FrameResult two = app::renderFrame(*universe, app::shaderNode(scene, *universe), request);

    EXPECT_THAT(planned, ::testing::HasSubstr("exact scattering: paths of up to 4 bounces"));
    EXPECT_EQ(one.image.rgba, two.image.rgba);
    EXPECT_EQ(one.evaluations, two.evaluations);
    ASSERT_EQ(one.image.layers.size(), 4u); // emission, light0, light1, transmittance
    double lit = 0;
    for (std::size_t i = 0; i < std::size_t(one.image.width * one.image.height); ++i)
        for (int c = 0; c < 3; ++c) {
            float sum = 0;
            for (std::size_t layer = 0; layer < 3; ++layer) sum += one.image.layers[layer].rgb[3 * i + c];
            EXPECT_NEAR(sum, one.image.rgba[4 * i + c], 1e-4f + 1e-4f * sum) << "pixel " << i;
            lit += one.image.layers[2].rgb[3 * i + c];
        }
    EXPECT_GT(lit, 0.0) << "the environment lights the cube";
}

/// A thin haze of 24^3 voxels with a small dense cube in one corner, and a
/// speck far off, so that the map has empty blocks between them.
void writeHazeAndCore(const std::filesystem::path& file)
{
    openvdb::FloatGrid::Ptr grid = openvdb::FloatGrid::create(0.0f);
    grid->setName("density");
    grid->setTransform(openvdb::math::Transform::createLinearTransform(0.05));
    grid->denseFill(openvdb::CoordBBox(openvdb::Coord(0), openvdb::Coord(23)), 0.1f);
    grid->denseFill(openvdb::CoordBBox(openvdb::Coord(2), openvdb::Coord(7)), 8.0f);
    grid->tree().setValue(openvdb::Coord(60, 60, 60), 0.1f);
    openvdb::io::File(file.string()).write({grid});
}

TEST_F(PathTest, BlockMajorantsBoundTheMappedVolumeAndTrackItsTransmittance)
{
    writeHazeAndCore(dir / "haze.vdb");
    const app::SceneDesc scene = build(R"({"lights": [{"direction": [0, -1, 0]}], "nodes": [
        {"name": "r", "type": "VDBGridReaderScalar_ai",
         "params": {"FilePath": ".", "FileName": "haze", "GridName": "density"}},
        {"name": "s", "type": "VDBVolumeShaderSimple_ai",
         "params": {"Density": {"link": "r"}, "LightAbsorptionColor": [1, 0.5, 2]}}]})");
    const Node* shader = app::shaderNode(scene, *universe);
    app::VolumeRegion region = app::volumeRegion(scene, shader);
    ASSERT_TRUE(region.occupancy) << region.emptySpace.why;
    app::MarchSettings settings;
    settings.cutoff = 0.0;
    const app::VolumeMedium volume(*universe, shader, region, settings);
    const app::Majorants majorants = app::measureMajorants(volume);
    ASSERT_TRUE(majorants.blocks);

    // Rays through the core, through the haze beside it, and out to the
    // speck across the empty blocks.
    const app::Ray rays[] = {{Vec3(0.25, 0.25, -1), Vec3(0, 0, 1)},
                             {Vec3(0.9, 0.8, -1), Vec3(0, 0, 1)},
                             {Vec3(0.6, 0.6, 0.6), Vec3(1, 1, 1).unit()}};
    double hazeMajorant = 0;
    for (const app::Ray& ray : rays) {
        app::Interval span{0, 0};
        ASSERT_TRUE(region.clip(ray, span));
        for (bool shadowRays : {false, true})
            majorants.forEachRun(region, ray, span, shadowRays, [&](const app::Interval& run, double rate) {
                // Every point a run holds is under its block's majorant.
                for (int k = 0; k <= 16; ++k) {
                    const Vec3 p = ray.at(run.t0 + (run.t1 - run.t0) * k / 16.0);
                    const Vec3 sigma = shadowRays ? volume.shadowExtinction(p) : app::extinctionOf(volume.shade(p));
                    for (int c = 0; c < 3; ++c) EXPECT_LE(sigma[c], rate) << p << ", channel " << c;
                }
                if (ray.origin.x() == 0.9) hazeMajorant = std::max(hazeMajorant, rate);
                return true;
            });
        // Ratio tracking through the blocks' majorants against the march's
        // optical depth in fine steps.
        uint64_t evaluations = 0;
        const Vec3 depth = volume.shadowDepth(ray.origin, ray.dir, 10.0, 0.001, 0.5, evaluations);
        const Vec3 expected(std::exp(-depth.x()), std::exp(-depth.y()), std::exp(-depth.z()));
        Estimate tracked;
        for (int s = 0; s < 3000; ++s) {
            app::PixelRandom random(4, 1, int(ray.origin.x() * 10), 0, s);
            tracked.add(app::trackTransmittance(volume, majorants, ray.origin, ray.dir, 10.0, random, evaluations));
        }
        expectWithinNoise(tracked, expected, "transmittance");
    }
    // The haze's blocks far from the core track at the haze's rate, not the
    // core's: the frame's majorant is some forty times larger.
    EXPECT_GT(hazeMajorant, 0.0);
    EXPECT_LT(10 * hazeMajorant, majorants.shadow);
}

} // namespace
} // namespace vdbshade::test
