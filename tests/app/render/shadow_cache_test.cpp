// The shadow cache against the shadow rays it stands in for: the same light
// within a small difference, on analytic boxes lit from every side and on a
// noisy grid; and the same image whatever the thread count.
#include "app_test_support.h"

#include "memory_estimate.h"
#include "render.h"
#include "shadow_cache.h"
#include "volume_integrator.h"
#include "volume_region.h"

#include <openvdb/tools/Prune.h>

#include <cmath>
#include <random>

namespace vdbshade::test {
namespace {

using app::Vec3;

/// The mean absolute difference of linear RGB over the pixels that the
/// volume covers in @a a (alpha above 0.05), relative to their mean.
double relativeDifference(const app::Image& a, const app::Image& b, std::size_t& covered)
{
    double diff = 0, sum = 0;
    covered = 0;
    for (std::size_t i = 0; i < a.rgba.size(); i += 4) {
        if (a.rgba[i + 3] <= 0.05f) continue;
        ++covered;
        for (int c = 0; c < 3; ++c) {
            diff += std::abs(double(a.rgba[i + c]) - double(b.rgba[i + c]));
            sum += std::abs(double(a.rgba[i + c]));
        }
    }
    return sum > 0 ? diff / sum : HUGE_VAL;
}

/// A ball of noisy density, like a small simulation's smoke: values from
/// 0 to 2 that change from voxel to voxel, fading out at the edge.
void writeNoisyBall(const std::filesystem::path& file, int radius, double voxelSize)
{
    openvdb::FloatGrid::Ptr grid = openvdb::FloatGrid::create(0.0f);
    grid->setName("density");
    grid->setTransform(openvdb::math::Transform::createLinearTransform(voxelSize));
    std::mt19937 random(5);
    std::uniform_real_distribution<float> noise(0.0f, 1.0f);
    auto acc = grid->getAccessor();
    for (int x = -radius; x <= radius; ++x)
        for (int y = -radius; y <= radius; ++y)
            for (int z = -radius; z <= radius; ++z) {
                const double r = std::sqrt(double(x * x + y * y + z * z)) / radius;
                if (r > 1.0) continue;
                // Coarse waves and fine noise, as a simulation's smoke has.
                const double waves = 0.5 + 0.5 * std::sin(0.6 * x) * std::cos(0.45 * y + 0.3 * z);
                acc.setValue(openvdb::Coord(x, y, z), float((1.0 - r) * (waves + noise(random))));
            }
    openvdb::io::File out(file.string());
    out.write({grid});
}

class ShadowCacheTest : public SceneTest
{
protected:
    /// Single scattering: the cache against the shadow rays it stands for.
    app::FrameResult render(app::SceneDesc& scene, bool cached, int threads = 0)
    {
        scene.options.shadowCache = cached;
        scene.options.scattering = app::Scattering::Single;
        app::FrameRequest request;
        request.scene = &scene;
        request.threads = threads;
        return app::renderFrame(*universe, app::shaderNode(scene, *universe), request);
    }
};

TEST_F(ShadowCacheTest, LightsAConstantBoxAsShadowRaysDoFromEveryDirection)
{
    // A box of constant density lit through each face, along edges and
    // corners, from above and below: the cache's light on camera steps
    // matches the shadow rays' to within the interpolation of an exponential
    // over a lattice cell. The box has no grid: its lattice lies on the
    // world's axes.
    app::SceneDesc scene = build(R"({"bounds": {"min": [-1, -1, -1], "max": [1, 1, 1]},
        "options": {"width": 24, "height": 16, "shadow_step": 0.02, "step": 0.02, "transmittance_cutoff": 0},
        "camera": {"position": [0.4, 0.7, 4], "look_at": [0, 0, 0], "fov": 40},
        "lights": [{"direction": [0, -1, 0], "intensity": 4}],
        "nodes": [{"name": "s", "type": "VDBVolumeShaderSimple_ai",
                   "params": {"Density": 0.6, "DiffuseColor": [1, 0.8, 0.6],
                              "LightAbsorptionColor": [1, 1.5, 2]}}]})");
    const Vec3 directions[] = {{0, -1, 0}, {0, 1, 0},    {1, 0, 0},       {0, 0, -1},
                               {1, -1, 0}, {-1, -1, -1}, {0.3, -1, 0.7}, {-0.9, 0.2, 0.4}};
    for (const Vec3& direction : directions) {
        SCOPED_TRACE(::testing::Message() << "light along " << direction);
        scene.lights[0].direction = direction.unit();
        const app::FrameResult exact = render(scene, false);
        const app::FrameResult cached = render(scene, true);
        // Three channels: the light's absorption colour is not grey.
        EXPECT_NE(cached.shadows.find("shadow cache:"), std::string::npos) << cached.shadows;
        EXPECT_NE(cached.shadows.find("(coloured shadows)"), std::string::npos) << cached.shadows;
        EXPECT_EQ(exact.shadows, "exact shadows");
        std::size_t covered = 0;
        EXPECT_LT(relativeDifference(exact.image, cached.image, covered), 0.01);
        EXPECT_GT(covered, 100u);
    }
}

TEST_F(ShadowCacheTest, NoisyGridWithinTwoPercentOfShadowRaysAndTheSameWithOneOrTwoThreads)
{
    writeNoisyBall(dir / "smoke.vdb", 24, 0.05);
    app::SceneDesc scene = build(R"({
        "options": {"width": 64, "height": 48, "samples": 1, "seed": 3},
        "camera": {"position": [0.6, 0.9, 4.5], "look_at": [0, 0, 0], "fov": 35},
        "lights": [{"direction": [-0.5, -1, -0.3], "intensity": 3},
                   {"direction": [1, -0.2, 0.6], "color": [0.4, 0.5, 1], "intensity": 1}],
        "nodes": [
        {"name": "r", "type": "VDBGridReaderScalar_ai",
         "params": {"FilePath": ".", "FileName": "smoke", "GridName": "density"}},
        {"name": "s", "type": "VDBVolumeShaderSimple_ai",
         "params": {"Density": {"link": "r"}, "DensityBeautyMult": 4, "DensityLightMult": 4,
                    "DiffuseColor": [1, 1, 1]}}]})");
    // Shadow rays at 4 samples: one ray stands for a few camera steps' (see
    // shadowGroup), which is noisier than the cache at one sample.
    // At the same samples the cache takes fewer evaluations.
    scene.options.samples = 4;
    const app::FrameResult exact = render(scene, false);
    EXPECT_LT(render(scene, true).evaluations, exact.evaluations);
    scene.options.samples = 1;
    const app::FrameResult one = render(scene, true, 1);
    const app::FrameResult two = render(scene, true, 2);

    EXPECT_EQ(one.image.rgba, two.image.rgba);
    EXPECT_EQ(one.evaluations, two.evaluations);
    EXPECT_NE(one.shadows.find("shadow cache:"), std::string::npos) << one.shadows;
    EXPECT_EQ(one.shadows.find("coloured"), std::string::npos) << "one channel for grey shadows: " << one.shadows;
    std::size_t covered = 0;
    EXPECT_LT(relativeDifference(exact.image, one.image, covered), 0.02);
    EXPECT_GT(covered, 500u) << "the ball fills much of the frame";
    // The caches' memory reads as every size that vdbshade prints.
    const app::ShadowPlan plan =
        app::planShadows(scene, app::volumeRegion(scene, app::shaderNode(scene, *universe)));
    ASSERT_TRUE(plan.cached()) << plan.exact();
    EXPECT_NE(one.shadows.find(" units, " + app::formatBytes(plan.greyLattice().bytes())), std::string::npos)
        << one.shadows;

    // The same within the same difference where the whole box is marched:
    // the lattice then covers the box.
    scene.options.skipEmptySpace = false;
    const app::FrameResult whole = render(scene, true);
    EXPECT_FALSE(whole.emptySpace.skip);
    EXPECT_FALSE(whole.emptySpace.why.empty());
    EXPECT_LT(relativeDifference(exact.image, whole.image, covered), 0.02);
}

TEST_F(ShadowCacheTest, ACloudFarTowardTheLightCastsItsShadowAcrossTheGap)
{
    // A cube and a slab far apart along the light: the lattice covers each,
    // not the gap, so the far cube's light comes through the near one by a shadow
    // ray from the edge of its lattice. A lattice on every voxel: a cube's
    // sharp faces fall between the samples of a coarser one, which the
    // noisy grid above stands for.
    openvdb::FloatGrid::Ptr grid = openvdb::FloatGrid::create(0.0f);
    grid->setName("density");
    grid->setTransform(openvdb::math::Transform::createLinearTransform(0.1));
    grid->denseFill(openvdb::CoordBBox({-8, 40, -8}, {8, 48, 8}), 3.0f);
    grid->denseFill(openvdb::CoordBBox({-4, -4, -4}, {4, 4, 4}), 1.0f);
    openvdb::io::File(std::string(dir / "two.vdb")).write({grid});
    app::SceneDesc scene = build(R"({
        "options": {"width": 40, "height": 40, "shadow_step": 0.1},
        "camera": {"position": [0, 0, 3], "look_at": [0, 0, 0], "fov": 20},
        "lights": [{"direction": [0, -1, 0], "intensity": 2}],
        "nodes": [
        {"name": "r", "type": "VDBGridReaderScalar_ai",
         "params": {"FilePath": ".", "FileName": "two", "GridName": "density"}},
        {"name": "s", "type": "VDBVolumeShaderSimple_ai",
         "params": {"Density": {"link": "r"}, "DiffuseColor": [1, 1, 1]}}]})");
    const app::FrameResult exact = render(scene, false);
    const app::FrameResult cached = render(scene, true);
    EXPECT_TRUE(cached.emptySpace.skip);
    std::size_t covered = 0;
    // Within 5%: the slab's sharp faces fall between the shadow rays' and
    // the lattice's samples differently.
    EXPECT_LT(relativeDifference(exact.image, cached.image, covered), 0.05);
    EXPECT_GT(covered, 100u);
    // The slab above is out of view, and wider than the cube, so that the
    // edge of its shadow falls beside it: only the shadow shows. Through an
    // optical depth of 2.7 the cube gets a fifteenth of the light, which the
    // difference above would not let pass unnoticed.
}

TEST(ShadowLattice, CoarserWithinItsBudgetAndExactBeyondIt)
{
    // A region whose map holds a tile of 4096^3 voxels: no lattice of
    // three-quarter shadow steps fits its budget, nor one four times coarser.
    openvdb::FloatGrid::Ptr grid = openvdb::FloatGrid::create(0.0f);
    grid->tree().addTile(2, openvdb::Coord(0), 1.0f, true);    // 128^3
    grid->tree().addTile(3, openvdb::Coord(4096), 1.0f, true); // 4096^3
    std::string why;
    app::VolumeRegion region;
    region.empty = false;
    region.voxelSize = 1.0;
    region.bounds = app::BBox(Vec3(0.0), Vec3(8192.0));
    region.occupancy = app::Occupancy::build(*grid, region.bounds, why);
    ASSERT_TRUE(region.occupancy) << why;
    app::MarchSettings march;
    march.step = 1.0;
    march.shadowStep = 4.0;
    const app::ShadowLattice huge = app::ShadowLattice::plan(region, march, 2);
    EXPECT_FALSE(huge.valid());
    // Its budget, 16 MB at least, said as sizes are said everywhere.
    EXPECT_NE(huge.why().find("more than its budget of " + app::formatBytes(16u << 20)), std::string::npos)
        << huge.why();

    // Five tiles of 128^3 (10.5 M voxels): three voxels between points, as
    // the shadow step asks, 43^3 a tile, and those of the blocks around
    // them that their voxels reach into.
    grid->clear();
    for (int t = 0; t < 5; ++t) grid->tree().addTile(2, openvdb::Coord(256 * t, 0, 0), 1.0f, true);
    region.bounds = app::BBox(Vec3(0.0), Vec3(1280.0, 128.0, 128.0));
    region.occupancy = app::Occupancy::build(*grid, region.bounds, why);
    const app::ShadowLattice big = app::ShadowLattice::plan(region, march, 2);
    ASSERT_TRUE(big.valid()) << big.why();
    EXPECT_EQ(big.spacing(), 3);
    EXPECT_GE(big.points(), 5u * 43u * 43u * 43u);
    EXPECT_LE(big.points(), 5u * 52u * 52u * 52u);

    // A small grid gets a finer lattice than the shadow step asks: one tile,
    // every other voxel (every voxel would take more than a million points).
    grid->clear();
    grid->tree().addTile(2, openvdb::Coord(0), 1.0f, true);
    region.occupancy = app::Occupancy::build(*grid, region.bounds, why);
    EXPECT_EQ(app::ShadowLattice::plan(region, march, 2).spacing(), 2);
    grid->clear();
    for (int t = 0; t < 5; ++t) grid->tree().addTile(2, openvdb::Coord(256 * t, 0, 0), 1.0f, true);
    region.occupancy = app::Occupancy::build(*grid, region.bounds, why);

    // A finer shadow step, a finer lattice; more lights share the budget.
    march.shadowStep = 1.0;
    const app::ShadowLattice fine = app::ShadowLattice::plan(region, march, 1);
    EXPECT_LT(fine.spacing(), 3);
    EXPECT_GT(app::ShadowLattice::plan(region, march, 8).spacing(), fine.spacing());
    // Three channels a point take about three times the memory, or a
    // coarser lattice.
    const app::ShadowLattice colour = app::ShadowLattice::plan(region, march, 1, 3);
    EXPECT_TRUE(colour.spacing() > fine.spacing() || colour.bytes() > 2 * fine.bytes())
        << colour.spacing() << " " << colour.bytes() << " " << fine.bytes();
}

} // namespace
} // namespace vdbshade::test
