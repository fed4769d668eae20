// Skipping empty space: the map of where a density grid can be non-zero
// covers every non-zero sample, the march that uses it shades a subset of the
// same points and so renders the same image bit for bit, and scenes whose
// closures need not vanish with the grid are marched whole.
#include "app_test_support.h"

#include "volume_region.h"
#include "occupancy.h"
#include "render.h"
#include "work_estimate.h"

#include <openvdb/tools/Interpolation.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>

namespace vdbshade::test {
namespace {

using app::Vec3;

/// Two balls of smooth density 2 x @a spread voxels apart, with empty blocks
/// between them, an active tile of 8^3 voxels above the gap, and an inactive
/// voxel that holds a value (the sampler blends inactive values too).
openvdb::FloatGrid::Ptr twoBlobs(const openvdb::math::Transform::Ptr& xform, float background = 0.0f,
                                 int spread = 16)
{
    openvdb::initialize();
    openvdb::FloatGrid::Ptr grid = openvdb::FloatGrid::create(background);
    auto acc = grid->getAccessor();
    const openvdb::Coord centres[] = {{-spread, 0, 0}, {spread, 3, -2}};
    for (const openvdb::Coord& c : centres)
        for (int i = -6; i <= 6; ++i)
            for (int j = -6; j <= 6; ++j)
                for (int k = -6; k <= 6; ++k) {
                    const double r = std::sqrt(double(i * i + j * j + k * k)) / 5.5;
                    if (r < 1.0) acc.setValue(c.offsetBy(i, j, k), float(2.0 * (1.0 - r)));
                }
    acc.setValueOff(openvdb::Coord(-spread - 4, 4, 1), 3.0f);
    grid->tree().addTile(1, openvdb::Coord(0, 16, 0), 1.5f, /*active=*/true);
    grid->setTransform(xform);
    grid->setName("density");
    grid->setGridClass(openvdb::GRID_FOG_VOLUME);
    return grid;
}

/// Voxels of 0.1, or a skewed affine map: scaled unevenly, turned about two
/// axes and moved.
openvdb::math::Transform::Ptr transformOf(bool affine)
{
    if (!affine) return openvdb::math::Transform::createLinearTransform(0.1);
    openvdb::Mat4d m = openvdb::Mat4d::identity();
    m.preScale(Vec3(0.1, 0.13, 0.08));
    m.postRotate(openvdb::math::X_AXIS, 0.3);
    m.postRotate(openvdb::math::Y_AXIS, -0.5);
    m.postTranslate(Vec3(0.2, -0.1, 0.05));
    return openvdb::math::Transform::createLinearTransform(m);
}

/// A small scene of a grid file blobs.vdb: a camera that sees both blobs and
/// the gap between them, a light across the gap so that shadow rays cross
/// it too. @a shader holds the volume shader's parameters, @a options more
/// render options, @a parts more parts of the scene.
std::string blobScene(const std::string& shader, const std::string& options = "", const std::string& parts = "")
{
    return R"({"options": {"width": 28, "height": 20, "samples": 2, "seed": 5)" + options + R"(},
        "camera": {"position": [0.3, 0.9, 6], "look_at": [0, 0.4, 0], "fov": 50},
        "lights": [{"direction": [-1, -0.4, 0.3], "intensity": 4}],)" +
           parts + R"("nodes": [
        {"name": "r", "type": "VDBGridReaderScalar_ai",
         "params": {"FilePath": ".", "FileName": "blobs", "GridName": "density"}},
        {"name": "s", "type": "VDBVolumeShaderSimple_ai", "params": {)" +
           shader + "}}]}";
}

class EmptySpaceTest : public SceneTest
{
protected:
    void writeBlobs(bool affine, float background = 0.0f)
    {
        openvdb::io::File((dir / "blobs.vdb").string()).write({twoBlobs(transformOf(affine), background)});
    }

    /// Renders the scene, with skipping turned off if not @a skip. Shadows
    /// are marched by rays unless @a cached: only then is skipping exact to
    /// the bit (a shadow cache lies on the map's blocks, or on the box
    /// without a map).
    app::FrameResult render(app::SceneDesc scene, bool skip, int threads, bool cached = false)
    {
        scene.options.skipEmptySpace = scene.options.skipEmptySpace && skip;
        scene.options.shadowCache = cached;
        app::FrameRequest request;
        request.scene = &scene;
        request.threads = threads;
        return app::renderFrame(*universe, app::shaderNode(scene, *universe), request);
    }

    /// Renders as the scene says and with skipping off, and expects the same
    /// pixels, bit for bit; answers the two renders, the scene's first.
    std::pair<app::FrameResult, app::FrameResult> expectSameImage(const app::SceneDesc& scene)
    {
        app::FrameResult skipped = render(scene, true, 2);
        const app::FrameResult whole = render(scene, false, 1);
        EXPECT_FALSE(whole.emptySpace.skip);
        EXPECT_EQ(skipped.image.rgba.size(), whole.image.rgba.size());
        std::size_t differ = 0;
        for (std::size_t i = 0; i < std::min(skipped.image.rgba.size(), whole.image.rgba.size()); ++i)
            differ += std::memcmp(&skipped.image.rgba[i], &whole.image.rgba[i], sizeof(float)) != 0;
        EXPECT_EQ(differ, 0u) << "channels that differ with skipping";
        float alphaMax = 0.0f;
        for (std::size_t i = 3; i < whole.image.rgba.size(); i += 4)
            alphaMax = std::max(alphaMax, whole.image.rgba[i]);
        EXPECT_GT(alphaMax, 0.3f) << "the volume is in view";
        return {skipped, whole};
    }
};

struct SkipCase
{
    const char* name;
    bool affine;
    const char* options; ///< more render options
    const char* bounds;  ///< explicit "bounds" of the scene, or empty
};

void PrintTo(const SkipCase& c, std::ostream* os)
{
    *os << c.name;
}

class SkippedImageTest : public EmptySpaceTest, public ::testing::WithParamInterface<SkipCase>
{
};

TEST_P(SkippedImageTest, SameImageWithFewerSamples)
{
    writeBlobs(GetParam().affine);
    const app::SceneDesc scene = build(blobScene(
        R"("Density": {"link": "r"}, "DensityBeautyMult": 4, "DiffuseColor": [0.9, 0.8, 0.7],
           "DiffuseMult": 3, "AmbientColor": [0.3, 0.1, 0], "AmbientMult": 2, "ScatteringPhase": 0.3)",
        GetParam().options, GetParam().bounds));
    const auto [skipped, whole] = expectSameImage(scene);
    EXPECT_TRUE(skipped.emptySpace.skip) << skipped.emptySpace.why;
    EXPECT_LT(double(skipped.evaluations), 0.8 * double(whole.evaluations)) << "the gap is skipped";
}

// clang-format off
const SkipCase kSkipCases[] = {
    {"voxels_of_a_tenth", false, "", ""},
    {"skewed_affine_map", true, "", ""},
    {"scene_bounds_beyond_the_grid", false, "", R"("bounds": {"min": [-3, -1, -1.5], "max": [3, 2.5, 1.5]},)"},
    // Rays that turn opaque part way through a block, camera and shadow rays.
    {"rays_stopped_by_the_cutoff", false, R"(, "transmittance_cutoff": 0.3)", ""},
};
// clang-format on

INSTANTIATE_TEST_SUITE_P(Grids, SkippedImageTest, ::testing::ValuesIn(kSkipCases),
                         [](const ::testing::TestParamInfo<SkipCase>& param) { return param.param.name; });

struct WholeCase
{
    const char* name;
    const char* shader;  ///< the volume shader's parameters
    const char* options; ///< more render options
    float background;    ///< of the density grid
    const char* why;     ///< part of the reason given
};

void PrintTo(const WholeCase& c, std::ostream* os)
{
    *os << c.name;
}

class WholeVolumeTest : public EmptySpaceTest, public ::testing::WithParamInterface<WholeCase>
{
};

TEST_P(WholeVolumeTest, IsMarchedWhereSkippingWouldChangeTheImage)
{
    const WholeCase& c = GetParam();
    writeBlobs(false, c.background);
    const app::SceneDesc scene = build(blobScene(c.shader, c.options));
    const app::VolumeRegion region = app::volumeRegion(scene, app::shaderNode(scene, *universe));
    EXPECT_FALSE(region.occupancy);
    EXPECT_FALSE(region.emptySpace.skip);
    EXPECT_NE(region.emptySpace.why.find(c.why), std::string::npos) << region.emptySpace.why;
    expectSameImage(scene);
}

// clang-format off
const WholeCase kWholeCases[] = {
    // A constant medium fills the gap; the reader only tints its glow.
    {"constant_density", R"("Density": 0.6, "AmbientColor": {"link": "r"}, "AmbientMult": 0.5)", "", 0.0f,
     "Density is not linked to a VDBGridReaderScalar_ai"},
    // Outside its nodes the grid answers its background, here not zero.
    {"background_not_zero", R"("Density": {"link": "r"}, "DensityBeautyMult": 2)", "", 0.25f,
     "background is not zero"},
    {"skipping_off", R"("Density": {"link": "r"}, "DensityBeautyMult": 2)",
     R"(, "skip_empty_space": false)", 0.0f, "skip_empty_space is off"},
};
// clang-format on

INSTANTIATE_TEST_SUITE_P(Scenes, WholeVolumeTest, ::testing::ValuesIn(kWholeCases),
                         [](const ::testing::TestParamInfo<WholeCase>& param) { return param.param.name; });

TEST_F(EmptySpaceTest, MetadataReadFramesTheSameBoxWithoutAMap)
{
    // A region read for framing a camera alone: the box, voxel size and
    // level-set check of the full read, and no map, whatever the scene
    // allows.
    writeBlobs(true);
    const app::SceneDesc scene = build(blobScene(R"("Density": {"link": "r"})"));
    const app::RegionSource source =
        app::regionSource(app::summarizeShader(app::shaderNode(scene, *universe)), scene, scene.options.frame);
    ASSERT_TRUE(source.emptySpace.skip) << source.emptySpace.why;
    const app::VolumeRegion full = app::readRegion(source);
    const app::VolumeRegion framed = app::readRegionMetadata(source);
    ASSERT_TRUE(full.occupancy) << full.emptySpace.why;
    EXPECT_TRUE(full.emptySpace.skip);
    EXPECT_FALSE(framed.occupancy);
    EXPECT_FALSE(framed.emptySpace.skip);
    EXPECT_FALSE(framed.empty);
    EXPECT_EQ(framed.bounds.min(), full.bounds.min());
    EXPECT_EQ(framed.bounds.max(), full.bounds.max());
    EXPECT_EQ(framed.voxelSize, full.voxelSize);
    EXPECT_EQ(bool(framed.levelSetDensity), bool(full.levelSetDensity));
}

TEST_F(EmptySpaceTest, NonFiniteAttenuationFactorMarchesTheWholeVolume)
{
    // Zero density times an infinite multiplier is not zero but NaN, and so
    // is zero times a linked grid's infinity: in an attenuation, which the
    // march takes as it is, that shows an empty voxel.
    writeBlobs(false);
    const app::SceneDesc scene = build(blobScene(R"("Density": {"link": "r"})"));
    const Node* shader = app::shaderNode(scene, *universe);
    EXPECT_EQ(app::emptySpaceObstacle(shader), "");
    universe->setFloat(universe->node("s"), "DensityLightMult", INFINITY);
    EXPECT_EQ(app::emptySpaceObstacle(shader), "its DensityLightMult is not finite");
    universe->setRGB(universe->node("s"), "BeautyAbsorptionColor", RGB{1, NAN, 1});
    universe->setFloat(universe->node("s"), "DensityLightMult", 1.0f);
    EXPECT_EQ(app::emptySpaceObstacle(shader), "its BeautyAbsorptionColor is not finite");
    universe->setRGB(universe->node("s"), "BeautyAbsorptionColor", RGB{1, 1, 1});

    // Linked factors: finite only from nodes whose every output is finite.
    Node* s = universe->node("s");
    universe->link(s, "AmbientColor", universe->createNode("VDBBlackbody_ai", "bb"));
    universe->link(s, "AmbientMult", universe->createNode("VDBGridReaderInt_ai", "flags"));
    EXPECT_EQ(app::emptySpaceObstacle(shader), "");
    universe->link(s, "DensityBeautyMult", universe->createNode("VDBGridReaderScalar_ai", "heat"));
    EXPECT_EQ(app::emptySpaceObstacle(shader),
              "its DensityBeautyMult is linked to a VDBGridReaderScalar_ai, whose values may not be finite");
    universe->unlink(s, "DensityBeautyMult");
    universe->link(s, "LightAbsorptionColor", universe->createNode("VDBGridReaderVec3_ai", "vel"));
    EXPECT_NE(app::emptySpaceObstacle(shader).find("LightAbsorptionColor is linked"), std::string::npos);
}

TEST_F(EmptySpaceTest, NonFiniteLightKeepsSkippingAndTheImage)
{
    // Emission and scattering that are not finite (a colour grid's NaN, an
    // infinite multiplier, a vector grid linked to the colour) are no light
    // to the march, in empty voxels as in full ones: skipping them changes
    // no pixel.
    writeBlobs(false);
    const app::SceneDesc scene = build(blobScene(R"("Density": {"link": "r"}, "DensityBeautyMult": 4,
        "DiffuseColor": [0.9, 0.8, 0.7], "DiffuseMult": 3, "AmbientColor": [0.3, 0.1, 0], "AmbientMult": 2)"));
    const Node* shader = app::shaderNode(scene, *universe);
    Node* s = universe->node("s");
    universe->setFloat(s, "DiffuseMult", INFINITY);
    universe->setRGB(s, "AmbientColor", RGB{0.3f, NAN, 0.0f});
    EXPECT_EQ(app::emptySpaceObstacle(shader), "");
    const auto [skipped, whole] = expectSameImage(scene);
    EXPECT_TRUE(skipped.emptySpace.skip) << skipped.emptySpace.why;
    universe->link(s, "DiffuseColor", universe->createNode("VDBGridReaderVec3_ai", "color"));
    EXPECT_EQ(app::emptySpaceObstacle(shader), "");
}

// The estimate of a frame's work walks the rays that the render walks, through
// the same map and shades where they scatter: with no early stop (a cutoff of
// 0), it counts the samples that the render takes, give or take its sampling
// of pixels and points, where rays across the box's diagonal would count
// several times as many. With a shadow cache, it counts the cache's lattice
// instead of the shadow rays, as an upper bound of its segments' samples.
TEST_F(EmptySpaceTest, WorkEstimateCountsTheSamplesOfTheRendersRays)
{
    writeBlobs(false);
    // Single scattering: the march's own rays (fast scattering adds its
    // lattice, counted as an upper bound).
    const app::SceneDesc blobs = build(blobScene(R"("Density": {"link": "r"}, "DensityBeautyMult": 4,
        "DiffuseColor": [0.9, 0.8, 0.7], "DiffuseMult": 3)", R"(, "transmittance_cutoff": 0, "scattering": "single")"));
    const Node* shader = app::shaderNode(blobs, *universe);
    const struct
    {
        const char* name;
        float density; ///< constant, in place of the grid's; 0: the grid's
    } cases[] = {{"blobs_through_the_map", 0.0f}, {"constant_medium_marched_whole", 0.5f}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.density > 0) {
            // Scattering everywhere: every camera step casts shadow rays.
            universe->unlink(universe->node("s"), "Density");
            universe->setFloat(universe->node("s"), "Density", c.density);
            universe->link(universe->node("s"), "AmbientColor", universe->node("r"));
            universe->update();
        }
        const app::VolumeRegion region = app::volumeRegion(blobs, shader);
        EXPECT_EQ(bool(region.occupancy), c.density == 0) << region.emptySpace.why;
        app::MarchSettings march = app::marchSettings(blobs.options, region.bounds, region.voxelSize);
        march.shadowCache = false;
        const app::WorkEstimate work = app::estimateWork(blobs, region, app::ShadowPlan(region, march, blobs.lights),
                                                         *universe, shader, 2);
        const double rendered = double(render(blobs, true, 2).evaluations);
        EXPECT_GE(work.samples(), rendered);
        EXPECT_LT(work.samples(), 1.25 * rendered);
        EXPECT_EQ(work.nodeEvaluations(), 2 * work.samples());

        march.shadowCache = true;
        const app::WorkEstimate cachedWork =
            app::estimateWork(blobs, region, app::ShadowPlan(region, march, blobs.lights), *universe, shader, 2);
        const double cachedRendered = double(render(blobs, true, 2, true).evaluations);
        EXPECT_GE(cachedWork.samples(), 0.9 * cachedRendered);
        EXPECT_LT(cachedWork.samples(), 1.5 * cachedRendered);
        // Exact scattering's paths, estimated by expectations from the
        // points' extinction and albedo: within a factor of what they take.
        app::SceneDesc paths = blobs;
        paths.options.scattering = app::Scattering::Exact;
        app::MarchSettings pathMarch = app::marchSettings(paths.options, region.bounds, region.voxelSize);
        const app::WorkEstimate pathWork = app::estimateWork(
            paths, region, app::ShadowPlan(region, pathMarch, paths.lights), *universe, shader, 2);
        const app::FrameResult traced = render(paths, true, 2);
        const double pathsRendered = double(traced.evaluations - traced.majorantEvaluations);
        EXPECT_GT(pathWork.samples(), pathsRendered / 2);
        EXPECT_LT(pathWork.samples(), 2 * pathsRendered);
        const double rays = double(blobs.options.width) * blobs.options.height * blobs.options.samples;
        EXPECT_LT(4 * work.samples(), rays * work.stepsPerRay * (1 + work.shadowStepsPerRay));
        ASSERT_FALSE(work.points.empty());
        for (const Vec3& p : work.points) EXPECT_TRUE(region.bounds.isInside(p)) << p;
    }
}

/// The runs of a ray, in order.
std::vector<app::Interval> runsOf(const app::Occupancy& map, const Vec3& origin, const Vec3& dir,
                                  const app::Interval& span)
{
    std::vector<app::Interval> runs;
    map.forEachRun(origin, dir, span, [&](const app::Interval& run) {
        runs.push_back(run);
        return true;
    });
    return runs;
}

struct MapCase
{
    const char* name;
    bool affine;
    int spread;   ///< the balls lie twice this many voxels apart
    bool bigTile; ///< add a tile of 128^3 voxels
};

void PrintTo(const MapCase& c, std::ostream* os)
{
    *os << c.name;
}

class MapTest : public ::testing::TestWithParam<MapCase>
{
};

TEST_P(MapTest, RunsCoverEveryNonZeroSampleOfTheGrid)
{
    const MapCase& c = GetParam();
    const openvdb::FloatGrid::Ptr grid = twoBlobs(transformOf(c.affine), 0.0f, c.spread);
    if (c.bigTile) grid->tree().addTile(2, openvdb::Coord(0, 128, 0), 0.5f, /*active=*/true);
    openvdb::CoordBBox active = grid->evalActiveVoxelBoundingBox();
    active.expand(1);
    app::BBox box(Vec3(1e30), Vec3(-1e30));
    for (int i = 0; i < 8; ++i)
        box.expand(grid->indexToWorld(Vec3(i & 1 ? active.max().x() : active.min().x(),
                                           i & 2 ? active.max().y() : active.min().y(),
                                           i & 4 ? active.max().z() : active.min().z())));
    std::string why;
    const auto map = app::Occupancy::build(*grid, box, why);
    ASSERT_TRUE(map) << why;
    EXPECT_EQ(map->occupiedBlocks(), grid->tree().leafCount() + 1 + (c.bigTile ? 16 * 16 * 16 : 0))
        << "the leaves and the tiles";
    EXPECT_GT(map->shellBlocks(), 0u);

    // Rays through the balls and the tiles from all around, and along the
    // line through both balls, sampled every 1/16 voxel as the reader
    // samples: at the single-precision point.
    std::mt19937 random(11);
    std::uniform_real_distribution<double> unit(-1.0, 1.0);
    const Vec3 features[] = {Vec3(-c.spread, 0, 0), Vec3(c.spread, 3, -2), Vec3(4, 20, 4), Vec3(64, 192, 64)};
    const double voxel = grid->voxelSize().x(), reach = 40 * voxel;
    std::size_t nonZero = 0, zero = 0, skipped = 0;
    for (int r = 0; r < 240; ++r) {
        Vec3 dir(unit(random), unit(random), unit(random));
        if (r % 5 == 0) dir = Vec3(r % 3 == 0, r % 3 == 1, r % 3 == 2); // along an axis
        dir.normalize();
        const Vec3 feature = features[r % (c.bigTile ? 4 : 3)] + Vec3(unit(random), unit(random), unit(random)) * 8.0;
        Vec3 origin = grid->indexToWorld(feature) - dir * reach;
        app::Interval span{0.0, 2.0 * reach};
        if (r < 4) { // from one ball to the other, across the gap
            dir = (grid->indexToWorld(features[1]) - grid->indexToWorld(features[0])).unit();
            origin = grid->indexToWorld(features[0] + Vec3(0, r - 2, 0)) - dir * reach;
            span.t1 = (grid->indexToWorld(features[1]) - origin).length() + reach;
        }
        const std::vector<app::Interval> runs = runsOf(*map, origin, dir, span);
        for (std::size_t i = 0; i < runs.size(); ++i) {
            EXPECT_LT(runs[i].t0, runs[i].t1);
            EXPECT_GE(runs[i].t0, span.t0);
            EXPECT_LE(runs[i].t1, span.t1);
            if (i) {
                EXPECT_LE(runs[i - 1].t0, runs[i].t0) << "runs come in order of their start";
            }
        }
        // Along the line between the balls, near each ball only.
        const double gapStart = r < 4 ? 2.0 * reach : span.t1, gapEnd = r < 4 ? span.t1 - 2.0 * reach : span.t1;
        std::size_t next = 0;
        for (double t = span.t0; t <= span.t1; t = (t >= gapStart && t < gapEnd) ? gapEnd : t + voxel / 16) {
            const Vec3 p = origin + dir * t;
            const Vec3 single(float(p.x()), float(p.y()), float(p.z()));
            float value = 0.0f;
            openvdb::tools::BoxSampler::sample(grid->tree(), grid->worldToIndex(single), value);
            while (next < runs.size() && runs[next].t1 < t) ++next;
            const bool inRun = next < runs.size() && runs[next].t0 <= t;
            if (value != 0.0f) {
                ++nonZero;
                EXPECT_TRUE(inRun) << "ray " << r << ", t = " << t << ": " << value << " outside every run";
            } else {
                ++zero;
                skipped += !inRun;
            }
        }
    }
    EXPECT_GT(nonZero, 10000u) << "the rays meet the volume";
    EXPECT_GT(skipped, zero / 2) << "and skip most of the empty space";
}

// clang-format off
const MapCase kMapCases[] = {
    {"balls_near_voxels_of_a_tenth", false, 16, false},
    {"balls_near_skewed_affine_map", true, 16, false},
    // Rays that cross empty nodes of the map and a tile of it at once.
    {"balls_far_apart_and_a_large_tile", false, 2400, true},
    {"balls_in_far_apart_nodes_of_the_map", false, 40000, false},
};
// clang-format on

INSTANTIATE_TEST_SUITE_P(Grids, MapTest, ::testing::ValuesIn(kMapCases),
                         [](const ::testing::TestParamInfo<MapCase>& param) { return param.param.name; });

TEST(Occupancy, GridsThatCannotBeMapped)
{
    std::string why;
    EXPECT_FALSE(app::Occupancy::build(*twoBlobs(transformOf(false), 0.5f), app::BBox(Vec3(-1), Vec3(1)), why));
    EXPECT_EQ(why, "the grid's background is not zero");

    openvdb::FloatGrid::Ptr frustum = twoBlobs(openvdb::math::Transform::createFrustumTransform(
        openvdb::BBoxd(Vec3(0), Vec3(64)), 0.5, 2.0, 0.1));
    EXPECT_FALSE(app::Occupancy::build(*frustum, app::BBox(Vec3(-1), Vec3(1)), why));
    EXPECT_EQ(why, "the grid's transform is not affine");

    // So far from the origin that single-precision points are a voxel apart.
    EXPECT_FALSE(app::Occupancy::build(*twoBlobs(transformOf(false)), app::BBox(Vec3(1e6), Vec3(1e6 + 1)), why));
    EXPECT_NE(why.find("too far from the origin"), std::string::npos) << why;

    // Index coordinates at the ends of the int range, near the world origin:
    // the map's block arithmetic would overflow there.
    for (const int32_t far : {std::numeric_limits<int32_t>::max(), std::numeric_limits<int32_t>::min()}) {
        openvdb::FloatGrid::Ptr edge = openvdb::FloatGrid::create(0.0f);
        edge->tree().setValue(openvdb::Coord(far, 0, 0), 1.0f);
        openvdb::math::Transform::Ptr xform = openvdb::math::Transform::createLinearTransform(1.0);
        xform->postTranslate(Vec3(-double(far), 0.0, 0.0));
        edge->setTransform(xform);
        why.clear();
        EXPECT_FALSE(app::Occupancy::build(*edge, app::BBox(Vec3(-200), Vec3(200)), why)) << far;
        EXPECT_EQ(why, "the grid has values beyond index 2^30");
    }
}

} // namespace
} // namespace vdbshade::test
