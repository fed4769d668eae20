// The built vdbshade command, run as a user runs it: exit statuses, images
// on disk, frame sequences, probe output, and real files from other tools.
#include "app_test_support.h"
#include "command_runner.h"

#include "commands.h"
#include "image_io.h"
#include "tone_curve.h"

#include <OpenEXR/ImfChannelList.h>
#include <OpenEXR/ImfRgbaFile.h>
#include <png.h>

#include <gmock/gmock.h>

#include <sys/wait.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <sstream>

namespace vdbshade::test {
namespace {

using ::testing::HasSubstr;

/// A small scene around a cube of density written beside it.
const char* const kCubeScene = R"({
  "options": {"width": 32, "height": 24, "seed": 3},
  "camera": {"position": [0.5, 0.6, 3], "look_at": [0, 0, 0], "fov": 40},
  "lights": [{"direction": [1, -1, -1], "intensity": 6}],
  "background": [0.1, 0.2, 0.3, 0.5],
  "nodes": [
    {"name": "density", "type": "VDBGridReaderScalar_ai",
     "params": {"FilePath": "grids", "FileName": "cube.$F4", "GridName": "density"}},
    {"name": "heat", "type": "VDBBlackbody_ai", "params": {"temperature": 1800}},
    {"name": "smoke", "type": "VDBVolumeShaderSimple_ai",
     "params": {"Density": {"link": "density"}, "DiffuseColor": [0.9, 0.9, 0.9], "DiffuseMult": 3,
                "DensityBeautyMult": 3, "AmbientColor": {"link": "heat"}, "AmbientMult": 0.5}}
  ]
})";

// Runs the command on a scene of its own. The test framework constructs a new fixture for each
// test, so files that one test writes never reach the next.
class CommandTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        std::filesystem::create_directories(dir / "grids");
        for (int frame : {1, 2}) {
            char name[32];
            std::snprintf(name, sizeof name, "cube.%04d.vdb", frame);
            // The index box includes both ends, so the cube is ten voxels wide, with centres from
            // -0.5 to 0.4 in world units. Its density is 0.6 in frame 1 and 1.2 in frame 2, which
            // lets a test tell from a value which file was read.
            writeBoxGrid(dir / "grids" / name, "density", 0.6f * frame,
                         openvdb::CoordBBox({-5, -5, -5}, {4, 4, 4}), 0.1);
        }
        writeText(dir / "scene.json", kCubeScene);
    }

    TempDir dir;
};

TEST_F(CommandTest, BadCommandLinesAndScenesExitWithTwo)
{
    // The expected position 3:15 can be counted here: on the third line of the text, three spaces
    // and "params": { fill columns 1 to 14, so the key "Density" starts at column 15. Changing the
    // spacing moves the column.
    writeText(dir / "bad.json", "{\"nodes\": [\n  {\"name\": \"a\", \"type\": \"VDBVolumeShaderSimple_ai\",\n"
                                "   \"params\": {\"Density\": \"thick\"}}]}");
    // Each row holds the arguments and a part of the message they must bring to stderr. The rows
    // all expect status 2, the status for a request that can't be carried out as given, not for a
    // render that failed midway.
    const struct
    {
        const char* args;
        const char* expected;
    } cases[] = {
        {"render bad.json -o x.png", "bad.json:3:15: node 'a', parameter 'Density': expected a number"},
        {"render missing.json -o x.png", "missing.json: cannot read the scene file"},
        {"render . -o x.png", ".: cannot read the scene file"},
        {"render scene.json -o x.tif", "-o x.tif: the file name must end in .png or .exr"},
        {"render scene.json -o x.png --frames 3-1", "expected N or A-B with A <= B"},
        {"render scene.json -o x.png --frames 1-2", "several frames need a frame token"},
        {"render scene.json -o x.png --set smoke.Density", "expected NODE.PARAM=VALUE"},
        {"render scene.json -o x.png --threads -1", "--threads must be 0"},
        {"render scene.json --frame 1 --frames 1-2", "excludes"},
        {"--plugin /nonexistent.so render scene.json", "cannot load plug-in '/nonexistent.so'"},
        {"probe scene.json smoke 1,2", "point '1,2': expected x,y,z"},
        {"probe scene.json nobody 1,2,3", "the scene has no node named 'nobody' (its nodes: density, heat, smoke)"},
        {"probe scene.json smoke", "no points"},
        {"frobnicate", "A subcommand is required"},
    };
    for (const auto& c : cases) {
        // The checks are EXPECT, not ASSERT, so one failing row doesn't keep the rows after it
        // from running.
        const Outcome run = vdbshade(dir, c.args);
        EXPECT_EQ(run.status, 2) << c.args << "\n" << run.err;
        EXPECT_THAT(run.err, HasSubstr(c.expected)) << c.args;
    }
}

/// Reads a 32x24 EXR's pixels, as half.
std::vector<Imf::Rgba> readSmallExr(const std::filesystem::path& file)
{
    // The buffer size, the row stride of 32 and the rows 0 to 23 are fixed, so this suits only
    // images whose data window is 32x24 and starts at 0,0.
    Imf::RgbaInputFile exr(file.string().c_str());
    std::vector<Imf::Rgba> px(32 * 24);
    exr.setFrameBuffer(px.data(), 1, 32);
    exr.readPixels(0, 23);
    return px;
}

TEST_F(CommandTest, RendersTheSameFileTwiceAndWithAnyThreadCount)
{
    // One thread, two threads and the default count must give the same bytes. Whole files are
    // compared, so a result that depends on the order in which threads finish shows up even in a
    // single pixel.
    const Outcome first = vdbshade(dir, "render scene.json -o a.png --threads 1");
    ASSERT_EQ(first.status, 0) << first.err;
    EXPECT_THAT(first.err, HasSubstr("1 frame of 32x24")) << "the summary line";
    ASSERT_EQ(vdbshade(dir, "render scene.json -o b.png --threads 2 --quiet").status, 0);
    ASSERT_EQ(vdbshade(dir, "render scene.json -o c.png --quiet").status, 0);
    const std::string a = readFile(dir / "a.png");
    EXPECT_FALSE(a.empty());
    EXPECT_EQ(a, readFile(dir / "b.png"));
    EXPECT_EQ(a, readFile(dir / "c.png"));
    // Each run overwrites stderr.txt, so this is the output of the last one, c.png.
    EXPECT_EQ(readFile(dir / "stderr.txt"), "") << "--quiet prints nothing";

    // New files can't be created in /proc, even by root, so the render itself works and only the
    // write fails. That gives status 1, not 2, and the message must come through in spite of -q.
    const Outcome unwritable = vdbshade(dir, "render scene.json -o /proc/vdbshade.png -q");
    EXPECT_EQ(unwritable.status, 1);
    EXPECT_THAT(unwritable.err, HasSubstr("/proc/vdbshade.png: cannot write the PNG image"));
}

TEST_F(CommandTest, PngIsTheSrgbEncodingOfTheExr)
{
    // The same scene is rendered three times: as float EXR for the pixel comparison, as PNG, and
    // as EXR without --float to check that half is the default.
    ASSERT_EQ(vdbshade(dir, "render scene.json -o img.exr --float -q").status, 0);
    ASSERT_EQ(vdbshade(dir, "render scene.json -o img.png -q").status, 0);
    ASSERT_EQ(vdbshade(dir, "render scene.json -o half.exr -q").status, 0);

    Imf::RgbaInputFile exr((dir / "img.exr").string().c_str());
    const Imath::Box2i window = exr.dataWindow();
    const int width = window.max.x - window.min.x + 1, height = window.max.y - window.min.y + 1;
    ASSERT_EQ(width, 32);
    ASSERT_EQ(height, 24);
    std::vector<Imf::Rgba> linear(std::size_t(width * height));
    exr.setFrameBuffer(linear.data(), 1, std::size_t(width));
    exr.readPixels(window.min.y, window.max.y);
    // The channel type is read from the header because the pixels can't show it: Imf::Rgba holds
    // half values whichever type the file has.
    EXPECT_EQ(exr.header().channels().findChannel("R")->type, Imf::FLOAT);
    EXPECT_EQ(Imf::RgbaInputFile((dir / "half.exr").string().c_str()).header().channels().findChannel("R")->type,
              Imf::HALF);

    int pw = 0, ph = 0;
    const std::vector<unsigned char> png = readPng(dir / "img.png", pw, ph);
    ASSERT_EQ(pw, width);
    ASSERT_EQ(ph, height);
    int covered = 0, background = 0;
    for (std::size_t i = 0; i < linear.size(); ++i) {
        const float alpha = linear[i].a;
        // The background's alpha (0.5) where no volume is, more where it is.
        if (alpha > 0.9f) ++covered;
        // Pixels with an alpha between about 0.501 and 0.9 count for neither total but are still
        // compared with the PNG.
        if (std::abs(alpha - 0.5f) < 1e-3f) ++background;
        // Read through half: off by its rounding, plus the 8-bit rounding.
        EXPECT_NEAR(png[i * 4 + 3], alpha * 255.0f, 0.5f + 255.0f / 2048) << "pixel " << i;
        // PNG colour is straight: the EXR's premultiplied colour over alpha.
        EXPECT_NEAR(png[i * 4 + 1], app::encodeSrgb8(app::toneCurve(float(linear[i].g) / alpha)), 1.0f) << "pixel " << i;
    }
    // Without these two checks the comparison could pass on an image that shows only background or
    // only volume.
    EXPECT_GT(covered, 0);
    EXPECT_GT(background, 0);
}

TEST_F(CommandTest, FrameSequenceSetsEveryReadersFrameAndNamesTheFiles)
{
    // The test makes no seq folder, so the command has to create it. The four # signs become the
    // frame number padded to four digits.
    ASSERT_EQ(vdbshade(dir, "render scene.json --frames 1-2 -o 'seq/out.####.exr' --float -q").status, 0);
    // The quotes keep the shell from expanding $F as a variable. The plain token isn't padded, so
    // frame 2 is written to one.2.exr.
    ASSERT_EQ(vdbshade(dir, "render scene.json --frame 2 -o 'one.$F.exr' --float -q").status, 0);
    ASSERT_TRUE(std::filesystem::exists(dir / "seq/out.0001.exr"));
    ASSERT_TRUE(std::filesystem::exists(dir / "seq/out.0002.exr"));
    // Frame 2's cube is twice as dense, so more opaque.
    auto alphaSum = [](const std::filesystem::path& file) {
        double sum = 0;
        for (const Imf::Rgba& p : readSmallExr(file)) sum += p.a;
        return sum;
    };
    // The sums run over 32 * 24 = 768 pixels; the margin of 1.0 keeps mere rounding differences
    // from passing as a denser cube.
    EXPECT_GT(alphaSum(dir / "seq/out.0002.exr"), alphaSum(dir / "seq/out.0001.exr") + 1.0);
    // Frame 2 rendered after frame 1 must match frame 2 rendered alone, byte for byte, so nothing
    // from the earlier frame may linger in the later one.
    EXPECT_EQ(readFile(dir / "seq/out.0002.exr"), readFile(dir / "one.2.exr"));
}

/// The numbers of one output line, read back as floats.
std::vector<float> numbers(const std::string& line)
{
    // Words are split at white space and read straight to float, without a detour through double
    // that could round twice. A word that is no number gives 0.
    std::vector<float> out;
    std::istringstream in(line);
    std::string word;
    while (in >> word) out.push_back(std::strtof(word.c_str(), nullptr));
    return out;
}

std::vector<std::string> lines(const std::string& text)
{
    // A newline at the end adds no empty line: "0\n0\n" gives two entries.
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

TEST_F(CommandTest, ProbePrintsEachOutputKindWithNineDigits)
{
    // Holds two points among things the reader must pass over: a comment, an empty line, leading
    // spaces and a tab.
    writeText(dir / "points.txt", "# x y z\n0 0 0\n\n  0.05\t0.05 0.05\n");
    // Density 0.1 and the colours below have no exact binary form: only
    // nine significant digits bring the floats back bit for bit.
    const std::string set = " --set smoke.Density=0.1 --set smoke.BeautyAbsorptionColor=0.3,0.7,0.9"
                             " --set smoke.DensityBeautyMult=3 --set smoke.ScatteringPhase=0.35"
                             " --set smoke.AmbientColor=0.2,0.4,0.6 --set smoke.DiffuseColor=0.9,0.8,0.7";
    // Setting Density to a number replaces the link to the grid, so the distant second point needs
    // no volume around it. Its leading minus sign also shows that a point isn't mistaken for an
    // option.
    const Outcome shader = vdbshade(dir, "probe scene.json smoke 0,0,0 -1e9,2,3" + set);
    ASSERT_EQ(shader.status, 0) << shader.err;
    const std::vector<std::string> out = lines(shader.out);
    ASSERT_EQ(out.size(), 2u);
    const float d = 0.1f;
    // Attenuation, emission and scattering come as three colours, then the phase. The first number
    // is 0.3 * 0.1 * 3 = 0.09. The factor 0.5 for emission and 3 for scattering are the scene's
    // AmbientMult and DiffuseMult. Keep the parentheses: float products can differ in the last bit
    // when grouped otherwise, and the comparison below is exact.
    const float expected[10] = {(0.3f * d) * 3.0f, (0.7f * d) * 3.0f, (0.9f * d) * 3.0f,
                                (0.2f * d) * 0.5f, (0.4f * d) * 0.5f, (0.6f * d) * 0.5f,
                                (0.9f * d) * 3.0f, (0.8f * d) * 3.0f, (0.7f * d) * 3.0f, 0.35f};
    const std::vector<float> got = numbers(out[0]);
    ASSERT_EQ(got.size(), 10u) << out[0];
    for (int i = 0; i < 10; ++i) EXPECT_EQ(got[std::size_t(i)], expected[i]) << "number " << i << ": " << out[0];
    EXPECT_EQ(out[0].find("e+"), std::string::npos);

    // --set takes one value: the scene may follow it.
    const Outcome shadow = vdbshade(dir, "probe --set smoke.Density=0.1 scene.json smoke 0,0,0 --shadow");
    // For a shadow ray the density stands alone: the scene's DensityBeautyMult of 3 has no effect,
    // and emission, scattering and phase are 0.
    EXPECT_EQ(shadow.out, "0.100000001 0.100000001 0.100000001 0 0 0 0 0 0 0\n");

    // The reader: one float per point; frame 2 doubles the cube's density.
    const Outcome reader = vdbshade(dir, "probe scene.json density --points points.txt --frame 2");
    ASSERT_EQ(reader.status, 0) << reader.err;
    // The second point lies halfway between voxel centres (0.05 / 0.1 = 0.5), but the voxels
    // around it all hold 1.2, so blending them changes nothing.
    EXPECT_EQ(reader.out, "1.20000005\n1.20000005\n");
    // Far outside the cube the reader gives the grid's background, which writeBoxGrid sets to 0.
    const Outcome outside = vdbshade(dir, "probe scene.json density 5,5,5");
    EXPECT_EQ(outside.out, "0\n");

    // A colour node: three numbers.
    const Outcome colour = vdbshade(dir, "probe scene.json heat 0,0,0");
    ASSERT_EQ(colour.status, 0) << colour.err;
    EXPECT_EQ(numbers(colour.out).size(), 3u) << colour.out;

    // The second line is one number short, and the message must name that line.
    writeText(dir / "bad_points.txt", "1 2 3\n1 2\n");
    const Outcome bad = vdbshade(dir, "probe scene.json density --points bad_points.txt");
    EXPECT_EQ(bad.status, 2);
    EXPECT_THAT(bad.err, HasSubstr("bad_points.txt:2: expected three numbers"));
}

// Runs the command inside the test process, not through the shell, because an allocation failure
// arranged here can't reach a child process.
TEST_F(CommandTest, FatalNodeMessageMeansExitOne)
{
    // The reader can't get its local data: it logs a fatal message.
    const std::string scene = (dir / "scene.json").string(), image = (dir / "x.png").string();
    const std::string plugin = pluginPath();
    std::vector<std::string> args = {"vdbshade", "--plugin", plugin, "render", scene, "-o", image, "-q"};
    // The pointers lead into the strings of args, so args must not grow or change while argv is in
    // use.
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    // The failure flag belongs to the whole process: it is cleared first so that an earlier test
    // can't cause the status, and again at the end so that this failure doesn't reach later tests.
    host::resetRenderFailed();
    host::MemoryAccount::failNextAllocations(1);
    EXPECT_EQ(app::run(int(argv.size()), argv.data()), 1);
    // A failed frame must leave no image that could be taken for a finished one.
    EXPECT_FALSE(std::filesystem::exists(image));
    host::resetRenderFailed();
}

TEST(RealFiles, GasSequenceRendersAndProbesThroughAUserScene)
{
    VDBSHADE_REAL_FILE_OR_SKIP(file, "blender3_mantaflow_gas.0002.vdb");
    TempDir dir;
    // As a user would write it from the scene format's documentation.
    writeText(dir / "gas.json", R"({
      "options": {"width": 32, "height": 24, "frames": [1, 2]},
      "camera": {"position": [54, 90, 80], "look_at": [54, 90, 16], "fov": 30},
      "lights": [{"direction": [-1, -1, -1], "intensity": 3}],
      "shader": "gas",
      "nodes": [
        {"name": "density", "type": "VDBGridReaderScalar_ai",
         "params": {"FilePath": ")" + file.parent_path().string() + R"(",
                    "FileName": "blender3_mantaflow_gas.$F4", "GridName": "density"}},
        {"name": "flags", "type": "VDBGridReaderInt_ai",
         "params": {"FilePath": ")" + file.parent_path().string() + R"(",
                    "FileName": "blender3_mantaflow_gas.$F4", "GridName": "flags"}},
        {"name": "gas", "type": "VDBVolumeShaderSimple_ai",
         "params": {"Density": {"link": "density"}, "DiffuseColor": [1, 1, 1], "DensityBeautyMult": 4}}
      ]})");
    // No --frames is given: the two frames come from the scene's options, which is why the output
    // name needs a frame token.
    const Outcome render = vdbshade(dir, "render gas.json -o 'gas.$F4.exr' --float");
    ASSERT_EQ(render.status, 0) << render.err;
    EXPECT_THAT(render.err, HasSubstr("2 frames of 32x24"));
    float alphaMax = 0;
    for (const Imf::Rgba& p : readSmallExr(dir / "gas.0002.exr")) alphaMax = std::max(alphaMax, float(p.a));
    EXPECT_GT(alphaMax, 0.2f) << "the gas is in view";

    // Inside the data (world 46.4..62.4, 80.8..98.4, 5.6..28): some density;
    // the flags grid: an integer.
    const Outcome density = vdbshade(dir, "probe gas.json density 54,90,10 --frame 2");
    ASSERT_EQ(density.status, 0) << density.err;
    EXPECT_EQ(numbers(density.out).size(), 1u);
    const Outcome flags = vdbshade(dir, "probe gas.json flags 10,10,10 --frame 2");
    ASSERT_EQ(flags.status, 0) << flags.err;
    EXPECT_EQ(flags.out.find('.'), std::string::npos) << flags.out;
    // atoi gives 0 for text that is no number, so asking for at least 1 also rules out empty
    // output.
    EXPECT_GE(std::atoi(flags.out.c_str()), 1) << flags.out;
}

} // namespace
} // namespace vdbshade::test
