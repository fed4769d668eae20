// The scene reader: every bad scene gives one message naming its place
// (file:line:column, or the --set argument) and what was expected; good
// scenes and overrides set the parameters they name.
#include "app_test_support.h"

#include "json_source.h"

#include <gmock/gmock.h>

namespace vdbshade::test {
namespace {

using ::testing::HasSubstr;

// Scene text and --set arguments go through parseScene and buildScene into a host universe, and
// the tests look at what comes out: the text of a SceneError, or the values and links the nodes
// ended up with. The bad scenes are rows of one table run by a single parameterised test. The
// override tests start from one small three-node scene and lay parsed overrides over it at build
// time. Wherever a universe is set up by hand, the plugin is loaded first, then the scene is
// built, and nodes are looked up last.
struct BadScene
{
    // Becomes part of the test's name through the generator at the instantiation, so it must be
    // unique and hold nothing but letters, digits and underscores, or GoogleTest rejects the
    // suite.
    const char* name;
    // Lines and columns are counted in this text, so adding a space or a line break to a row
    // shifts the place it expects.
    const char* json;
    // Both numbers start at 1. A bad value is placed at its key: in {"options": {"width": 3.5}}
    // the key's opening quote is character 14, hence ":1:14: ". A missing member has no key, so
    // the object that lacks it is named: a point light without position gives 13, its opening
    // brace. Columns count characters and not bytes: after "fumée" the key "nodes" is at 22, where
    // bytes would give 23.
    const char* where;    ///< ":line:column: " expected after the file name
    // Compared apart from the place, so a row may quote just the part that tells its error from
    // the others, such as "not both".
    const char* expected; ///< part of the message
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// BadScene. Without it a failing row would be shown as the raw bytes of its four pointers.
void PrintTo(const BadScene& c, std::ostream* os)
{
    *os << c.name;
}

// clang-format off
const BadScene kBadScenes[] = {
    {"malformed_json",
     "{\n  \"nodes\": [\n    {\"name\": \"a\", \"type\": \"VDBVolumeShaderSimple_ai\",}\n  ]\n}\n",
     ":3:54: ", "malformed JSON: syntax error while parsing object key"},
    {"truncated_json", "{\n  \"nodes\": [\n", ":3:1: ", "malformed JSON"},
    {"not_an_object", "[1, 2]", ":1:1: ", "scene: expected an object, got an array of 2"},
    {"unknown_top_level_key", "{\n  \"ligths\": []\n}", ":2:3: ", "unknown key \"ligths\""},
    {"unknown_option", "{\"options\": {\"widht\": 3}}", ":1:14: ", "options: unknown key \"widht\""},
    {"width_not_integer", "{\"options\": {\"width\": 3.5}}", ":1:14: ", "options.width: expected an integer"},
    {"width_zero", "{\"options\": {\"width\": 0}}", ":1:14: ", "expected an integer from 1 to 65536, got 0"},
    {"skip_not_bool", "{\"options\": {\"skip_empty_space\": 1}}", ":1:14: ",
     "options.skip_empty_space: expected true or false, got the number 1"},
    {"scattering_unknown", "{\"options\": {\"scattering\": \"diffusion\"}}", ":1:14: ",
     "options.scattering: expected \"single\", \"fast\" or \"exact\", got \"diffusion\""},
    {"bounces_zero", "{\"options\": {\"bounces\": 0}}", ":1:14: ", "options.bounces: expected an integer from 1 to 1024"},
    {"frame_and_frames", "{\"options\": {\"frame\": 1, \"frames\": [1, 2]}}", ":1:26: ", "not both"},
    {"frames_backwards", "{\"options\": {\"frames\": [3, 1]}}", ":1:14: ", "options.frames: expected an integer from 3"},
    {"frames_beyond_limit", "{\"options\": {\"frames\": [1, 1000001]}}", ":1:14: ",
     "options.frames: 1000001 frames, more than the 1000000 one render takes"},
    {"light_of_unknown_type", "{\"lights\": [{\"type\": \"area\"}]}", ":1:14: ",
     "lights[0].type: expected \"directional\", \"point\", \"spot\" or \"environment\", got \"area\""},
    {"point_light_without_position", "{\"lights\": [{\"type\": \"point\"}]}", ":1:13: ",
     "lights[0]: needs a \"position\""},
    {"point_light_with_a_direction", "{\"lights\": [{\"type\": \"point\", \"position\": [0, 0, 0], \"direction\": [0, 1, 0]}]}",
     ":1:54: ", "lights[0]: unknown key \"direction\""},
    {"spot_cone_too_wide", "{\"lights\": [{\"type\": \"spot\", \"position\": [0, 0, 0], \"direction\": [0, 1, 0], \"cone_angle\": 190}]}",
     ":1:77: ", "lights[0].cone_angle: expected an angle in degrees above 0 and at most 180, got 190"},
    {"sky_without_horizon", "{\"lights\": [{\"type\": \"environment\", \"zenith\": [0, 0, 1]}]}", ":1:13: ",
     "lights[0]: a sky needs both \"zenith\" and \"horizon\" colours"},
    {"camera_fov_string", "{\"camera\": {\"fov\": \"wide\"}}", ":1:13: ", "camera.fov: expected a number, got the string \"wide\""},
    {"camera_looks_nowhere", "{\"camera\": {\"position\": [1, 2, 3], \"look_at\": [1, 2, 3]}}", ":1:2: ",
     "look_at must differ from position"},
    {"camera_up_along_view", "{\"camera\": {\"position\": [0, 5, 0], \"look_at\": [0, 0, 0]}}", ":1:2: ",
     "up must not be zero or point along the viewing direction"},
    {"light_without_direction", "{\"lights\": [\n  {\"color\": [1, 1, 1]}\n]}", ":2:3: ", "lights[0]: needs a \"direction\""},
    {"light_direction_two_numbers", "{\"lights\": [{\"direction\": [1, 0]}]}", ":1:14: ",
     "lights[0].direction: expected [x, y, z] (three numbers), got an array of 2"},
    {"background_five", "{\"background\": [0, 0, 0, 0, 0]}", ":1:2: ", "background: expected [r, g, b] or [r, g, b, a]"},
    {"bounds_inverted", "{\"bounds\": {\"min\": [1, 1, 1], \"max\": [0, 2, 2]}}", ":1:2: ", "min must be below max"},
    {"node_without_type", "{\"nodes\": [\n  {\"name\": \"a\"}\n]}", ":2:3: ", "nodes[0]: needs a \"type\""},
    {"duplicate_node", "{\"nodes\": [{\"name\": \"a\", \"type\": \"VDBBlackbody_ai\"},\n {\"name\": \"a\", \"type\": \"VDBBlackbody_ai\"}]}",
     ":2:3: ", "node 'a': a node of that name exists already"},
    {"shader_not_a_node", "{\"shader\": \"smoke\", \"nodes\": []}", ":1:2: ", "shader: there is no node named 'smoke'"},
    {"unknown_node_type", "{\"nodes\": [\n  {\"name\": \"a\", \"type\": \"VDBVolumeShader\"}\n]}", ":2:17: ",
     "node 'a': unknown node type 'VDBVolumeShader' (known: VDBVolumeShaderSimple_ai"},
    {"unknown_parameter",
     "{\"nodes\": [\n  {\"name\": \"a\", \"type\": \"VDBVolumeShaderSimple_ai\",\n   \"params\": {\"Densty\": 1}}\n]}",
     ":3:15: ", "node 'a' (VDBVolumeShaderSimple_ai) has no parameter 'Densty' (it has: Density, "},
    {"string_for_float",
     "{\"nodes\": [{\"name\": \"a\", \"type\": \"VDBVolumeShaderSimple_ai\", \"params\": {\n  \"Density\": \"thick\"}}]}",
     ":2:3: ", "node 'a', parameter 'Density': expected a number or {\"link\": \"<node>\"}, got the string \"thick\""},
    {"fraction_for_int",
     "{\"nodes\": [{\"name\": \"r\", \"type\": \"VDBGridReaderInt_ai\", \"params\": {\"CurrentFrame\": 1.5}}]}",
     ":1:68: ", "node 'r', parameter 'CurrentFrame': expected an integer, got the number 1.5"},
    {"int_too_big",
     "{\"nodes\": [{\"name\": \"r\", \"type\": \"VDBGridReaderInt_ai\", \"params\": {\"CurrentFrame\": 3000000000}}]}",
     ":1:68: ", "expected a 32-bit integer, got 3000000000"},
    {"two_numbers_for_rgb",
     "{\"nodes\": [{\"name\": \"a\", \"type\": \"VDBVolumeShaderSimple_ai\", \"params\": {\"DiffuseColor\": [1, 0]}}]}",
     ":1:73: ", "expected [r, g, b] (three numbers) or {\"link\": \"<node>\"}, got an array of 2"},
    {"number_for_bool",
     "{\"nodes\": [{\"name\": \"b\", \"type\": \"VDBBlackbody_ai\", \"params\": {\"clampOut\": 1}}]}",
     ":1:64: ", "parameter 'clampOut': expected true or false, got the number 1"},
    {"number_for_string",
     "{\"nodes\": [{\"name\": \"r\", \"type\": \"VDBGridReaderScalar_ai\", \"params\": {\"GridName\": 7}}]}",
     ":1:71: ", "parameter 'GridName': expected a string, got the number 7"},
    {"link_to_missing_node",
     "{\"nodes\": [{\"name\": \"a\", \"type\": \"VDBVolumeShaderSimple_ai\",\n \"params\": {\"Density\": {\"link\": \"reader\"}}}]}",
     ":2:13: ", "parameter 'Density': link to 'reader', but the scene has no node of that name"},
    {"link_of_wrong_type",
     "{\"nodes\": [{\"name\": \"v\", \"type\": \"VDBGridReaderVec3_ai\"},\n"
     " {\"name\": \"a\", \"type\": \"VDBVolumeShaderSimple_ai\", \"params\": {\"Density\": {\"link\": \"v\"}}}]}",
     ":2:63: ", "cannot link 'v' (vector output) to parameter 'Density' of node 'a' (float)"},
    {"link_into_string",
     "{\"nodes\": [{\"name\": \"r\", \"type\": \"VDBGridReaderScalar_ai\", \"params\": {\"GridName\": {\"link\": \"r\"}}}]}",
     ":1:71: ", "parameter 'GridName': a string parameter can't be linked"},
    {"link_name_not_string",
     "{\"nodes\": [{\"name\": \"a\", \"type\": \"VDBVolumeShaderSimple_ai\", \"params\": {\"Density\": {\"link\": 3}}}]}",
     ":1:73: ", "expected {\"link\": \"<node>\"} with a node name, got the number 3"},
    {"cycle",
     "{\"nodes\": [\n"
     " {\"name\": \"s1\", \"type\": \"VDBVolumeShaderSimple_ai\", \"params\": {\"DiffuseColor\": {\"link\": \"s2\"}}},\n"
     " {\"name\": \"s2\", \"type\": \"VDBVolumeShaderSimple_ai\", \"params\": {\"DiffuseColor\": {\"link\": \"s1\"}}}]}",
     ":3:64: ", "would make a cycle"},
    {"frame_files_not_a_frame",
     "{\"nodes\": [{\"name\": \"r\", \"type\": \"VDBGridReaderScalar_ai\", \"frame_files\": {\"ten\": \"s.10\"}}]}",
     ":1:76: ", "node 'r': frame_files: \"ten\" is no frame number"},
    {"frame_files_with_a_folder",
     "{\"nodes\": [{\"name\": \"r\", \"type\": \"VDBGridReaderScalar_ai\", \"frame_files\": {\"10\": \"a/s.10\"}}]}",
     ":1:76: ", "frame_files.10: expected a file name without its folder, got \"a/s.10\""},
    {"frame_files_of_a_shader",
     "{\"nodes\": [{\"name\": \"a\", \"type\": \"VDBVolumeShaderSimple_ai\", \"frame_files\": {\"1\": \"s\"}}]}",
     ":1:62: ", "node 'a': frame_files: only a grid reader reads a file"},
    {"key_after_utf8_text",
     "{\"comment\": \"fumée\", \"nodes\": 5}", ":1:22: ", "nodes: expected an array of nodes, got the number 5"},
};
// clang-format on

class BadSceneTest : public SceneTest, public ::testing::WithParamInterface<BadScene>
{
};

// The table holds scenes that must fail, so a build that returns normally is the failure here. A
// SceneError is caught and its text checked twice, once for the place and once for the reason. An
// exception of another type isn't caught and makes GoogleTest fail the test.
TEST_P(BadSceneTest, NamesThePlaceAndWhatWasExpected)
{
    const BadScene& c = GetParam();
    try {
        build(c.json);
        // Reached when build threw nothing. FAIL records the failure and returns from the test.
        FAIL() << "no error for " << c.name;
    } catch (const app::SceneError& e) {
        const std::string message = e.what();
        // The full path of the scene file is joined to the place, so a message that gives the
        // right line but another file doesn't pass.
        EXPECT_THAT(message, HasSubstr((dir / "scene.json").string() + c.where)) << message;
        EXPECT_THAT(message, HasSubstr(c.expected)) << message;
    }
}

// The generator replaces the default index with the row's name, so a single bad scene can be
// picked with a test filter and keeps its name when rows are added above it.
INSTANTIATE_TEST_SUITE_P(Scenes, BadSceneTest, ::testing::ValuesIn(kBadScenes),
                         [](const ::testing::TestParamInfo<BadScene>& param) { return param.param.name; });

// Places are asked for with JSON pointers. A pointer to an object's member leads to the opening
// quote of its key, and one to an array element that is itself an object or array leads to its
// opening bracket.
TEST(JsonSource, LocatesKeysWithEscapedQuotesAndArrayElements)
{
    const app::JsonSource source("{\n  \"a\\\"b\": 1,\n  \"list\": [ {\"x\": 1}, [2] ]\n}", "f.json");
    // The pointer holds the decoded key a"b, while the text spells it with a backslash. A scan
    // that ended the key at the escaped quote would lose its place for this key and for what
    // follows.
    EXPECT_EQ(source.where("/a\"b"), "f.json:2:3");
    EXPECT_EQ(source.where("/list/0"), "f.json:3:13");
    EXPECT_EQ(source.where("/list/0/x"), "f.json:3:14");
    EXPECT_EQ(source.where("/list/1"), "f.json:3:23");
    EXPECT_EQ(source.where("/list/1/0"), "f.json:3:23"); // a number: its array's place
}

// Without a "shader" member the scene must leave one candidate. Two volume shaders make the choice
// ambiguous and throw, and naming one settles it.
TEST(ShaderChoice, TheOneVolumeShaderOrANamedOne)
{
    host::Universe universe;
    universe.loadPlugin(pluginPath());
    TempDir dir;
    const app::SceneDesc two = app::parseScene(
        R"({"nodes": [{"name": "a", "type": "VDBVolumeShaderSimple_ai"},
                      {"name": "b", "type": "VDBVolumeShaderSimple_ai"}]})",
        dir / "two.json");
    // shaderNode answers with a node of the universe, so the scene has to be built before either
    // lookup below.
    app::buildScene(two, universe, {});
    EXPECT_THROW(app::shaderNode(two, universe), app::SceneError);

    // The copy differs in the shader's name alone, so the nodes built from the first description
    // serve it too and no second build is needed.
    app::SceneDesc named = two;
    named.shader = "b";
    EXPECT_EQ(app::shaderNode(named, universe), universe.node("b"));
}

// --- overrides -------------------------------------------------------------

TEST(ParseOverride, SplitsAtTheLastDotBeforeTheEqualsSign)
{
    // The first equals sign ends the name and the last dot before it parts node from parameter.
    // That leaves "fire.v2" and "FileName", and the value keeps its own dot and equals sign.
    const app::ParamOverride o = app::parseOverride("fire.v2.FileName=fire.$F4=x");
    EXPECT_EQ(o.node, "fire.v2");
    EXPECT_EQ(o.param, "FileName");
    EXPECT_EQ(o.value, "fire.$F4=x");

    // An empty value is accepted at this stage, as the split knows nothing of the parameter's
    // type.
    EXPECT_EQ(app::parseOverride("a.Density=").value, "");
    // In order: no equals sign, no dot, an empty node name, an empty parameter name, and a dot
    // that stands after the equals sign and so belongs to the value.
    for (const char* bad : {"a.Density", "Density=1", ".Density=1", "a.=1", "a=1.5"})
        EXPECT_THROW(app::parseOverride(bad), app::SceneError) << bad;
}

// Gives the override tests a scene with a reader, a blackbody and a shader, and a lookup of
// parameters by name.
class OverrideTest : public SceneTest
{
protected:
    // The starting values matter: Density is linked, so a test can see the link replaced,
    // CurrentFrame is 4 and not the -2 set later, and FilePath is relative.
    const char* kScene = R"({"nodes": [
        {"name": "r", "type": "VDBGridReaderScalar_ai", "params": {"FilePath": "grids", "CurrentFrame": 4}},
        {"name": "b", "type": "VDBBlackbody_ai"},
        {"name": "s", "type": "VDBVolumeShaderSimple_ai", "params": {"Density": {"link": "r"}}}]})";

    // Turns the parameter's name into an index on the named node and returns a reference, not a
    // copy. The caller must read the member that fits the parameter's type, and the node and the
    // parameter must be in the scene.
    const ParamValue& value(const char* node, const char* param)
    {
        const Node* n = universe->node(node);
        return host::paramValue(n, app::paramIndex(n, param));
    }
};

TEST_F(OverrideTest, SetsEachTypeFromText)
{
    // One override for each kind of value: a float, a colour as bare numbers and as a bracketed
    // list, a bool, a negative integer, a string with a space in it, and a link written as @ and a
    // node name.
    build(kScene, {app::parseOverride("s.Density=0.25"), app::parseOverride("s.DiffuseColor=0.5,1,2"),
                   app::parseOverride("s.AmbientColor=[3, 4, 5]"), app::parseOverride("b.clampOut=false"),
                   app::parseOverride("r.CurrentFrame=-2"), app::parseOverride("r.GridName=dens ity"),
                   app::parseOverride("s.LightAbsorptionColor=@b")});
    const Node* s = universe->node("s");
    EXPECT_EQ(value("s", "Density").flt, 0.25f);
    // Index 0 is Density, which the scene links to "r". A value stored while that link stayed in
    // place would pass the check above and fail here.
    EXPECT_EQ(host::paramLink(s, 0), nullptr) << "a value given with --set replaces the scene's link";
    EXPECT_EQ(value("s", "DiffuseColor").rgb.b, 2.0f);
    EXPECT_EQ(value("s", "AmbientColor").rgb.r, 3.0f);
    EXPECT_EQ(value("b", "clampOut").b, 0);
    EXPECT_EQ(value("r", "CurrentFrame").i, -2);
    // Index 3 is GridName. The text is taken as it stands, without quotes around it.
    EXPECT_EQ(host::paramString(universe->node("r"), 3), "dens ity");
    EXPECT_EQ(host::paramLink(s, app::paramIndex(s, "LightAbsorptionColor")), universe->node("b"));
}

// The same kind of relative path has two bases: one written in the scene file starts from that
// file's folder, one given with --set from the folder the command runs in.
TEST_F(OverrideTest, RelativeFilePathFromTheSceneFolderOrTheCurrentFolder)
{
    build(kScene);
    EXPECT_EQ(host::paramString(universe->node("r"), 1), (dir / "grids").string());
    universe->finishAll();

    // A second universe lets the nodes "r", "b" and "s" be created afresh from the same scene
    // text.
    host::Universe other;
    other.loadPlugin(pluginPath());
    app::buildScene(app::parseScene(kScene, dir / "scene.json"), other, {app::parseOverride("r.FilePath=here")});
    EXPECT_EQ(host::paramString(other.node("r"), 1), (std::filesystem::current_path() / "here").string());
}

// An override has no line and column, so its message opens with the argument itself.
TEST_F(OverrideTest, BadOverridesNameTheArgument)
{
    const struct
    {
        const char* text;
        // The first three rows include the "--set" prefix and the others quote what follows it.
        // Text that is no JSON value is reported as a string, as "yes" is for clampOut, and "1,2"
        // is read as a list that is one number short.
        const char* expected;
    } cases[] = {
        {"x.Density=1", "--set x.Density=1: the scene has no node named 'x'"},
        {"s.Densty=1", "--set s.Densty=1: node 's' (VDBVolumeShaderSimple_ai) has no parameter 'Densty'"},
        {"s.Density=thick", "--set s.Density=thick: node 's', parameter 'Density': expected a number"},
        {"s.DiffuseColor=1,2", "parameter 'DiffuseColor': expected [r, g, b] (three numbers)"},
        {"r.CurrentFrame=2.5", "parameter 'CurrentFrame': expected an integer, got the number 2.5"},
        {"b.clampOut=yes", "parameter 'clampOut': expected true or false, got the string \"yes\""},
        {"s.Density=@nobody", "link to 'nobody', but the scene has no node of that name"},
    };
    // Each row gets its own universe, so nodes left by a build that failed halfway can't disturb
    // the next row.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        host::Universe u;
        u.loadPlugin(pluginPath());
        try {
            app::buildScene(app::parseScene(kScene, dir / "scene.json"), u, {app::parseOverride(c.text)});
            // Unlike FAIL this doesn't return, so the rows after a bad one still run.
            ADD_FAILURE() << "no error";
        } catch (const app::SceneError& e) {
            EXPECT_THAT(e.what(), HasSubstr(c.expected));
        }
    }
}

} // namespace
} // namespace vdbshade::test
