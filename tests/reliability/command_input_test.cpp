// Malformed input to the built vdbshade command, run as a subprocess: files
// that are not scenes at all, numbers out of every range, nesting deeper than
// any scene, bytes that are not UTF-8, paths that are missing or are folders.
// Each must end in a one-line error and exit status 2, never in a crash or an
// escaped exception. (The scene errors that a user makes by hand are in
// tests/app.)

#include "test_support.h"

#include <gmock/gmock.h>

#include <sys/wait.h>

#include <fstream>
#include <sstream>

namespace vdbshade::test {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

std::string ReadText(const std::filesystem::path& file)
{
    std::ifstream in(file, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

void WriteText(const std::filesystem::path& file, const std::string& text)
{
    std::ofstream(file, std::ios::binary) << text;
}

struct BadInput
{
    const char* name;
    std::string scene; ///< written as scene.json; empty: none written
    const char* args;  ///< after the program name, run in the test's folder
    const char* expected;
};

void PrintTo(const BadInput& c, std::ostream* os)
{
    *os << c.name;
}

std::string Nested(int depth)
{
    return "{\"nodes\": " + std::string(depth, '[') + std::string(depth, ']') + "}";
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
     "frames '99999999999999999999': expected N or A-B"},
    {"threads_beyond_int", kShaderScene, "render scene.json -o x.png --threads 99999999999", "--threads"},
};

class CommandInput : public ::testing::TestWithParam<BadInput>
{};

TEST_P(CommandInput, EndsInOneErrorAndStatusTwo)
{
    const BadInput& c = GetParam();
    TempDir dir;
    std::filesystem::create_directories(dir / "grids");
    if (!c.scene.empty() || std::string(c.name) == "empty_file") WriteText(dir / "scene.json", c.scene);

    const std::string command = "cd '" + dir.path().string() + "' && '" VDBSHADE_EXE "' " + c.args +
                                " >stdout.txt 2>stderr.txt";
    const int raw = std::system(command.c_str());
    const std::string err = ReadText(dir / "stderr.txt");
    ASSERT_TRUE(WIFEXITED(raw)) << "killed by signal " << WTERMSIG(raw) << "\n" << err;
    EXPECT_EQ(WEXITSTATUS(raw), 2) << err;
    EXPECT_THAT(err, HasSubstr(c.expected));
    EXPECT_THAT(err, Not(HasSubstr("terminate called")));
    EXPECT_THAT(err, Not(HasSubstr("Sanitizer")));
    EXPECT_FALSE(std::filesystem::exists(dir / "x.png"));
}

INSTANTIATE_TEST_SUITE_P(Malformed, CommandInput, ::testing::ValuesIn(kBadInputs),
                         [](const ::testing::TestParamInfo<BadInput>& p) { return std::string(p.param.name); });

} // namespace
} // namespace vdbshade::test
