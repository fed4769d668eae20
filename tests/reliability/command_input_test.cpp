// Malformed input to the built vdbshade command, run as a subprocess: files
// that are not scenes at all, numbers out of every range, nesting deeper than
// any scene, bytes that are not UTF-8, paths that are missing or are folders.
// Each must end in a one-line error and exit status 2, never in a crash or an
// escaped exception. (The scene errors that a user makes by hand are in
// tests/app.)

#include "command_runner.h"
#include "test_support.h"

#include <gmock/gmock.h>

#include <initializer_list>

namespace vdbshade::test {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

struct BadInput
{
    const char* name;
    std::string scene; ///< written as scene.json; empty: none written
    const char* args;  ///< after the program name, run in the test's folder
    const char* expected;
    const char* alsoExpected = ""; ///< a second part of the message, after the first
};

void PrintTo(const BadInput& c, std::ostream* os)
{
    *os << c.name;
}

std::string Nested(int depth)
{
    return "{\"nodes\": " + std::string(depth, '[') + std::string(depth, ']') + "}";
}

/// @a n volume shaders, each linking @a params to the next, listed from the
/// last one up.
std::string LinkedShaders(int n, std::initializer_list<const char*> params)
{
    std::string nodes;
    for (int i = n - 1; i >= 0; --i) {
        std::string links;
        for (const char* p : params)
            if (i + 1 < n)
                links += std::string(links.empty() ? "" : ", ") + "\"" + p + "\": {\"link\": \"s" + std::to_string(i + 1) + "\"}";
        nodes += std::string(nodes.empty() ? "" : ",\n") + "{\"name\": \"s" + std::to_string(i) +
                 "\", \"type\": \"VDBVolumeShaderSimple_ai\", \"params\": {" + links + "}}";
    }
    return "{\"options\": {\"width\": 32, \"height\": 24}, \"shader\": \"s0\", \"bounds\": {\"min\": [-1, -1, -1], "
           "\"max\": [1, 1, 1]},\n\"nodes\": [\n" + nodes + "]}";
}

const char* const kShaderScene = "{\"nodes\": [{\"name\": \"s\", \"type\": \"VDBVolumeShaderSimple_ai\"}]}";

const BadInput kBadInputs[] = {
    {"empty_file", "", "render scene.json -o x.png", "scene.json:1:1: malformed JSON"},
    {"binary_garbage", std::string("\x7f" "ELF\x02\x01\x01\0\0\xff\xfe\x80", 12), "render scene.json -o x.png",
     "scene.json:1:1: malformed JSON"},
    {"nul_inside_text", std::string("{\"nodes\": [\0]}", 14), "render scene.json -o x.png", "scene.json:1:12: malformed JSON"},
    {"not_utf8_in_a_name", "{\"nodes\": [{\"name\": \"\xff\xfe\", \"type\": \"VDBBlackbody_ai\"}]}",
     "render scene.json -o x.png", "ill-formed UTF-8"},
    {"integer_beyond_64_bits", "{\"options\": {\"width\": 99999999999999999999}}", "render scene.json -o x.png",
     "options.width: expected an integer from 1 to 65536"},
    {"deep_nesting", Nested(20000), "render scene.json -o x.png",
     "scene.json:1:266: malformed JSON: objects and arrays nested more than 256 deep"},
    // Deep enough that keeping every part's location would need gigabytes.
    {"very_deep_nesting", Nested(200000), "render scene.json -o x.png", "nested more than 256 deep"},
    {"number_beyond_double", "{\"options\": {\"step\":\n 1e400}}", "render scene.json -o x.png",
     "scene.json:2:2: malformed JSON: number overflow parsing '1e400'"},
    {"override_beyond_double", kShaderScene, "probe scene.json s 0,0,0 --set s.Density=1e400",
     "s.Density"},
    {"scene_is_a_folder", "", "probe grids s 1,2,3", "grids: cannot read the scene file"},
    {"points_file_is_a_folder", kShaderScene, "probe scene.json s --points grids", "grids: is a folder, not a points file"},
    {"points_file_missing", kShaderScene, "probe scene.json s --points nothere.txt", "nothere.txt: cannot read the points file"},
    {"point_beyond_double", kShaderScene, "probe scene.json s 1e400,0,0", "point '1e400,0,0': expected x,y,z"},
    {"plugin_is_a_folder", kShaderScene, "--plugin ./grids render scene.json -o x.png", "cannot load plug-in './grids'"},
    {"plugin_is_a_text_file", kShaderScene, "--plugin ./scene.json render scene.json -o x.png",
     "cannot load plug-in './scene.json'"},
    {"frame_beyond_int", kShaderScene, "render scene.json -o x.png --frame 99999999999999999999",
     "frames '99999999999999999999': expected N, A-B"},
    {"threads_beyond_int", kShaderScene, "render scene.json -o x.png --threads 99999999999", "--threads"},
    // Threads, frames and files that would cost memory out of all proportion.
    {"threads_beyond_limit", kShaderScene, "render scene.json -o x.png --threads 2147483647",
     "--threads 2147483647: expected 0 (every core) to 1024"},
    {"scene_frames_beyond_limit", "{\"options\": {\"frames\": [-2147483648, 2147483647]}}",
     "render scene.json -o 'x.$F4.png'", "scene.json:1:14: options.frames: 4294967296 frames, more than the 1000000"},
    {"scene_is_a_device", "", "render /dev/zero -o x.png", "/dev/zero: the scene file is not a regular file"},
    {"scene_beyond_size_limit", std::string(17 << 20, ' '), "render scene.json -o x.png",
     "scene.json: the scene file has 17825792 bytes, more than the 16777216"},
    {"points_file_is_a_device", kShaderScene, "probe scene.json s --points /dev/zero",
     "/dev/zero:1: a line longer than 4096 characters"},
    // Values that would silently give another result than the scene says.
    {"nul_in_a_file_name",
     "{\"nodes\": [{\"name\": \"r\", \"type\": \"VDBGridReaderScalar_ai\",\n"
     "  \"params\": {\"FileName\": \"smoke\\u0000.v2\"}}]}",
     "probe scene.json r 0,0,0", "scene.json:2:14: node 'r', parameter 'FileName': the string holds a NUL"},
    {"nul_in_a_node_name", "{\"nodes\": [{\"name\": \"s\\u0000x\", \"type\": \"VDBVolumeShaderSimple_ai\"}]}",
     "probe scene.json s 0,0,0", "nodes[0].name: the string holds a NUL"},
    {"float_beyond_float_range",
     "{\"nodes\": [{\"name\": \"s\", \"type\": \"VDBVolumeShaderSimple_ai\", \"params\": {\"DensityBeautyMult\": 1e39}}]}",
     "probe scene.json s 0,0,0", "'DensityBeautyMult': a number beyond single precision's range (3.4e38), got 1e+39"},
    {"rgb_beyond_float_range",
     "{\"nodes\": [{\"name\": \"s\", \"type\": \"VDBVolumeShaderSimple_ai\", \"params\": {\"DiffuseColor\": [1, -1e39, 0]}}]}",
     "probe scene.json s 0,0,0", "'DiffuseColor': a number beyond single precision's range"},
    {"override_beyond_float_range", kShaderScene, "probe scene.json s 0,0,0 --set s.DensityBeautyMult=1e39",
     "--set s.DensityBeautyMult=1e39: node 's', parameter 'DensityBeautyMult': a number beyond"},
    {"duplicate_key", "{\"options\": {\"width\": 10,\n \"width\": 20}}", "render scene.json -o x.png",
     "scene.json:2:2: malformed JSON: the key \"width\" appears twice in the same object"},
    {"shader_not_a_volume_shader",
     "{\"shader\": \"b\", \"nodes\": [{\"name\": \"b\", \"type\": \"VDBBlackbody_ai\"}]}", "render scene.json -o x.png",
     "scene.json:1:2: shader: node 'b' is a VDBBlackbody_ai, not a VDBVolumeShaderSimple_ai"},
    // Steps so small for the volume that a frame would never end.
    {"step_beyond_limit",
     "{\"options\": {\"width\": 32, \"height\": 24, \"step\": 1e-300}, \"bounds\": {\"min\": [-1, -1, -1], "
     "\"max\": [1, 1, 1]}, \"nodes\": [{\"name\": \"s\", \"type\": \"VDBVolumeShaderSimple_ai\"}]}",
     "render scene.json -o x.png", "frame 1: about 3.46e+300 steps per camera ray"},
    {"shadow_step_beyond_limit",
     "{\"options\": {\"width\": 32, \"height\": 24, \"shadow_step\": 1e-300}, \"lights\": [{\"direction\": [0, -1, 0]}], "
     "\"bounds\": {\"min\": [-1, -1, -1], \"max\": [1, 1, 1]}, "
     "\"nodes\": [{\"name\": \"s\", \"type\": \"VDBVolumeShaderSimple_ai\"}]}",
     "render scene.json -o x.png", "steps per shadow ray"},
    {"bounds_beyond_limit",
     "{\"options\": {\"width\": 32, \"height\": 24}, \"bounds\": {\"min\": [-1e308, -1e308, -1e308], "
     "\"max\": [1e308, 1e308, 1e308]}, \"nodes\": [{\"name\": \"s\", \"type\": \"VDBVolumeShaderSimple_ai\"}]}",
     "render scene.json -o x.png", "frame 1: about inf steps per camera ray (a volume diagonal of inf"},
    {"steps_beyond_a_lower_limit",
     "{\"options\": {\"width\": 32, \"height\": 24}, \"bounds\": {\"min\": [-1, -1, -1], \"max\": [1, 1, 1]}, "
     "\"nodes\": [{\"name\": \"s\", \"type\": \"VDBVolumeShaderSimple_ai\"}]}",
     "render scene.json -o x.png --max-steps 100", "more than the limit of 100: make the steps larger"},
    // Links: a chain deeper than the host evaluates (named at the first node
    // found to head more than the limit), and 2^40 paths to the
    // same nodes (linking them is linear; every sample would evaluate each
    // path).
    {"link_chain_beyond_limit", LinkedShaders(40000, {"DiffuseColor"}), "render scene.json -o x.png",
     "scene.json:1004:1: node 's38998' heads a chain of more than 1000 links"},
    {"links_along_2_to_the_40_paths", LinkedShaders(40, {"DiffuseColor", "AmbientColor"}), "render scene.json -o x.png",
     "1.1e+12 node evaluations per shader sample through its links"},
    // The camera's rays cross the box, 256 steps along its diagonal, but
    // most of them far less: the estimate follows them.
    {"samples_beyond_a_lower_limit",
     "{\"options\": {\"width\": 32, \"height\": 24}, \"bounds\": {\"min\": [-1, -1, -1], \"max\": [1, 1, 1]}, "
     "\"nodes\": [{\"name\": \"s\", \"type\": \"VDBVolumeShaderSimple_ai\"}]}",
     "render scene.json -o x.png --max-samples 1000 --scattering single",
     "about 2.53e+04 node evaluations per frame (2.53e+04 shader samples on camera rays"},
    {"samples_beyond_a_lower_limit_with_the_lattice",
     "{\"options\": {\"width\": 32, \"height\": 24}, \"bounds\": {\"min\": [-1, -1, -1], \"max\": [1, 1, 1]}, "
     "\"nodes\": [{\"name\": \"s\", \"type\": \"VDBVolumeShaderSimple_ai\"}]}",
     "render scene.json -o x.png --max-samples 1000",
     "(2.53e+04 shader samples on camera rays, 0 on shadow rays, 2.1e+06 for fast scattering's lattice, "},
    // One point of the 2^40 paths would take far more than a minute at any
    // speed: refused with how long, before anything is evaluated.
    {"probe_along_2_to_the_40_paths", LinkedShaders(40, {"DiffuseColor", "AmbientColor"}), "probe scene.json s0 0,0,0",
     "vdbshade probe: one point would take about ",
     " here (1.1e+12 node evaluations through the links, at "},
};

class CommandInput : public ::testing::TestWithParam<BadInput>
{};

TEST_P(CommandInput, EndsInOneErrorAndStatusTwo)
{
    const BadInput& c = GetParam();
    TempDir dir;
    std::filesystem::create_directories(dir / "grids");
    if (!c.scene.empty() || std::string(c.name) == "empty_file") writeText(dir / "scene.json", c.scene);

    const Outcome run = vdbshade(dir.path(), c.args);
    const std::string& err = run.err;
    ASSERT_TRUE(run.exited) << "killed by signal " << run.signal << "\n" << err;
    EXPECT_EQ(run.status, 2) << err;
    EXPECT_THAT(err, HasSubstr(c.expected));
    EXPECT_THAT(err.substr(std::min(err.find(c.expected), err.size())), HasSubstr(c.alsoExpected));
    EXPECT_THAT(err, Not(HasSubstr("terminate called")));
    EXPECT_THAT(err, Not(HasSubstr("Sanitizer")));
    EXPECT_FALSE(std::filesystem::exists(dir / "x.png"));
}

INSTANTIATE_TEST_SUITE_P(Malformed, CommandInput, ::testing::ValuesIn(kBadInputs),
                         [](const ::testing::TestParamInfo<BadInput>& p) { return std::string(p.param.name); });

} // namespace
} // namespace vdbshade::test
