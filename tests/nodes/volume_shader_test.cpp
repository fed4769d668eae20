// VDBVolumeShaderSimple_ai through the host, as a renderer evaluates it.

#include "test_support.h"

#include <functional>

using namespace vdbshade;

namespace {

// What a ray that is not a shadow ray must set. Shadow rays set the attenuation bit alone.
constexpr uint32_t kAllClosures = CLOSURE_ATTENUATION | CLOSURE_EMISSION | CLOSURE_SCATTERING;

struct ShaderCase
{
    const char* name;
    // Null leaves every parameter at its default. Otherwise it runs after the shader is created
    // and before the update.
    std::function<void(host::Universe&, Node*)> setup;
    uint32_t rayType;
    uint32_t closures;
    // Expected values in full, including for shadow rays, where emission, scattering and phase
    // have to read as zero.
    RGB attenuation, emission, scattering;
    float phase;
};

void PrintTo(const ShaderCase& c, std::ostream* os)
{
    *os << c.name;
}

class VolumeShader : public test::PluginTest, public ::testing::WithParamInterface<ShaderCase>
{};

// Exact comparison per channel; the label tells which closure failed, as the same helper checks
// several of them for one case.
void expectRGB(const RGB& got, const RGB& want, const char* what)
{
    EXPECT_EQ(got.r, want.r) << what;
    EXPECT_EQ(got.g, want.g) << what;
    EXPECT_EQ(got.b, want.b) << what;
}

} // namespace

TEST_P(VolumeShader, SetsTheClosuresOfTheShadingPoint)
{
    const ShaderCase& c = GetParam();
    Node* shader = create("VDBVolumeShaderSimple_ai", "shader");
    // Calling an empty std::function throws, so the cases without a setup are skipped here.
    if (c.setup) c.setup(*universe, shader);
    universe->update();

    // No parameter is linked in these cases, so the position has no influence on the expected
    // values and any point would do.
    ShaderGlobals sg = host::makeShaderGlobals(Vector{0.5f, 1.5f, 2.5f}, c.rayType);
    sg.result.rgb = RGB{-7, -8, -9}; // the shader never writes its result
    universe->evaluate(shader, sg);

    // The whole mask is compared, so a bit too many fails as well: a shadow ray that also claimed
    // emission would be caught here even if its emission were zero.
    EXPECT_EQ(sg.closures, c.closures);
    // Worked through for beauty_attenuation: red is (0.2 * 2) * 0.5 = 0.2. On a shadow ray the
    // same settings give (1 * 2) * 1 = 2, because the light colour and the light multiplier are
    // used there instead. Density is not clamped: diffuse 2 with density -2 gives -4.
    expectRGB(sg.volumeAttenuation, c.attenuation, "attenuation");
    expectRGB(sg.volumeEmission, c.emission, "emission");
    expectRGB(sg.volumeScattering, c.scattering, "scattering");
    // The phase is handed on as set, without the density: 0.45 stays 0.45 at density 0.3.
    EXPECT_EQ(sg.volumePhase, c.phase);
    expectRGB(sg.result.rgb, RGB{-7, -8, -9}, "result");
    EXPECT_TRUE(log.messages().empty());
}

namespace {

// Two overloads under one name let the case table set floats and colours alike; the type of the
// value picks the host call.
void set(host::Universe& u, Node* n, const char* p, float v)
{
    u.setFloat(n, p, v);
}
void set(host::Universe& u, Node* n, const char* p, RGB v)
{
    u.setRGB(n, p, v);
}

// The table below copies these, so they have to stay above it: objects in one source file are
// initialised in the order they are defined.
const RGB kZero{0, 0, 0}, kOne{1, 1, 1};

// The products are written as the shader forms them: (colour x density) x mult.
const ShaderCase kCases[] = {
    {"defaults_camera", nullptr, RAY_CAMERA, kAllClosures, kOne, kZero, kZero, 0.0f},
    {"defaults_shadow", nullptr, RAY_SHADOW, CLOSURE_ATTENUATION, kOne, kZero, kZero, 0.0f},
    {"shadow_among_other_flags", nullptr, RAY_SHADOW | RAY_CAMERA, CLOSURE_ATTENUATION, kOne, kZero, kZero, 0.0f},
    {"zero_density_still_sets_all_three",
     [](host::Universe& u, Node* n) {
         set(u, n, "Density", 0.0f);
         set(u, n, "AmbientColor", RGB{1, 1, 1});
         set(u, n, "DiffuseColor", RGB{1, 1, 1});
     },
     RAY_CAMERA, kAllClosures, kZero, kZero, kZero, 0.0f},
    {"beauty_attenuation",
     [](host::Universe& u, Node* n) {
         set(u, n, "Density", 2.0f);
         set(u, n, "DensityBeautyMult", 0.5f);
         set(u, n, "BeautyAbsorptionColor", RGB{0.2f, 0.4f, 0.6f});
     },
     RAY_CAMERA, kAllClosures, RGB{0.2f, 0.4f, 0.6f}, kZero, kZero, 0.0f},
    {"beauty_settings_leave_shadows_alone",
     [](host::Universe& u, Node* n) {
         set(u, n, "Density", 2.0f);
         set(u, n, "DensityBeautyMult", 0.5f);
         set(u, n, "BeautyAbsorptionColor", RGB{0.2f, 0.4f, 0.6f});
     },
     RAY_SHADOW, CLOSURE_ATTENUATION, RGB{2, 2, 2}, kZero, kZero, 0.0f},
    {"shadow_attenuation_from_light_settings",
     [](host::Universe& u, Node* n) {
         set(u, n, "Density", 0.3f);
         set(u, n, "LightAbsorptionColor", RGB{0.5f, 1.0f, 2.0f});
         set(u, n, "DensityLightMult", 3.0f);
         set(u, n, "ScatteringPhase", 0.9f);
     },
     RAY_SHADOW, CLOSURE_ATTENUATION,
     RGB{(0.5f * 0.3f) * 3.0f, (1.0f * 0.3f) * 3.0f, (2.0f * 0.3f) * 3.0f}, kZero, kZero, 0.0f},
    {"emission_scattering_and_unscaled_phase",
     [](host::Universe& u, Node* n) {
         set(u, n, "Density", 0.3f);
         set(u, n, "AmbientColor", RGB{0.1f, 0.7f, 1.3f});
         set(u, n, "AmbientMult", 3.0f);
         set(u, n, "DiffuseColor", RGB{0.9f, 0.2f, 0.05f});
         set(u, n, "DiffuseMult", 0.7f);
         set(u, n, "ScatteringPhase", 0.45f);
         set(u, n, "LightAbsorptionColor", RGB{9, 9, 9});
     },
     RAY_CAMERA, kAllClosures, RGB{0.3f, 0.3f, 0.3f},
     RGB{(0.1f * 0.3f) * 3.0f, (0.7f * 0.3f) * 3.0f, (1.3f * 0.3f) * 3.0f},
     RGB{(0.9f * 0.3f) * 0.7f, (0.2f * 0.3f) * 0.7f, (0.05f * 0.3f) * 0.7f}, 0.45f},
    {"negative_density_passes_through",
     [](host::Universe& u, Node* n) {
         set(u, n, "Density", -2.0f);
         set(u, n, "AmbientColor", RGB{0.5f, 0.5f, 0.5f});
         set(u, n, "DiffuseColor", RGB{1, 2, 3});
         set(u, n, "ScatteringPhase", -0.3f);
     },
     RAY_CAMERA, kAllClosures, RGB{-2, -2, -2}, RGB{-1, -1, -1}, RGB{-2, -4, -6}, -0.3f},
};

} // namespace

// The values are copied from the table and each entry becomes a test of its own, named after its
// first field. Names must therefore be unique and free of spaces and punctuation.
INSTANTIATE_TEST_SUITE_P(Host, VolumeShader, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<ShaderCase>& p) {
                             return std::string(p.param.name);
                         });

class VolumeShaderLinks : public test::PluginTest
{
protected:
    void SetUp() override
    {
        // The base fixture goes first because the universe used on the next line has to exist
        // before a second plug-in can be loaded into it.
        test::PluginTest::SetUp();
        universe->loadPlugin(std::string(FIXTURE_DIR) + "/fixture_recorder.so");
    }

    // A node that logs "Evaluate <label>" at every evaluation.
    Node* tracer(const char* type, const char* label)
    {
        // The label serves as node name and as logged text, so one test must not use the same
        // label twice.
        Node* n = create(type, label);
        universe->setString(n, "Label", label);
        universe->setInt(n, "Count", -1);
        return n;
    }
};

TEST_F(VolumeShaderLinks, DensityFromALinkedNodeAtTheSamePoint)
{
    Node* shader = create("VDBVolumeShaderSimple_ai", "shader");
    Node* density = create("RecorderFloat_ai", "density"); // Value + position.x
    universe->setFloat(density, "Value", 0.25f);
    universe->link(shader, "Density", density);
    universe->setRGB(shader, "AmbientColor", RGB{1.0f, 0.5f, 0.25f});
    // Set to 2 so that the two kinds of ray give different attenuations; with the default of 1 a
    // shader that mixed them up would pass.
    universe->setFloat(shader, "DensityLightMult", 2.0f);
    universe->update();

    // These offsets and 0.25 are exact in binary, so the sums are too: x = 1.75 gives a density of
    // 2.
    for (float x : {0.0f, 0.5f, 1.75f}) {
        const float d = 0.25f + x;
        // The beauty multiplier is 1, so the attenuation equals the density. For x = 1.75 the
        // green emission is 0.5 * 2 = 1.
        ShaderGlobals sg = eval(shader, Vector{x, 9, 9});
        EXPECT_EQ(sg.volumeAttenuation.r, d) << x;
        EXPECT_EQ(sg.volumeEmission.g, 0.5f * d) << x;
        // Same point, other ray: the light multiplier now applies and a density of 2 becomes an
        // attenuation of 4. The linked node must be evaluated again and not remembered from the
        // camera ray.
        sg = eval(shader, Vector{x, 9, 9}, RAY_SHADOW);
        EXPECT_EQ(sg.volumeAttenuation.b, d * 2.0f) << x;
    }
}

TEST_F(VolumeShaderLinks, EachRayEvaluatesOnlyItsOwnParameters)
{
    Node* shader = create("VDBVolumeShaderSimple_ai", "shader");
    // All ten parameters are linked to a tracer, so the log shows which of them the shader asks
    // for. The order of linking differs from the order expected below, which therefore comes from
    // the shader.
    universe->link(shader, "Density", tracer("RecorderFloat_ai", "density"));
    universe->link(shader, "LightAbsorptionColor", tracer("RecorderRGB_ai", "light"));
    universe->link(shader, "DensityLightMult", tracer("RecorderFloat_ai", "lightMult"));
    universe->link(shader, "BeautyAbsorptionColor", tracer("RecorderRGB_ai", "beauty"));
    universe->link(shader, "DiffuseColor", tracer("RecorderRGB_ai", "diffuse"));
    universe->link(shader, "AmbientColor", tracer("RecorderRGB_ai", "ambient"));
    universe->link(shader, "ScatteringPhase", tracer("RecorderFloat_ai", "phase"));
    universe->link(shader, "DensityBeautyMult", tracer("RecorderFloat_ai", "beautyMult"));
    universe->link(shader, "DiffuseMult", tracer("RecorderFloat_ai", "diffuseMult"));
    universe->link(shader, "AmbientMult", tracer("RecorderFloat_ai", "ambientMult"));
    universe->update();

    // Drops whatever was logged during setup, so that only the next evaluation is counted.
    log.clear();
    eval(shader, Vector{0, 0, 0}, RAY_SHADOW);
    // The list is compared in order and with repeats: each of the three inputs is evaluated once,
    // and the other seven not at all. Reordering the reads in the shader means reordering this
    // list. The extra parentheses keep the macro from splitting the braces at their commas.
    EXPECT_EQ(log.texts(host::Severity::Warning),
              (std::vector<std::string>{"Evaluate density", "Evaluate light", "Evaluate lightMult"}));

    log.clear();
    // Eight inputs for the camera ray; only the light colour and light multiplier are left out.
    // Evaluating these would cost a whole shading network each for a value that is not used.
    eval(shader, Vector{0, 0, 0}, RAY_CAMERA);
    EXPECT_EQ(log.texts(host::Severity::Warning),
              (std::vector<std::string>{"Evaluate density", "Evaluate beauty", "Evaluate diffuse",
                                        "Evaluate ambient", "Evaluate phase", "Evaluate beautyMult",
                                        "Evaluate diffuseMult", "Evaluate ambientMult"}));
}
