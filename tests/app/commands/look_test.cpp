// The starter scene's look, measured on the cache: smoke neither faint nor a
// solid blob, fire orange with a yellow-white core whatever its units, the
// same settings for every frame of a sequence whichever file is named, the
// artist's scales, and a colour grid tinting the smoke. Images are judged by
// their statistics, at a tiny size.
#include "app_test_support.h"
#include "command_runner.h"

#include "commands.h"
#include "starter_look.h"

#include <OpenEXR/ImfRgbaFile.h>

#include <gmock/gmock.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>

namespace vdbshade::test {
namespace {

using ::testing::HasSubstr;

constexpr int kSize = 32; ///< voxels across a test cache

/// A pyro-like plume, kSize voxels across: a soft ball of smoke whose
/// density falls from @a peak at the middle to 0 at the edge, with the
/// @a fire grids' values (0 to @a hot at the middle) in its lower core.
struct Plume
{
    float peak = 1.0f;
    float voxel = 0.1f;
    float hot = 0.0f;        ///< the fire's hottest value; 0: no fire
    float ambient = 0.0f;    ///< the fire's value outside the core
    const char* fire = "temperature";
    bool flame = false;      ///< also a "flame" grid of 0 to 1
    bool color = false;      ///< a Blender-like vec3s "color" grid
    const char* colorName = "color";
};

openvdb::GridPtrVec plumeGrids(const Plume& p)
{
    openvdb::initialize();
    auto density = openvdb::FloatGrid::create(0.0f);
    auto fire = openvdb::FloatGrid::create(0.0f);
    auto flame = openvdb::FloatGrid::create(0.0f);
    auto color = openvdb::Vec3SGrid::create(openvdb::Vec3s(0.0f));
    auto d = density->getAccessor();
    auto f = fire->getAccessor();
    auto fl = flame->getAccessor();
    auto c = color->getAccessor();
    const double half = kSize / 2.0;
    for (int i = 0; i < kSize; ++i)
        for (int j = 0; j < kSize; ++j)
            for (int k = 0; k < kSize; ++k) {
                const openvdb::Vec3d q((i - half) / half, (j - half) / half, (k - half) / half);
                const double r = q.length();
                if (r >= 1.0) continue;
                const openvdb::Coord ijk(i, j, k);
                d.setValue(ijk, float(p.peak * (1.0 - r) * (0.8 + 0.2 * std::sin(5.0 * q.x() + 3.0 * q.z()))));
                // The core: low in the plume, hottest at its middle.
                const double core = std::max(0.0, 1.0 - (q - openvdb::Vec3d(0, -0.3, 0)).length() / 0.6);
                if (p.hot > 0) f.setValue(ijk, float(p.ambient + (p.hot - p.ambient) * core));
                if (p.flame && core > 0) fl.setValue(ijk, float(core));
                if (p.color) c.setValue(ijk, openvdb::Vec3s(0.9f, float(0.3 + 0.5 * (1 - r)), 0.2f));
            }
    openvdb::GridPtrVec grids;
    auto add = [&](openvdb::GridBase::Ptr g, const std::string& name) {
        g->setTransform(openvdb::math::Transform::createLinearTransform(p.voxel));
        g->setName(name);
        g->setGridClass(openvdb::GRID_FOG_VOLUME);
        grids.push_back(g);
    };
    add(density, "density");
    if (p.hot > 0) add(fire, p.fire);
    if (p.flame) add(flame, "flame");
    if (p.color) add(color, p.colorName);
    return grids;
}

void writePlume(const std::filesystem::path& file, const Plume& p, bool blender = false)
{
    openvdb::MetaMap meta;
    if (blender) meta.insertMeta("creator", openvdb::StringMetadata("Blender/Smoke"));
    openvdb::io::File(file.string()).write(plumeGrids(p), meta);
}

/// What an image shows, as an artist would judge it.
struct Stats
{
    float warmestR = 0, warmestG = 0, warmestB = 0; ///< the pixel of largest red minus blue
    int fireHued = 0;      ///< pixels whose red exceeds their blue by 0.25
    float nearWhite = 0;   ///< the part of the silhouette with every channel above 0.9
    float medianAlpha = 0; ///< over the silhouette (alpha above 0.01)
    std::vector<Imf::Rgba> pixels;
};

Stats statsOf(const std::filesystem::path& exr)
{
    Imf::RgbaInputFile in(exr.string().c_str());
    const Imath::Box2i dw = in.dataWindow();
    const int w = dw.max.x - dw.min.x + 1, h = dw.max.y - dw.min.y + 1;
    Stats s;
    s.pixels.resize(std::size_t(w) * std::size_t(h));
    in.setFrameBuffer(s.pixels.data() - dw.min.x - dw.min.y * w, 1, std::size_t(w));
    in.readPixels(dw.min.y, dw.max.y);
    std::vector<float> alphas;
    int white = 0;
    for (const Imf::Rgba& p : s.pixels) {
        const float r = p.r, g = p.g, b = p.b, a = p.a;
        if (r - b > s.warmestR - s.warmestB) s.warmestR = r, s.warmestG = g, s.warmestB = b;
        s.fireHued += r - b > 0.25f;
        if (a > 0.01f) {
            alphas.push_back(a);
            white += std::min({r, g, b}) > 0.9f;
        }
    }
    if (!alphas.empty()) {
        std::nth_element(alphas.begin(), alphas.begin() + std::ptrdiff_t(alphas.size() / 2), alphas.end());
        s.medianAlpha = alphas[alphas.size() / 2];
        s.nearWhite = float(white) / float(alphas.size());
    }
    return s;
}

class LookTest : public ::testing::Test
{
protected:
    /// Renders the starter scene of @a vdb (made with @a options) into a
    /// tiny EXR, over a clear background so that alpha is the volume's
    /// cover, and answers its statistics; what the starter said into @a err.
    Stats render(const std::string& vdb, const std::string& options, std::string* err = nullptr,
                 const std::string& renderOptions = "")
    {
        const Outcome made = vdbshade(dir, "scene " + vdb + " --res 48x36 --samples 1 -o look.json " + options);
        EXPECT_EQ(made.status, 0) << made.err;
        if (err) *err = made.err;
        nlohmann::json json = nlohmann::json::parse(readFile(dir / "look.json"));
        json["background"] = {0, 0, 0, 0};
        writeText(dir / "look.json", json.dump());
        const Outcome run = vdbshade(dir, "render look.json -q -o look.exr " + renderOptions);
        EXPECT_EQ(run.status, 0) << run.err;
        return statsOf(dir / "look.exr");
    }

    nlohmann::json scene(const std::string& args)
    {
        const Outcome run = vdbshade(dir, "scene " + args + " -o look.json");
        EXPECT_EQ(run.status, 0) << run.err;
        return nlohmann::json::parse(readFile(dir / "look.json"));
    }

    TempDir dir;
};

struct FireCase
{
    const char* name;
    Plume plume;
    const char* line; ///< part of what the render says it chose
};

void PrintTo(const FireCase& c, std::ostream* os)
{
    *os << c.name;
}

class FireLookTest : public LookTest, public ::testing::WithParamInterface<FireCase>
{
};

TEST_P(FireLookTest, GlowsOrangeWithAYellowWhiteCore)
{
    writePlume(dir / "fire.vdb", GetParam().plume);
    std::string err;
    const Stats s = render("fire.vdb", "", &err);
    EXPECT_THAT(err, HasSubstr(GetParam().line));
    EXPECT_THAT(err, HasSubstr("look, measured on this file: density x"));
    // The warmest pixel is fire: strong red, less green, little blue.
    EXPECT_GT(s.warmestR, 0.6f);
    EXPECT_GT(s.warmestR - s.warmestB, 0.4f);
    EXPECT_LT(s.warmestG, s.warmestR);
    EXPECT_GT(s.fireHued, 25) << "a body of fire, not a speck";
    EXPECT_LT(s.nearWhite, 0.02f) << "a yellow-white core, not a white blob";
    // 1.5 under single scattering; the fire's light scattered by its own
    // smoke (fast scattering) adds a tenth or so.
    EXPECT_LT(s.warmestR, 1.75f) << "the hot core is not blown out";
}

// clang-format off
const FireCase kFireCases[] = {
    // Pyro: a temperature of 0 to 2.5 and a flame of 0 to 1; the flame glows.
    {"pyro_like", {1.0f, 0.1f, 2.5f, 0.0f, "temperature", true, false}, "fire 'flame' (0.0006513 to 0.9792, mapped onto 300 to 2100 K)"},
    {"kelvin", {1.0f, 0.1f, 3000.0f, 300.0f, "temperature", false, false}, "fire 'temperature' (300 to 2944 K, mapped onto 300 to 2100 K)"},
    {"normalised", {1.0f, 0.1f, 1.0f, 0.0f, "Heat", false, false}, "fire 'Heat' (0 to 0.9792, mapped onto 300 to 2100 K)"},
    // A thin cache in centimetres: the look does not depend on the units.
    {"thin_in_centimetres", {0.02f, 10.0f, 2.5f, 0.0f, "FLAMES", false, false}, "fire 'FLAMES' (0 to 2.448, mapped"},
};
// clang-format on

INSTANTIATE_TEST_SUITE_P(Caches, FireLookTest, ::testing::ValuesIn(kFireCases),
                         [](const ::testing::TestParamInfo<FireCase>& param) { return param.param.name; });

TEST_F(LookTest, SmokeIsNeitherFaintNorASolidBlobWhateverItsUnits)
{
    // Thick in metres and faint in centimetres alike: the median ray
    // through the silhouette is neither clear nor opaque.
    for (const Plume& p : {Plume{50.0f, 0.1f}, Plume{0.001f, 10.0f}, Plume{1.0f, 0.1f}}) {
        SCOPED_TRACE(p.peak);
        writePlume(dir / "smoke.vdb", p);
        std::string err;
        const Stats s = render("smoke.vdb", "", &err);
        EXPECT_THAT(err, HasSubstr("(a median optical depth of 2 through the volume's silhouette)"));
        EXPECT_GT(s.medianAlpha, 0.55f);
        EXPECT_LT(s.medianAlpha, 0.97f);
        EXPECT_EQ(s.fireHued, 0) << "smoke does not glow";
    }
}

TEST_F(LookTest, EveryFrameGetsTheSameSettingsWhicheverFileIsNamed)
{
    // A weak first frame (a wisp of the others' density and heat): the
    // settings come from the sequence, so frame 3 renders the same from
    // any of its files.
    for (int f : {1, 2, 3}) {
        const float weak = f == 1 ? 0.02f : 1.0f;
        writePlume(dir / ("seq.000" + std::to_string(f) + ".vdb"),
                   Plume{weak * (0.6f + 0.2f * float(f)), 0.1f, 2.5f * weak, 0.0f, "temperature"});
    }
    std::vector<std::string> lines;
    std::vector<Stats> frames;
    for (const char* named : {"seq.0001.vdb", "seq.0002.vdb", "seq.0003.vdb"}) {
        SCOPED_TRACE(named);
        std::string err;
        frames.push_back(render(named, "", &err, "--frame 3"));
        const std::size_t at = err.find("look, measured on all 3 frames of the sequence");
        ASSERT_NE(at, std::string::npos) << err;
        lines.push_back(err.substr(at, err.find('\n', at) - at));
    }
    for (std::size_t i = 1; i < frames.size(); ++i) {
        EXPECT_EQ(lines[i], lines[0]);
        ASSERT_EQ(frames[i].pixels.size(), frames[0].pixels.size());
        EXPECT_EQ(std::memcmp(frames[i].pixels.data(), frames[0].pixels.data(),
                              frames[0].pixels.size() * sizeof(Imf::Rgba)),
                  0)
            << "frame 3 from file " << i + 1;
    }
    EXPECT_GT(frames[0].fireHued, 25);
    EXPECT_LT(frames[0].nearWhite, 0.02f) << "the weak first frame did not blow the others out";
    // 1.5 under single scattering, without the fire's light on its smoke;
    // about 1.76 with it.
    EXPECT_LT(frames[0].warmestR, 2.0f);

    // The scene written from any file holds the same settings.
    const nlohmann::json first = scene("seq.0001.vdb"), last = scene("seq.0003.vdb");
    EXPECT_EQ(first["nodes"], last["nodes"]);
}

TEST(LookFrames, AtMostEightSpreadEvenlyFromFirstToLast)
{
    EXPECT_EQ(app::lookFrameIndices(1), (std::vector<std::size_t>{0}));
    EXPECT_EQ(app::lookFrameIndices(3), (std::vector<std::size_t>{0, 1, 2}));
    EXPECT_EQ(app::lookFrameIndices(8).size(), 8u);
    const std::vector<std::size_t> long_ = app::lookFrameIndices(100);
    ASSERT_EQ(long_.size(), app::kLookFrames);
    EXPECT_EQ(long_.front(), 0u);
    EXPECT_EQ(long_.back(), 99u);
    EXPECT_TRUE(std::is_sorted(long_.begin(), long_.end()));
}

TEST_F(LookTest, ArtistScalesAndRangesShapeTheStarterScene)
{
    writePlume(dir / "fire.vdb", Plume{1.0f, 0.1f, 1.0f, 0.0f, "temperature"});
    auto param = [](const nlohmann::json& scene, const std::string& node, const std::string& name) {
        for (const auto& n : scene["nodes"])
            if (n["name"] == node) return n["params"][name];
        return nlohmann::json();
    };
    const nlohmann::json plain = scene("fire.vdb");
    const nlohmann::json scaled = scene("fire.vdb --density-scale 2 --fire-scale 0.5");
    const nlohmann::json ranged = scene("fire.vdb --fire-range 800-1900");
    const double density = param(plain, "volume", "DensityBeautyMult").get<double>();
    EXPECT_NEAR(param(scaled, "volume", "DensityBeautyMult").get<double>(), 2 * density, 1e-4 * density);
    const double glow = param(plain, "volume", "AmbientMult").get<double>();
    EXPECT_NEAR(param(scaled, "volume", "AmbientMult").get<double>(), 0.5 * glow, 1e-4 * glow);
    EXPECT_EQ(param(plain, "kelvin", "output_min"), 300.0);
    EXPECT_EQ(param(ranged, "kelvin", "output_min"), 800.0);
    EXPECT_EQ(param(ranged, "kelvin", "output_max"), 1900.0);

    const struct
    {
        const char* args;
        const char* err;
    } refused[] = {
        {"render fire.vdb --density-scale 0", "--density-scale: expected a number above 0"},
        {"scene fire.vdb --fire-scale -1", "--fire-scale: expected a number above 0"},
        {"submit fire.vdb --fire-scale nan --dry-run", "--fire-scale: expected a number above 0"},
        {"render fire.vdb --fire-range 2000-1000", "--fire-range 2000-1000: expected LO-HI in kelvin"},
        {"render fire.vdb --fire-range hot", "--fire-range hot: expected LO-HI in kelvin"},
        {"render look.json --density-scale 2", "--density-scale: shapes the look of a .vdb file's starter scene"},
    };
    for (const auto& c : refused) {
        const Outcome run = vdbshade(dir, std::string(c.args) + " --res 16x12 --samples 1 -q");
        EXPECT_EQ(run.status, 2) << c.args << "\n" << run.err;
        EXPECT_THAT(run.err, HasSubstr(c.err)) << c.args;
    }

    // Submit's tasks are handed the options as they were given.
    app::RenderRequest request;
    request.scene = "fire.vdb";
    request.densityScale = 2.5;
    request.fireScale = 0.5;
    request.fireRange = app::KelvinRange{800, 1900};
    request.noColor = true;
    const std::vector<std::string> argv = request.toArgv();
    for (const char* arg : {"--density-scale=2.5", "--fire-scale=0.5", "--fire-range=800-1900", "--no-color"})
        EXPECT_NE(std::find(argv.begin(), argv.end(), arg), argv.end()) << arg;
}

TEST_F(LookTest, GridNamesMatchInAnyCaseWhenOnlyOneDoes)
{
    openvdb::GridPtrVec grids = plumeGrids(Plume{1.0f, 0.1f, 1.0f});
    grids[0]->setName("Smoke");
    openvdb::GridBase::Ptr other = grids[0]->deepCopyGrid();
    other->setName("SMOKE");
    openvdb::io::File((dir / "one.vdb").string()).write({grids[0], grids[1]});
    openvdb::io::File((dir / "two.vdb").string()).write({grids[0], other, grids[1]});
    const struct
    {
        const char* args;
        int status;
        const char* err;
    } cases[] = {
        {"render one.vdb --density smoke --temperature TEMPERATURE", 0, "density 'Smoke'; fire 'temperature'"},
        {"render two.vdb --density SMOKE", 0, "density 'SMOKE'"}, // an exact match wins
        {"render two.vdb --density smoke", 2, "both match in another case: give one exactly"},
    };
    for (const auto& c : cases) {
        const Outcome run = vdbshade(dir, std::string(c.args) + " --res 16x12 --samples 1 -o x.exr");
        EXPECT_EQ(run.status, c.status) << c.args << "\n" << run.err;
        EXPECT_THAT(run.err, HasSubstr(c.err)) << c.args;
    }
}

TEST_F(LookTest, ColourGridTintsTheSmokeAndKeepsSkippingEmptySpace)
{
    writePlume(dir / "blender.vdb", Plume{1.0f, 0.1f, 0.0f, 0.0f, "temperature", false, true}, true);
    std::string err;
    const Stats tinted = render("blender.vdb", "", &err);
    EXPECT_THAT(err, HasSubstr("smoke colour from the vec3 grid 'color' (--no-color leaves it out)"));
    const Stats grey = render("blender.vdb", "--no-color", &err);
    EXPECT_THAT(err, Not(HasSubstr("smoke colour")));
    EXPECT_GT(tinted.warmestR - tinted.warmestB, grey.warmestR - grey.warmestB + 0.05f) << "orange smoke";

    const nlohmann::json json = scene("blender.vdb");
    bool linked = false;
    for (const auto& n : json["nodes"])
        if (n["name"] == "volume") linked = n["params"]["DiffuseColor"] == nlohmann::json{{"link", "color"}};
    EXPECT_TRUE(linked) << json.dump(1);

    // Houdini's name for a colour, and a vec3 grid that is no colour.
    for (const char* name : {"Cd", "colour", "vel"}) {
        SCOPED_TRACE(name);
        Plume plume{1.0f, 0.1f, 0.0f, 0.0f, "temperature", false, true};
        plume.colorName = name;
        writePlume(dir / "other.vdb", plume, true);
        render("other.vdb", "", &err);
        EXPECT_EQ(err.find("smoke colour from the vec3 grid '" + std::string(name) + "'") != std::string::npos,
                  std::string(name) != "vel")
            << err;
    }
}

TEST_F(LookTest, RealHoudiniSmokeReadsAsSmoke)
{
    VDBSHADE_REAL_FILE_OR_SKIP(file, "houdini_smoke_density_half.vdb");
    const Stats s = render(file.string(), "", nullptr, "--preview");
    EXPECT_GT(s.medianAlpha, 0.4f) << "not faint wisps";
    EXPECT_LT(s.medianAlpha, 0.98f) << "not a solid blob";
    // Its light scattered many times (fast scattering, the default) adds
    // to the lights': a key set for single scattering left 6 % of it white.
    EXPECT_LT(s.nearWhite, 0.02f) << "white smoke keeps its form, not clipped to white";
}

} // namespace
} // namespace vdbshade::test
