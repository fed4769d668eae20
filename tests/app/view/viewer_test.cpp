// The viewer behind `vdbshade view`: what the page may change and what it
// is refused, the passes it refines through, the pages it counts, and its
// renders against render's own: the converged image is the image render
// makes, from the first camera and after a camera move that reused the
// frame's shadow caches; a look that can't be opened shows its message and
// the view goes on.
#include "app_test_support.h"

#include "image_io.h"
#include "render.h"
#include "tone_curve.h"
#include "view_clients.h"
#include "view_settings.h"
#include "viewer.h"

#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>

namespace vdbshade::test {
namespace {

using app::Vec3;
using nlohmann::json;

// --- changes from the page -------------------------------------------------

struct ChangeCase
{
    // Shown through PrintTo and not used as a test name, so spaces and commas are allowed here.
    const char* name;
    // The JSON as a page would send it. It is parsed before applyViewChange is called, so a row
    // must be well-formed JSON even when its content is to be refused.
    const char* change;
    const char* refused; ///< part of the refusal; empty: taken
};

void PrintTo(const ChangeCase& c, std::ostream* os) { *os << c.name; }

class ViewChangeTest : public ::testing::TestWithParam<ChangeCase>
{
};

// applyViewChange returns an empty string when it took the change and the reason when it did not.
// The settings are compared as JSON from before and after, which covers all members that
// viewSettingsJson writes.
TEST_P(ViewChangeTest, TakenWholeOrRefusedWithItsReason)
{
    const ChangeCase& c = GetParam();
    app::ViewChoices choices;
    choices.densityGrids = {"density", "smoke"};
    choices.fireGrids = choices.densityGrids;
    // The gap is on purpose: frame 3 lies inside the range but isn't in the list, so it must be
    // refused.
    choices.frames = {1, 2, 5};
    app::ViewSettings settings;
    // The light must be set here, because a change of the light is refused when the settings have
    // none.
    settings.light = Vec3(0, -1, 0);
    const json before = app::viewSettingsJson(settings);

    const json change = json::parse(c.change);
    const std::string refused = app::applyViewChange(change, choices, settings);
    if (*c.refused) {
        EXPECT_NE(refused.find(c.refused), std::string::npos) << refused;
        // The row with a valid exposure and a bad "up" depends on this. The parsed object is
        // walked in key order, so exposure comes first, and settings written member by member
        // would already have changed when "up" is refused.
        EXPECT_EQ(app::viewSettingsJson(settings), before) << "a refused change leaves every setting";
    } else {
        EXPECT_EQ(refused, "");
        const json after = app::viewSettingsJson(settings);
        // The settings use the same member names as the change, so each can be looked up directly.
        // The light is left out because it is stored with length 1: [0, 0, -3] can't come back as
        // it was sent.
        for (const auto& [key, value] : change.items())
            if (key != "light") EXPECT_EQ(after[key], value) << key;
    }
}

// Rows with an empty last member must be taken, the others refused for the quoted reason. In the
// camera that looks along up, the view from [0, 5, 0] to the origin is [0, -5, 0], parallel to [0,
// 1, 0], which leaves no sideways direction.
INSTANTIATE_TEST_SUITE_P(
    Changes, ViewChangeTest,
    ::testing::Values(
        ChangeCase{"camera", R"({"camera": {"position": [1, 2, 3], "look_at": [0, 0, 0], "up": [0, 0, 1], "fov": 30}})", ""},
        ChangeCase{"several at once", R"({"frame": 5, "exposure": -2.5, "density_scale": 0.5, "fire_scale": 3,
                                          "density": "smoke", "temperature": "", "up": "z"})", ""},
        ChangeCase{"light, made a unit", R"({"light": [0, 0, -3]})", ""},
        ChangeCase{"unknown member", R"({"file": "/etc/passwd"})", "not a setting of the view"},
        ChangeCase{"a grid not in the list", R"({"density": "../other.vdb"})", "no such grid"},
        ChangeCase{"a frame not on disk", R"({"frame": 3})", "not a frame of the sequence"},
        ChangeCase{"a frame not a whole number", R"({"frame": 1.5})", "expected a frame number"},
        ChangeCase{"exposure past its range", R"({"exposure": 1e300})", "exposure: expected a number"},
        ChangeCase{"a scale of 0", R"({"density_scale": 0})", "density_scale: expected a number above 0"},
        ChangeCase{"a number as text", R"({"fire_scale": "2"})", "fire_scale: expected a number"},
        ChangeCase{"a camera far away", R"({"camera": {"position": [1e12, 0, 0], "look_at": [0, 0, 0], "up": [0, 1, 0],
                                                       "fov": 40}})", "camera.position"},
        ChangeCase{"a camera looking along up", R"({"camera": {"position": [0, 5, 0], "look_at": [0, 0, 0],
                                                               "up": [0, 1, 0], "fov": 40}})", "up must not"},
        ChangeCase{"a camera without fov", R"({"camera": {"position": [0, 0, 5], "look_at": [0, 0, 0], "up": [0, 1, 0]}})",
                   "needs \"fov\""},
        ChangeCase{"a valid member, then a bad one", R"({"exposure": 1, "up": "x"})", "up: expected y, z or auto"},
        ChangeCase{"a light of zero", R"({"light": [0, 0, 0]})", "must not be zero"},
        ChangeCase{"not an object", R"([1, 2])", "expected an object"}));

// A plain TEST may share the suite's name, since the parameterised one is registered as
// Changes/ViewChangeTest and the two fixtures never meet in one suite.
TEST(ViewChangeTest, GridsOfASceneFileAndALightOfASceneWithoutAreRefused)
{
    app::ViewChoices choices; // a scene file: no grid to pick
    choices.frames = {1};
    app::ViewSettings settings; // no light
    // With no grids to choose from, the refusal must say that the scene names its own, and not
    // that this grid is unknown.
    EXPECT_NE(app::applyViewChange(json{{"density", "density"}}, choices, settings).find("names its own grids"),
              std::string::npos);
    // The direction itself is valid, so the missing light is what gets it refused.
    EXPECT_NE(app::applyViewChange(json{{"light", {1, 0, 0}}}, choices, settings).find("no light"), std::string::npos);
}

// --- passes -----------------------------------------------------------------

TEST(ViewPassesTest, CoarseToTheSceneImageAtItsSamples)
{
    struct Case
    {
        int width, height, samples;
        std::vector<std::pair<int, int>> passes; ///< divisor, samples
    };
    // The divisor halves from pass to pass down to 1, and a last pass raises the samples if the
    // scene wants more than one. At 320 wide the first image is 320/8 = 40 across, as 320/16 = 20
    // would be too narrow. At 1920 it is 1920/32 = 60, as 1920/64 = 30 would be. With one sample
    // the first full-size pass is already the final image, so it isn't repeated.
    const Case cases[] = {
        {320, 240, 4, {{8, 1}, {4, 1}, {2, 1}, {1, 1}, {1, 4}}},
        {1920, 1080, 1, {{32, 1}, {16, 1}, {8, 1}, {4, 1}, {2, 1}, {1, 1}}},
        {40, 30, 16, {{1, 1}, {1, 16}}}, // no coarser image narrower than kViewCoarsest
        {7, 5, 1, {{1, 1}}},
    };
    for (const Case& c : cases) {
        std::vector<std::pair<int, int>> got;
        for (const app::ViewPass& p : app::viewPasses(c.width, c.height, c.samples)) got.push_back({p.divisor, p.samples});
        EXPECT_EQ(got, c.passes) << c.width << "x" << c.height << " at " << c.samples;
    }
}

// --- pages ------------------------------------------------------------------

TEST(ViewClientsTest, BoundedAndGoneWhenSilentUnlessWaiting)
{
    using Clock = app::ViewClients::Clock;
    app::ViewClients clients;
    // Later times are computed from this one and passed in, so the test runs through the timeout
    // without sleeping.
    const Clock::time_point t0 = Clock::now();
    std::vector<std::string> ids;
    for (std::size_t i = 0; i < app::kMaxViewClients; ++i) ids.push_back(clients.join(t0));
    // An empty id is how join says that there is no room.
    EXPECT_EQ(clients.join(t0), "") << "one page more than the bound";
    EXPECT_FALSE(clients.seen("not-an-id", t0));

    const Clock::time_point later = t0 + app::kViewClientTimeout / 2;
    // This call also renews the page's time. At "gone" below, ids[0] has been silent for half the
    // timeout plus a millisecond, and ids[2] for the whole timeout plus a millisecond.
    EXPECT_TRUE(clients.seen(ids[0], later));
    {
        // While this object lives, ids[1] counts as present although it was last seen at t0. The
        // block's end destroys it and so ends the wait.
        const app::ViewClients::Waiting waiting(clients, ids[1]);
        const Clock::time_point gone = t0 + app::kViewClientTimeout + std::chrono::milliseconds(1);
        EXPECT_TRUE(clients.any(gone));
        EXPECT_TRUE(clients.seen(ids[0], gone)) << "seen half way";
        EXPECT_FALSE(clients.seen(ids[2], gone)) << "silent too long";
        EXPECT_NE(clients.join(gone), "") << "a silent page's place is free again";
    }
    EXPECT_TRUE(clients.seen(ids[1])) << "a page whose request waited is there";
    // Leaving takes effect at once, without waiting for the timeout.
    clients.leave(ids[1]);
    EXPECT_FALSE(clients.seen(ids[1]));
}

// --- renders ----------------------------------------------------------------

class ViewerTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The reader in the scene below looks for "cube" in the scene's own folder, so the grid
        // has to be there before a session is opened.
        writeBoxGrid(dir / "cube.vdb", "density", 2.0f, openvdb::CoordBBox({-4, -3, -4}, {4, 5, 3}), 0.1);
        std::ofstream(dir / "scene.json") << R"({
            "options": {"width": 96, "height": 64, "samples": 4, "seed": 3},
            "camera": {"position": [0.2, 0.3, 2], "look_at": [0, 0, 0], "fov": 45},
            "lights": [{"direction": [1, -1, -0.5], "intensity": 5}],
            "nodes": [
            {"name": "r", "type": "VDBGridReaderScalar_ai",
             "params": {"FilePath": ".", "FileName": "cube", "GridName": "density"}},
            {"name": "s", "type": "VDBVolumeShaderSimple_ai",
             "params": {"Density": {"link": "r"}, "DiffuseColor": [1, 1, 1], "AmbientColor": [0.2, 0.1, 0]}}]})";
        // Stands in for opening a look. It refuses a density scale other than 1, which gives the
        // tests a look that passes applyViewChange and then fails to open. The lambda holds this
        // fixture, so a viewer must not outlive it. The tests keep theirs as locals.
        setup.open = [this](const app::ViewLook& look) {
            if (look.densityScale != 1.0) throw app::SceneError("--density-scale: refused for this scene");
            return std::make_unique<app::SceneSession>(pluginPath(), (dir / "scene.json").string(),
                                                       std::vector<app::ParamOverride>{});
        };
        // Not zero, so an image made without the exposure would differ from the reference.
        setup.exposure = 0.5;
        setup.threads = 2;
    }

    /// The state once a converged image newer than @a after is shown.
    json converged(app::Viewer& viewer, uint64_t after)
    {
        // The loop also ends when a problem is shown or after 60 seconds, and then returns the
        // state as it is. Callers must therefore check what they got.
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        for (;;) {
            const json state = viewer.state();
            // The default covers stats that have no "converged" member yet.
            if (state["image"].get<uint64_t>() > after && state["stats"].value("converged", false)) return state;
            if (!state["problem"].get<std::string>().empty() || std::chrono::steady_clock::now() > end) return state;
            // Waiting on the version just read means that a change made since then isn't missed.
            // The half second bounds the wait, so the deadline is looked at again.
            viewer.waitPast(state["version"].get<uint64_t>(), std::chrono::milliseconds(500));
        }
    }

    /// The PNG that render writes of the scene from @a camera, but for its
    /// record.
    std::vector<char> rendered(const app::Camera& camera)
    {
        app::SceneSession session(pluginPath(), (dir / "scene.json").string(), {});
        // EXPECT and not ASSERT, because ASSERT returns without a value and this function has one
        // to return.
        EXPECT_TRUE(session.startFrame(1));
        // A copy, so the camera can be replaced without touching the session. The request keeps a
        // pointer to it, so it must live until renderFrame is done.
        app::SceneSettings scene = session.scene();
        scene.camera = camera;
        app::FrameRequest request;
        request.scene = &scene;
        app::FrameResult result = app::renderFrame(session.universe(), session.shader(), request);
        // Exposure comes before the tone curve. The result is compared byte for byte with the
        // viewer's PNG, so both the steps and their order have to agree with the viewer's.
        app::applyExposure(result.image, setup.exposure);
        app::applyPngToneCurve(result.image);
        return app::encodePng(result.image, "reference");
    }

    TempDir dir;
    app::ViewSetup setup;
};

// Two comparisons with a fresh render: one from the scene's own camera, one after a move that must
// reuse the loaded frame and its shadow caches. The second would show caches that carried
// something of the old camera.
TEST_F(ViewerTest, ConvergesToRendersImageAndKeepsTheShadowCachesAcrossACameraMove)
{
    app::Viewer viewer(setup, [] { return true; });
    viewer.start();
    const json first = converged(viewer, 0);
    ASSERT_EQ(first["problem"], "");
    EXPECT_EQ(first["stats"]["spp"], 4);
    EXPECT_EQ(first["stats"]["width"], 96);
    // Needed for the check after the move: a zero there proves reuse only if filling the caches
    // took measurable time here.
    EXPECT_GT(first["stats"]["cache_seconds"].get<double>(), 0.0) << "the first passes filled the caches";
    app::Camera camera;
    camera.position = Vec3(0.2, 0.3, 2);
    camera.fov = 45;
    EXPECT_EQ(*viewer.image().png, rendered(camera));

    camera.position = Vec3(1.5, 0.8, 1.2);
    // A camera change must carry all its members, so the current camera is taken from the state
    // and its position alone replaced.
    json change = {{"camera", first["settings"]["camera"]}};
    change["camera"]["position"] = {1.5, 0.8, 1.2};
    ASSERT_EQ(viewer.change(change), "");
    // Passing the first image's number matters. With 0 the old converged image would satisfy the
    // wait at once.
    const json moved = converged(viewer, first["image"]);
    EXPECT_EQ(moved["stats"]["cache_seconds"], 0.0) << "the caches were kept";
    // The very same number shows that the load was not timed a second time.
    EXPECT_EQ(moved["stats"]["load_seconds"], first["stats"]["load_seconds"]) << "the frame stayed loaded";
    EXPECT_EQ(*viewer.image().png, rendered(camera)) << "the kept caches shade as a frame's own";
}

TEST_F(ViewerTest, ALookThatCantBeOpenedShowsWhyAndTheViewGoesOn)
{
    app::Viewer viewer(setup, [] { return true; });
    viewer.start();
    const json first = converged(viewer, 0);
    // The change is accepted because 2.0 is a valid scale. The failure comes later, when the
    // viewer opens the new look, and so shows in the state and not in this return value.
    ASSERT_EQ(viewer.change(json{{"density_scale", 2.0}}), "");
    json state = viewer.state();
    // Up to 100 waits of 100 ms, so about ten seconds before the checks below run on whatever
    // state there is.
    for (int i = 0; i < 100 && state["problem"] == ""; ++i) {
        viewer.waitPast(state["version"], std::chrono::milliseconds(100));
        state = viewer.state();
    }
    EXPECT_NE(state["problem"].get<std::string>().find("--density-scale: refused"), std::string::npos);
    EXPECT_EQ(state["settings"]["density_scale"], 1.0) << "the look shown is the one that opened";

    ASSERT_EQ(viewer.change(json{{"exposure", 1.0}, {"frame", 1}}), "");
    const json again = converged(viewer, first["image"]);
    EXPECT_EQ(again["problem"], "");
    // Also catches a wait that ran out of time, since converged would then return the old image's
    // number.
    EXPECT_GT(again["image"].get<uint64_t>(), first["image"].get<uint64_t>());
}

TEST_F(ViewerTest, NothingRendersWhileNoPageLooks)
{
    // Atomic because the viewer may call the predicate from its own thread while the test writes
    // the flag. Declared before the viewer, it is destroyed after it.
    std::atomic<bool> watched{false};
    app::Viewer viewer(setup, [&] { return watched.load(); });
    viewer.start();
    // Long enough for a first coarse image of this small scene to appear if the viewer ignored the
    // predicate. Image number 0 means that none has been made.
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    EXPECT_EQ(viewer.state()["image"], 0);
    watched = true;
    // Setting the flag wakes nobody, so the viewer is told to ask the predicate again.
    viewer.nudge();
    EXPECT_EQ(converged(viewer, 0)["stats"]["converged"], true);
}

} // namespace
} // namespace vdbshade::test
