// The built vdbshade command, run as a user runs it: exit statuses, images
// on disk, frame sequences, probe output, and real files from other tools.
#include "app_test_support.h"
#include "command_runner.h"

#include "commands.h"
#include "image_io.h"
#include "memory_estimate.h"
#include "tone_curve.h"

#include <OpenEXR/ImfChannelList.h>
#include <OpenEXR/ImfRgbaFile.h>
#include <png.h>

#include <gmock/gmock.h>
#include <nlohmann/json.hpp>

#include <sys/stat.h>
#include <sys/wait.h>

#include <array>
#include <chrono>
#include <cmath>
#include <cstring>
#include <functional>
#include <set>
#include <fstream>
#include <functional>
#include <sstream>

namespace vdbshade::test {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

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

/// kCubeScene with more render options after its seed (", \"samples\": 4").
std::string cubeSceneWith(const std::string& options)
{
    const std::string scene = kCubeScene, seed = "\"seed\": 3";
    return std::string(scene).replace(scene.find(seed), seed.size(), seed + options);
}

class CommandTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        std::filesystem::create_directories(dir / "grids");
        for (int frame : {1, 2}) {
            char name[32];
            std::snprintf(name, sizeof name, "cube.%04d.vdb", frame);
            writeBoxGrid(dir / "grids" / name, "density", 0.6f * frame,
                         openvdb::CoordBBox({-5, -5, -5}, {4, 4, 4}), 0.1);
        }
        writeText(dir / "scene.json", kCubeScene);
    }

    TempDir dir;
};

TEST_F(CommandTest, BadCommandLinesAndScenesExitWithTwo)
{
    writeText(dir / "bad.json", "{\"nodes\": [\n  {\"name\": \"a\", \"type\": \"VDBVolumeShaderSimple_ai\",\n"
                                "   \"params\": {\"Density\": \"thick\"}}]}");
    // As many frames as one render takes.
    writeText(dir / "long.json", cubeSceneWith(", \"frames\": [1, 1000000]"));
    const struct
    {
        const char* args;
        const char* expected;
    } cases[] = {
        {"render bad.json -o x.png", "bad.json:3:15: node 'a', parameter 'Density': expected a number"},
        {"render missing.json -o x.png", "missing.json: cannot read the scene file"},
        {"render . -o x.png", ".: cannot read the scene file"},
        {"render scene.json -o x.tif", "-o x.tif: the file name must end in .png or .exr"},
        {"render scene.json -o x.png --frames 3-1", "expected N, A-B with A <= B"},
        {"render scene.json -o x.png --frames 1-2", "several frames need a frame token"},
        // The most frames one render takes, and one more.
        {"render scene.json -o x.png --frames 0-999999", "-o x.png: several frames need a frame token"},
        {"render long.json -o x.png", "-o x.png: several frames need a frame token"},
        {"render scene.json -o x.png --frames 0-1000000", "frames '0-1000000': expected N, A-B with A <= B"},
        {"render scene.json -o x.png --set smoke.Density", "expected NODE.PARAM=VALUE"},
        {"render scene.json -o x.png --threads -1", "--threads -1: expected 0 (every core) to 1024"},
        {"render scene.json --frame 1 --frames 1-2", "excludes"},
        {"render scene.json -o x.png --step 0.001", "--step: expected 0.01 to 1000 voxels of the density grid"},
        {"submit scene.json --shadow-step 1e6 --dry-run", "--shadow-step: expected 0.01 to 1000 voxels"},
        {"--plugin /nonexistent.so render scene.json", "cannot load plug-in '/nonexistent.so'"},
        {"probe scene.json smoke 1,2", "point '1,2': expected x,y,z"},
        {"probe scene.json nobody 1,2,3", "the scene has no node named 'nobody' (its nodes: density, heat, smoke)"},
        {"probe scene.json smoke", "no points"},
        {"frobnicate", "not expected: frobnicate"},
        // Alone, the command says what it can do.
        {"", "Subcommands:\n  nodes "},
        {"probe grids/cube.0001.vdb smoke 0,0,0", "a .vdb grid file, not a scene file; 'vdbshade scene"},
    };
    for (const auto& c : cases) {
        const Outcome run = vdbshade(dir, c.args);
        EXPECT_EQ(run.status, 2) << c.args << "\n" << run.err;
        EXPECT_THAT(run.err, HasSubstr(c.expected)) << c.args;
    }
}

// What the command says of itself: its version, and the node types with
// their defaults as they were written and the shader's output as it is.
TEST_F(CommandTest, VersionAndNodeList)
{
    const Outcome version = vdbshade(dir, "--version");
    EXPECT_EQ(version.status, 0);
    EXPECT_THAT(version.out, HasSubstr("vdbshade 0.1.0 (renderer interface 4.1.3.0, OpenVDB "));
    const Outcome nodes = vdbshade(dir, "nodes");
    EXPECT_EQ(nodes.status, 0);
    EXPECT_THAT(nodes.out, HasSubstr("VDBVolumeShaderSimple_ai -> closures (declared rgb; writes no value)\n"));
    EXPECT_THAT(nodes.out, HasSubstr("  physicalIntensity      float   0.1\n"));
    EXPECT_THAT(nodes.out, HasSubstr("  ScatteringPhase        float   0\n"));
}

/// Exit statuses of renders whose images are all written: 0 without a node
/// warning, 3 with one (0 again when warnings are allowed), with the
/// plug-in's warning first, vdbshade's note on what is on disk after it, and
/// the summary naming frames and nodes last.
TEST_F(CommandTest, NodeWarningsMeanExitThreeWithNotesAndASummary)
{
    {
        openvdb::Vec3SGrid::Ptr vel = openvdb::Vec3SGrid::create();
        vel->setName("density");
        openvdb::FloatGrid::Ptr esc = openvdb::FloatGrid::create();
        esc->setName("\x1b[2J");
        openvdb::io::File((dir / "grids" / "other.vdb").string()).write({vel, esc});
    }
    const std::string seed = "\"seed\": 3";
    writeText(dir / "allowing.json", std::string(kCubeScene).replace(std::string(kCubeScene).find(seed), seed.size(),
                                                                     seed + ", \"allow_warnings\": true"));
    const struct
    {
        const char* args;
        int status;
        const char* image;
        std::vector<const char*> expected; ///< in this order in stderr
    } cases[] = {
        {"render scene.json -o x.png", 0, "x.png", {"vdbshade: frame 1: x.png, ", " 0 warnings\n", "1 frame of 32x24"}},
        {"render scene.json -o x.png --set density.GridName=dens", 3, "x.png",
         {"warning: KeyError: ", "has no grid named \"dens\"\n",
          "note: node 'density' (VDBGridReaderScalar_ai): no grid 'dens' in ", "cube.0001.vdb; it holds 'density' (float)",
          "vdbshade: frame 1: x.png, ", " 1 warning\n",
          "vdbshade render: images written with warnings: node 'density' at frame 1\n"}},
        {"render scene.json -o x.png --set density.GridName=dens --allow-warnings", 0, "x.png",
         {"note: node 'density'", "images written with warnings (allowed): node 'density' at frame 1"}},
        {"render allowing.json -o x.png --set density.GridName=dens", 0, "x.png",
         {"images written with warnings (allowed): node 'density' at frame 1"}},
        {"render scene.json -o x.png --set density.GridName=dens -q", 3, "x.png",
         {"images written with warnings: node 'density' at frame 1"}},
        // Frame 3 is missing from the sequence: the nearest names, once per frame.
        {"render scene.json -o 'x.$F4.png' --frames 1-3", 3, "x.0003.png",
         {"vdbshade: frame 2: x.0002.png, ", " 0 warnings\n", "warning: IoError: could not open file ",
          "note: node 'density' (VDBGridReaderScalar_ai): no file ", "cube.0003.vdb; nearest names in ",
          "grids: cube.0002.vdb, cube.0001.vdb", "vdbshade: frame 3: x.0003.png, ", " 1 warning\n",
          "images written with warnings: node 'density' at frame 3\n"}},
        // The commonest slips, reported when the scene is read and again
        // after the load warning.
        // They count as the set-up's warnings.
        {"render scene.json -o x.png --set density.FileName=cube.0001.vdb", 3, "x.png",
         {"warning: --set density.FileName=cube.0001.vdb: node 'density', FileName 'cube.0001.vdb': "
          "the reader appends .vdb itself",
          "warning: IoError: ", "note: node 'density' (VDBGridReaderScalar_ai): no file ",
          "cube.0001.vdb.vdb; FileName ends in .vdb and the reader appends .vdb again (", "cube.0001.vdb exists)",
          "2 warnings\n", "images written with warnings: node 'density' at frame 1; the set-up of frame 1\n"}},
        {"render scene.json -o x.png --set \"density.FileName=$PWD/grids/cube.0001\"", 3, "x.png",
         {"FileName '/", "an absolute path, but the reader puts it after FilePath (scene.json:", "warning: IoError: ",
          "it holds a second absolute path", "cube.0001.vdb exists)"}},
        {"render scene.json -o x.png --set density.FileName=other", 3, "x.png",
         {"warning: [VDB][IO]: Specified grid has non-float datatype!",
          "note: node 'density' (VDBGridReaderScalar_ai): grid 'density' of", "other.vdb holds vec3s values; "
          "VDBGridReaderScalar_ai reads float grids (VDBGridReaderVec3_ai reads vec3s); the file holds ",
          "'density' (vec3s)"}},
        // A grid name from the file that would clear the screen comes out escaped.
        {"render scene.json -o x.png --set density.FileName=other --set density.GridName=missing", 3, "x.png",
         {"no grid 'missing' in ", "other.vdb; it holds ", "'\\x1b[2J' (float)"}},
        {"render scene.json -o x.png --set \"density.GridName=$(printf '\\033[2J')\"", 3, "x.png",
         {"warning: KeyError: ", "has no grid named \"\\x1b[2J\"\n", "no grid '\\x1b[2J' in "}},
    };
    for (const auto& c : cases) {
        const Outcome run = vdbshade(dir, c.args);
        EXPECT_EQ(run.status, c.status) << c.args << "\n" << run.err;
        std::size_t at = 0;
        for (const char* text : c.expected) {
            const std::size_t found = run.err.find(text, at);
            EXPECT_NE(found, std::string::npos) << c.args << ": no '" << text << "' after offset " << at << " in\n"
                                                << run.err;
            if (found != std::string::npos) at = found + std::strlen(text);
        }
        EXPECT_EQ(run.err.find('\x1b'), std::string::npos) << c.args << ": a raw escape character";
        EXPECT_TRUE(std::filesystem::exists(dir / c.image)) << c.args;
        std::filesystem::remove(dir / c.image);
    }
}

TEST_F(CommandTest, FrameTooLargeForTheMemoryIsRefusedBeforeRendering)
{
    const uint64_t needed = app::imageBufferBytes(65536, 65536, app::ImageFormat::Png, false, 0);
    const uint64_t available = app::availableMemory();
    if (available == 0 || available >= needed) GTEST_SKIP() << "this machine could hold a 65536x65536 frame";
    const std::string size = "\"width\": 32, \"height\": 24";
    writeText(dir / "huge.json", std::string(kCubeScene).replace(std::string(kCubeScene).find(size), size.size(),
                                                                 "\"width\": 65536, \"height\": 65536"));
    const Outcome run = vdbshade(dir, "render huge.json -o x.png");
    EXPECT_EQ(run.status, 2) << run.err;
    EXPECT_THAT(run.err, HasSubstr("a frame of 65536x65536 needs about 80.0 GiB for its image buffers; "
                                   "this machine has "));
    EXPECT_THAT(run.err, HasSubstr(" available\n"));
    EXPECT_FALSE(std::filesystem::exists(dir / "x.png"));
}

/// A file of a few hundred bytes: one active tile of 4096^3 voxels of
/// density 1, which the starter scene frames whole.
void writeTileFile(const std::filesystem::path& file)
{
    openvdb::initialize();
    openvdb::FloatGrid::Ptr grid = openvdb::FloatGrid::create(0.0f);
    grid->fill(openvdb::CoordBBox(openvdb::Coord(0), openvdb::Coord(4095)), 1.0f, /*active=*/true);
    grid->setName("density");
    grid->setGridClass(openvdb::GRID_FOG_VOLUME);
    openvdb::io::File(file.string()).write({grid});
}

TEST_F(CommandTest, FrameThatWouldTakeHoursIsRefusedWithItsTimeUnlessNoLimits)
{
    writeTileFile(dir / "tile.vdb");
    // Densities that make the tile opaque: every ray stops at its first
    // step, which the estimate (no early stop) does not count on.
    const std::string opaque = " --set volume.DensityBeautyMult=1e4 --set volume.DensityLightMult=1e4";
    const struct
    {
        std::string args;
        int status;
        const char* expected;
        const char* alsoExpected; ///< after the first
    } cases[] = {
        // Hours at the starter's settings here; days with 16 samples a
        // pixel, far beyond an hour on a machine many times faster.
        {"render tile.vdb -o x.png --samples 16", 2, "vdbshade render: frame 1 would take about ",
         " shader samples at "},
        {"render tile.vdb -o x.png --samples 16", 2, " per second measured on ",
         "), more than the limit of an hour per frame: lower --res or --samples, make the steps larger"},
        {"render tile.vdb -o x.png --samples 16" + opaque, 2, "frame 1 would take about ", "or pass --no-limits"},
        // --no-limits lifts the time rule, not the caps.
        {"render tile.vdb -o x.png --no-limits --max-samples 1e9", 2, "node evaluations per frame", "--max-samples"},
        {"render tile.vdb -o x.png --no-limits" + opaque, 0, "1 frame of 320x240", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args);
        const Outcome run = vdbshade(dir, c.args);
        EXPECT_EQ(run.status, c.status) << run.err;
        const std::size_t at = run.err.find(c.expected);
        ASSERT_NE(at, std::string::npos) << run.err;
        EXPECT_THAT(run.err.substr(at), HasSubstr(c.alsoExpected));
        EXPECT_EQ(std::filesystem::exists(dir / "x.png"), c.status == 0);
        std::filesystem::remove(dir / "x.png");
    }
}

/// Reads a 32x24 EXR's pixels, as half.
std::vector<Imf::Rgba> readSmallExr(const std::filesystem::path& file)
{
    Imf::RgbaInputFile exr(file.string().c_str());
    std::vector<Imf::Rgba> px(32 * 24);
    exr.setFrameBuffer(px.data(), 1, 32);
    exr.readPixels(0, 23);
    return px;
}

TEST_F(CommandTest, RendersTheSameFileTwiceAndWithAnyThreadCount)
{
    const Outcome first = vdbshade(dir, "render scene.json -o a.png --threads 1");
    ASSERT_EQ(first.status, 0) << first.err;
    EXPECT_THAT(first.err, HasSubstr("1 frame of 32x24")) << "the summary line";
    ASSERT_EQ(vdbshade(dir, "render scene.json -o b.png --threads 2 --quiet").status, 0);
    ASSERT_EQ(vdbshade(dir, "render scene.json -o c.png --quiet").status, 0);
    const std::string a = readFile(dir / "a.png");
    EXPECT_FALSE(a.empty());
    EXPECT_EQ(a, readFile(dir / "b.png"));
    EXPECT_EQ(a, readFile(dir / "c.png"));
    EXPECT_EQ(readFile(dir / "stderr.txt"), "") << "--quiet prints nothing";

}

// The march from the command line: each render says in its first line what
// it took, and submit hands the same flags to its tasks.
TEST_F(CommandTest, MarchFlagsChooseTheStepsAndTheShadowsAndSaySo)
{
    writeText(dir / "four.json", cubeSceneWith(", \"samples\": 4"));
    const struct
    {
        const char* flags;
        const char* said;
        const char* summary;
    } cases[] = {
        {"", "camera step 0.1 (1 voxel), shadow step 0.4 (4 voxels), shadow cache: ", "4 samples per pixel"},
        {"--preview", "camera step 0.2 (2 voxels), shadow step 0.8 (8 voxels), shadow cache: ", "1 sample per pixel"},
        {"--preview --samples 2 --step 1", "camera step 0.1 (1 voxel), shadow step 0.8 (8 voxels), shadow cache: ",
         "2 samples per pixel"},
        {"--step 0.5", "camera step 0.05 (0.5 voxels), shadow step 0.2 (2 voxels), shadow cache: ",
         "4 samples per pixel"},
        {"--shadow-step 3 --exact-shadows",
         "camera step 0.1 (1 voxel), shadow step 0.3 (3 voxels), exact shadows, fast scattering: lattice 11 x 11 x 11 "
         "every 0.1 units, 32 directions (16 from order 2), ",
         "4 samples per pixel"},
        {"--shadow-step 3 --exact-shadows --scattering single",
         "camera step 0.1 (1 voxel), shadow step 0.3 (3 voxels), exact shadows\n", "4 samples per pixel"},
        {"--scattering exact --bounces 2", "exact scattering: paths of up to 2 bounces, tracked against a majorant ",
         "4 samples per pixel"},
    };
    for (const auto& c : cases) {
        const Outcome run = vdbshade(dir, std::string("render four.json -o m.png ") + c.flags);
        ASSERT_EQ(run.status, 0) << c.flags << "\n" << run.err;
        EXPECT_THAT(run.err, HasSubstr(std::string("vdbshade: frame 1: ") + c.said)) << c.flags;
        EXPECT_THAT(run.err, HasSubstr(c.summary)) << c.flags;
    }
    const Outcome quiet = vdbshade(dir, "render scene.json -o q.png --preview -q");
    EXPECT_EQ(quiet.status, 0);
    EXPECT_EQ(quiet.err, "");

    const Outcome submit =
        vdbshade(dir, "submit scene.json --frames 1-2 --dry-run --preview --shadow-step 6 --exact-shadows "
                      "--scattering exact --bounces 3");
    ASSERT_EQ(submit.status, 0) << submit.err;
    EXPECT_THAT(submit.out,
                HasSubstr("'--preview' '--shadow-step=6' '--exact-shadows' '--scattering=exact' '--bounces=3'"));
}

TEST_F(CommandTest, PngIsTheSrgbEncodingOfTheExr)
{
    ASSERT_EQ(vdbshade(dir, "render scene.json -o img.exr --float -q").status, 0);
    ASSERT_EQ(vdbshade(dir, "render scene.json -o img.png --background transparent -q").status, 0);
    ASSERT_EQ(vdbshade(dir, "render scene.json -o half.exr -q").status, 0);

    Imf::RgbaInputFile exr((dir / "img.exr").string().c_str());
    const Imath::Box2i window = exr.dataWindow();
    const int width = window.max.x - window.min.x + 1, height = window.max.y - window.min.y + 1;
    ASSERT_EQ(width, 32);
    ASSERT_EQ(height, 24);
    std::vector<Imf::Rgba> linear(std::size_t(width * height));
    exr.setFrameBuffer(linear.data(), 1, std::size_t(width));
    exr.readPixels(window.min.y, window.max.y);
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
        // The volume alone: nothing where no volume is.
        if (alpha > 0.3f) ++covered;
        if (alpha == 0.0f) ++background;
        // Read through half: off by its rounding, plus the 8-bit rounding.
        EXPECT_NEAR(png[i * 4 + 3], alpha * 255.0f, 0.5f + 255.0f / 2048) << "pixel " << i;
        // PNG colour is straight: the EXR's premultiplied colour over alpha
        // (of which half's rounding, over a thin edge's alpha, is coarse).
        if (alpha < 0.1f) continue;
        EXPECT_NEAR(png[i * 4 + 1], app::encodeSrgb8(app::toneCurve(float(linear[i].g) / alpha)), 1.0f) << "pixel " << i;
    }
    EXPECT_GT(covered, 0);
    EXPECT_GT(background, 0);
}

TEST_F(CommandTest, FrameSequenceSetsEveryReadersFrameAndNamesTheFiles)
{
    ASSERT_EQ(vdbshade(dir, "render scene.json --frames 1-2 -o 'seq/out.####.exr' --float -q").status, 0);
    ASSERT_EQ(vdbshade(dir, "render scene.json --frame 2 -o 'one.$F.exr' --float -q").status, 0);
    ASSERT_TRUE(std::filesystem::exists(dir / "seq/out.0001.exr"));
    ASSERT_TRUE(std::filesystem::exists(dir / "seq/out.0002.exr"));
    // Frame 2's cube is twice as dense, so more opaque.
    auto alphaSum = [](const std::filesystem::path& file) {
        double sum = 0;
        for (const Imf::Rgba& p : readSmallExr(file)) sum += p.a;
        return sum;
    };
    EXPECT_GT(alphaSum(dir / "seq/out.0002.exr"), alphaSum(dir / "seq/out.0001.exr") + 1.0);
    EXPECT_EQ(readFile(dir / "seq/out.0002.exr"), readFile(dir / "one.2.exr"));
}

/// The numbers of one output line, read back as floats.
std::vector<float> numbers(const std::string& line)
{
    std::vector<float> out;
    std::istringstream in(line);
    std::string word;
    while (in >> word) out.push_back(std::strtof(word.c_str(), nullptr));
    return out;
}

std::vector<std::string> lines(const std::string& text)
{
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

TEST_F(CommandTest, ProbePrintsEachOutputKindWithNineDigits)
{
    writeText(dir / "points.txt", "# x y z\n0 0 0\n\n  0.05\t0.05 0.05\n");
    // Density 0.1 and the colours below have no exact binary form: only
    // nine significant digits bring the floats back bit for bit.
    const std::string set = " --set smoke.Density=0.1 --set smoke.BeautyAbsorptionColor=0.3,0.7,0.9"
                             " --set smoke.DensityBeautyMult=3 --set smoke.ScatteringPhase=0.35"
                             " --set smoke.AmbientColor=0.2,0.4,0.6 --set smoke.DiffuseColor=0.9,0.8,0.7";
    const Outcome shader = vdbshade(dir, "probe scene.json smoke 0,0,0 -1e9,2,3" + set);
    ASSERT_EQ(shader.status, 0) << shader.err;
    const std::vector<std::string> out = lines(shader.out);
    ASSERT_EQ(out.size(), 2u);
    const float d = 0.1f;
    const float expected[10] = {(0.3f * d) * 3.0f, (0.7f * d) * 3.0f, (0.9f * d) * 3.0f,
                                (0.2f * d) * 0.5f, (0.4f * d) * 0.5f, (0.6f * d) * 0.5f,
                                (0.9f * d) * 3.0f, (0.8f * d) * 3.0f, (0.7f * d) * 3.0f, 0.35f};
    const std::vector<float> got = numbers(out[0]);
    ASSERT_EQ(got.size(), 10u) << out[0];
    for (int i = 0; i < 10; ++i) EXPECT_EQ(got[std::size_t(i)], expected[i]) << "number " << i << ": " << out[0];
    EXPECT_EQ(out[0].find("e+"), std::string::npos);

    // --set takes one value: the scene may follow it.
    const Outcome shadow = vdbshade(dir, "probe --set smoke.Density=0.1 scene.json smoke 0,0,0 --shadow");
    EXPECT_EQ(shadow.out, "0.100000001 0.100000001 0.100000001 0 0 0 0 0 0 0\n");

    // The reader: one float per point; frame 2 doubles the cube's density.
    const Outcome reader = vdbshade(dir, "probe scene.json density --points points.txt --frame 2");
    ASSERT_EQ(reader.status, 0) << reader.err;
    EXPECT_EQ(reader.out, "1.20000005\n1.20000005\n");
    const Outcome outside = vdbshade(dir, "probe scene.json density 5,5,5");
    EXPECT_EQ(outside.out, "0\n");

    // A colour node: three numbers.
    const Outcome colour = vdbshade(dir, "probe scene.json heat 0,0,0");
    ASSERT_EQ(colour.status, 0) << colour.err;
    EXPECT_EQ(numbers(colour.out).size(), 3u) << colour.out;

    writeText(dir / "bad_points.txt", "1 2 3\n1 2\n");
    const Outcome bad = vdbshade(dir, "probe scene.json density --points bad_points.txt");
    EXPECT_EQ(bad.status, 2);
    EXPECT_THAT(bad.err, HasSubstr("bad_points.txt:2: expected three numbers"));
}

TEST_F(CommandTest, ProbeAnswersEachPointAsItReadsItAndStopsAtABadLine)
{
    // The cube's density at frame 1 is 0.6 inside, 0 outside. The fourth
    // line holds an escape sequence, which the message shows escaped; the
    // line after it is never read.
    writeText(dir / "points.txt", "0 0 0\n# a comment\n5 5 5\n1 2 \x1b[31m\n0 0 0\n");
    const Outcome run = vdbshade(dir, "probe scene.json density 0,0,0 --points points.txt");
    EXPECT_EQ(run.status, 2) << run.err;
    EXPECT_EQ(run.out, "0.600000024\n0.600000024\n0\n");
    EXPECT_THAT(run.err, HasSubstr("vdbshade probe: points.txt:4: expected three numbers \"x y z\", "
                                   "got \"1 2 \\x1b[31m\"\n"));
    EXPECT_THAT(run.err, Not(HasSubstr("\x1b")));

    // A header names the columns from the first answer.
    const Outcome header = vdbshade(dir, "probe scene.json density --points points.txt --header");
    EXPECT_EQ(header.status, 2) << header.err;
    EXPECT_EQ(header.out, "# value\n0.600000024\n0\n");

    writeText(dir / "comments.txt", "# x y z\n\n");
    const Outcome none = vdbshade(dir, "probe scene.json density --points comments.txt");
    EXPECT_EQ(none.status, 2);
    EXPECT_EQ(none.out, "");
    EXPECT_THAT(none.err, HasSubstr("comments.txt: no points in the file"));
}

TEST_F(CommandTest, FatalNodeMessageMeansExitOne)
{
    // The reader can't get its local data: it logs a fatal message.
    const std::string scene = (dir / "scene.json").string(), image = (dir / "x.png").string();
    const std::string plugin = pluginPath();
    std::vector<std::string> args = {"vdbshade", "--plugin", plugin, "render", scene, "-o", image, "-q"};
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    host::resetRenderFailed();
    host::MemoryAccount::failNextAllocations(1);
    EXPECT_EQ(app::run(int(argv.size()), argv.data()), 1);
    EXPECT_FALSE(std::filesystem::exists(image));
    host::resetRenderFailed();
}

/// The names in @a folder that begin with a dot: temporary files.
std::vector<std::string> hiddenFiles(const std::filesystem::path& folder)
{
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder))
        if (entry.path().filename().string()[0] == '.') names.push_back(entry.path().filename().string());
    return names;
}

TEST_F(CommandTest, UnwritableOutputFailsBeforeRendering)
{
    writeText(dir / "a_file", "");
    const struct
    {
        const char* output;
        const char* expected;
    } cases[] = {
        {"/proc/vdbshade.png", "-o /proc/vdbshade.png: cannot create a file in /proc"},
        {"a_file/x.png", "cannot create the folder a_file: Not a directory"},
    };
    for (const auto& c : cases) {
        const Outcome run = vdbshade(dir, std::string("render scene.json -o ") + c.output);
        EXPECT_EQ(run.status, 2) << c.output;
        EXPECT_THAT(run.err, HasSubstr(c.expected));
        EXPECT_THAT(run.err, Not(HasSubstr("frame of"))) << "nothing was rendered";
    }
    // A missing folder is made.
    ASSERT_EQ(vdbshade(dir, "render scene.json -o new/folder/x.png -q").status, 0);
    EXPECT_TRUE(std::filesystem::is_regular_file(dir / "new/folder/x.png"));
}

TEST_F(CommandTest, FailedWriteLeavesThePreviousImageAndNoTemporaryFile)
{
    // A frame large enough that a file size limit of 4 KiB stops its write
    // part way, as a full disk would.
    std::string big = kCubeScene;
    const std::string small = "\"width\": 32, \"height\": 24";
    big.replace(big.find(small), small.size(), "\"width\": 160, \"height\": 120");
    writeText(dir / "big.json", big);
    for (const char* image : {"big.png", "big.exr"}) {
        SCOPED_TRACE(image);
        ASSERT_EQ(vdbshade(dir, std::string("render big.json -q -o ") + image).status, 0);
        const std::string before = readFile(dir / image);
        ASSERT_GT(before.size(), 4096u);
        // SIGXFSZ ignored: the write fails with EFBIG instead of killing.
        const std::string limited = std::string("(trap '' XFSZ; ulimit -f 4; '" VDBSHADE_EXE "' render big.json -q "
                                                "--set smoke.DiffuseMult=9 -o ") + image + ")";
        const int raw = std::system(("cd '" + dir.path().string() + "' && " + limited + " 2>stderr.txt").c_str());
        EXPECT_EQ(WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, 1);
        const std::string err = readFile(dir / "stderr.txt");
        EXPECT_THAT(err, HasSubstr(std::string(image) + ": cannot write the file"));
        EXPECT_THAT(err, HasSubstr("File too large"));
        EXPECT_EQ(readFile(dir / image), before) << "the previous image is untouched";
        EXPECT_TRUE(hiddenFiles(dir.path()).empty()) << "no temporary file left: " << hiddenFiles(dir.path()).front();
    }
}

// A cache with a gap (frame 3 never written) and a damaged frame (4, cut
// short): the frames on disk render, the damaged one as its readers leave
// it, and the last line names both with the reason; never a blank image for
// a frame without a file, and never the whole range between two files.
TEST_F(CommandTest, SequenceWithAGapAndADamagedFrame)
{
    std::filesystem::create_directories(dir / "gap");
    for (int frame : {1, 2, 4, 5})
        writeBoxGrid(dir / "gap" / ("gap.000" + std::to_string(frame) + ".vdb"), "density", 0.5f,
                     openvdb::CoordBBox({-5, -5, -5}, {4, 4, 4}), 0.1);
    std::filesystem::resize_file(dir / "gap/gap.0004.vdb", std::filesystem::file_size(dir / "gap/gap.0004.vdb") - 100);

    const Outcome all = vdbshade(dir, "render gap/gap.0001.vdb --res 16x12 --samples 1 -q -o 'img/g.$F4.png'");
    EXPECT_EQ(all.status, 3) << all.err;
    for (int frame : {1, 2, 4, 5})
        EXPECT_TRUE(std::filesystem::is_regular_file(dir / ("img/g.000" + std::to_string(frame) + ".png"))) << frame;
    EXPECT_FALSE(std::filesystem::exists(dir / "img/g.0003.png"));
    const std::string last = all.err.substr(all.err.rfind('\n', all.err.size() - 2) + 1);
    EXPECT_THAT(last, HasSubstr("at frame 4"));
    EXPECT_THAT(last, HasSubstr("frame 3 not rendered: no file on disk"));

    // The damaged frame's image records its warning; mended, a rerun with
    // --skip-existing renders that frame alone again.
    ASSERT_TRUE(app::readImageRecord((dir / "img/g.0004.png").string()));
    EXPECT_EQ(app::readImageRecord((dir / "img/g.0004.png").string())->warnings, 1u);
    writeBoxGrid(dir / "gap/gap.0004.vdb", "density", 0.5f, openvdb::CoordBBox({-5, -5, -5}, {4, 4, 4}), 0.1);
    const Outcome rerun = vdbshade(dir, "render gap/gap.0001.vdb --res 16x12 --samples 1 -o 'img/g.$F4.png' "
                                        "--skip-existing");
    EXPECT_EQ(rerun.status, 3) << rerun.err; // frame 3 is still not there
    EXPECT_THAT(rerun.err, HasSubstr("frame 4: img/g.0004.png was written with 1 warning: rendered again"));
    for (const char* kept : {"frame 1: ", "frame 2: ", "frame 5: "})
        EXPECT_THAT(rerun.err, HasSubstr(std::string(kept) + "img/g.000" + kept[6] + ".png is there")) << kept;
    EXPECT_EQ(app::readImageRecord((dir / "img/g.0004.png").string())->warnings, 0u);
    const std::string rerunLast = rerun.err.substr(rerun.err.rfind('\n', rerun.err.size() - 2) + 1);
    EXPECT_THAT(rerunLast, HasSubstr("images written, but frame 3 not rendered: no file on disk"));

    const Outcome sound = vdbshade(dir, "render gap/gap.0001.vdb --frames 1-2 --res 16x12 --samples 1 -q -o 'a/g.$F4.png'");
    EXPECT_EQ(sound.status, 0) << sound.err;
    const Outcome none = vdbshade(dir, "render gap/gap.0001.vdb --frames 3 --res 16x12 -q -o 'b/g.png'");
    EXPECT_EQ(none.status, 2);
    EXPECT_THAT(none.err, HasSubstr("no file of frames 3 on disk (frames on disk: 1-2,4-5)"));
}

// What is no grid file, and which frames of a sequence are on disk, every
// command says in the same words.
TEST_F(CommandTest, CommandsAgreeOnWhatIsNoGridFileAndWhichFramesAreThere)
{
    const std::filesystem::path here = std::filesystem::canonical(dir.path());
    std::filesystem::create_directories(here / "folder.vdb");
    const std::string folder = "folder.vdb is a folder, not a regular file";
    const struct
    {
        const char* command;
        std::string message;
    } folders[] = {
        {"info folder.vdb", "vdbshade info: " + folder},
        {"render folder.vdb -q", "vdbshade: " + folder},
        {"submit folder.vdb --dry-run", "vdbshade submit: " + (here / folder).string()}, // submit's paths are absolute
    };
    for (const auto& c : folders) {
        const Outcome run = vdbshade(dir, c.command);
        EXPECT_EQ(run.status, 2) << c.command;
        EXPECT_THAT(run.err, HasSubstr(c.message)) << c.command;
    }

    // A reader's file that is a folder: that frame's failure, named, before
    // it starts, for render; listed among the frames to mend by submit.
    std::filesystem::create_directories(here / "grids/cube.0003.vdb");
    const std::string grid = (here / "grids/cube.0003.vdb").string() + " is a folder, not a regular file";
    const Outcome render = vdbshade(dir, "render scene.json --frame 3 -q -o x.png");
    EXPECT_EQ(render.status, 3) << render.err;
    EXPECT_THAT(render.err, HasSubstr("frame 3 failed: node 'density': the grid file " + grid));
    const Outcome submit = vdbshade(dir, "submit scene.json --frames 1-3 --dry-run");
    EXPECT_EQ(submit.status, 3) << submit.err;
    EXPECT_THAT(submit.err, HasSubstr("frame 3: " + grid));

    // Frames between a stepped sequence's files: nothing to render or queue.
    std::filesystem::create_directories(here / "step");
    for (const char* name : {"step/s.0010.vdb", "step/s.0020.vdb", "step/s.0040.vdb"})
        std::filesystem::copy_file(here / "grids/cube.0001.vdb", here / name);
    for (const char* command : {"render step/s.0010.vdb --frames 15 -q -o y.png", "submit step/s.0010.vdb --frames 15 --dry-run"}) {
        const Outcome run = vdbshade(dir, command);
        EXPECT_EQ(run.status, 2) << command;
        EXPECT_THAT(run.err, HasSubstr("no file of frames 15 on disk (frames on disk: 10,20,40)")) << command << ": " << run.err;
    }
    const Outcome info = vdbshade(dir, "info step/s.0020.vdb");
    EXPECT_THAT(info.out, HasSubstr("frames 10,20,40 on disk (3 files)"));
}

TEST_F(CommandTest, SkipExistingKeepsOnlyCleanImagesNewerThanTheirFiles)
{
    // An image without vdbshade's record (another program's, or an older
    // version's) is rendered again; one written cleanly is kept.
    writeText(dir / "seq.0001.png", "not an image of this render");
    const Outcome run = vdbshade(dir, "render scene.json --frames 1-2 -o 'seq.$F4.png' --skip-existing");
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_THAT(run.err, HasSubstr("frame 1: seq.0001.png holds no record of a clean render"));
    int w = 0, h = 0;
    EXPECT_EQ(readPng(dir / "seq.0001.png", w, h).size(), 32u * 24u * 4u);
    for (const char* image : {"seq.0001.png", "seq.0002.png"}) {
        const std::optional<app::ImageRecord> record = app::readImageRecord((dir / image).string());
        ASSERT_TRUE(record) << image;
        EXPECT_EQ(record->warnings, 0u) << image;
    }
    EXPECT_EQ(app::readImageRecord((dir / "seq.0002.png").string())->frame, 2);

    const Outcome again = vdbshade(dir, "render scene.json --frames 1-2 -o 'seq.$F4.png' --skip-existing");
    EXPECT_EQ(again.status, 0);
    EXPECT_THAT(again.err, HasSubstr("every image was there already (2 frames skipped)"));

    // A grid file written after its frame's image: that frame again, and
    // only that one. The scene file counts alike, for every frame.
    std::filesystem::last_write_time(dir / "grids/cube.0002.vdb", std::filesystem::file_time_type::clock::now() +
                                                                       std::chrono::seconds(2));
    const Outcome changed = vdbshade(dir, "render scene.json --frames 1-2 -o 'seq.$F4.png' --skip-existing");
    EXPECT_EQ(changed.status, 0) << changed.err;
    EXPECT_THAT(changed.err, HasSubstr("frame 1: seq.0001.png is there, written without a warning after its files: "
                                       "skipped"));
    EXPECT_THAT(changed.err, HasSubstr("frame 2: seq.0002.png is older than " + (dir / "grids/cube.0002.vdb").string() + ": rendered again"));

    // EXR images keep the record in their header.
    const Outcome exr = vdbshade(dir, "render scene.json --frame 1 -o 'e.$F4.exr' -q");
    ASSERT_EQ(exr.status, 0) << exr.err;
    const std::optional<app::ImageRecord> record = app::readImageRecord((dir / "e.0001.exr").string());
    ASSERT_TRUE(record);
    EXPECT_EQ(record->frame, 1);
    EXPECT_EQ(record->warnings, 0u);
}

/// The bytes of an EXR header: the magic number, version 2, then each
/// attribute (name, type, value) and the end of the header.
std::string exrHeaderBytes(const std::vector<std::array<std::string, 3>>& attributes)
{
    std::string bytes("\x76\x2f\x31\x01\x02\x00\x00\x00", 8);
    for (const auto& [name, type, value] : attributes) {
        bytes += name + '\0' + type + '\0';
        const uint32_t size = uint32_t(value.size());
        for (int i = 0; i < 4; ++i) bytes += char((size >> (8 * i)) & 0xff);
        bytes += value;
    }
    return bytes + '\0';
}

/// A box2i attribute's value, four little-endian ints.
std::string box2i(int32_t xMin, int32_t yMin, int32_t xMax, int32_t yMax)
{
    std::string value;
    for (const int32_t v : {xMin, yMin, xMax, yMax})
        for (int i = 0; i < 4; ++i) value += char((uint32_t(v) >> (8 * i)) & 0xff);
    return value;
}

// --skip-existing keeps an image only when its record says it was made from
// what the rerun would render (the scene as built, its options, the
// frame), and the image is whole; a forged record is found out without
// OpenEXR trusting its header.
TEST_F(CommandTest, SkipExistingRendersAgainWhatWasMadeOtherwiseOrIsNotWhole)
{
    const std::string render = "render scene.json --frame 1 --skip-existing -o ";
    ASSERT_EQ(vdbshade(dir, render + "kept.png").status, 0);
    ASSERT_EQ(vdbshade(dir, render + "real.exr").status, 0);
    const std::string digest = app::readImageRecord((dir / "real.exr").string())->digest;
    EXPECT_EQ(digest.size(), 32u);
    const auto cutTo = [&](const char* file, double fraction) {
        const auto size = std::filesystem::file_size(dir / file);
        std::filesystem::resize_file(dir / file, std::uintmax_t(double(size) * fraction));
    };
    // An EXR header holding @a window and a record of the real image's
    // digest, followed by @a padding zero bytes.
    const auto forgeExr = [&](const char* file, const std::string& window, std::size_t padding) {
        writeText(dir / file, exrHeaderBytes({{"vdbshade", "string", "frame 1, 0 warnings, vdbshade 0.1.0, scene " + digest},
                                              {"dataWindow", "box2i", window}}) +
                                  std::string(padding, '\0'));
    };
    const struct
    {
        const char* image;
        std::function<void()> make; ///< the image as the rerun finds it
        const char* options;        ///< of the rerun
        const char* said;           ///< of the image, by the rerun
    } cases[] = {
        {"kept.png", [] {}, "", "is there, written without a warning after its files: skipped"},
        {"preview.png", [&] { vdbshade(dir, render + "preview.png --preview --res 16x12"); }, "",
         "was rendered from another scene or other settings"},
        {"preview2.png", [&] { vdbshade(dir, render + "preview2.png --preview"); }, "--preview",
         "is there, written without a warning after its files: skipped"},
        {"set.exr", [&] { vdbshade(dir, render + "set.exr"); }, "--set smoke.DiffuseMult=1",
         "was rendered from another scene or other settings"},
        {"exposure.exr", [&] { vdbshade(dir, render + "exposure.exr --float"); }, "--float --exposure 1",
         "was rendered from another scene or other settings"},
        {"cut.png", [&] { vdbshade(dir, render + "cut.png"); cutTo("cut.png", 0.5); }, "", "is cut short"},
        {"tiny.png", [&] { vdbshade(dir, render + "tiny.png"); std::filesystem::resize_file(dir / "tiny.png", 100); },
         "", "holds no record of a clean render"},
        {"cut.exr", [&] { vdbshade(dir, render + "cut.exr"); cutTo("cut.exr", 1.0 / 3); }, "", "is damaged: "},
        {"flipped.png",
         [&] {
             vdbshade(dir, render + "flipped.png");
             std::string bytes = readFile(dir / "flipped.png");
             bytes[bytes.size() - 20] ^= 0x55;
             writeText(dir / "flipped.png", bytes);
         },
         "", "is damaged: the CRC of its IDAT chunk"},
        {"older.png",
         [&] { app::writeImage(app::Image{32, 24, std::vector<float>(32 * 24 * 4), {}}, (dir / "older.png").string(),
                               false, app::ImageRecord{1, 0, ""}); },
         "", "holds no record of what it was rendered from"},
        // Records forged to match: of an image of four billion pixels,
        // refused by its header before OpenEXR reads it; of a file longer
        // than any image of the frame's size, not read.
        {"forged.exr", [&] { forgeExr("forged.exr", box2i(0, 0, 65535, 65535), 64); }, "",
         "is not an image of 32x24"},
        {"huge.exr", [&] { forgeExr("huge.exr", box2i(0, 0, 31, 23), std::size_t(8) << 20); },
         "", "is larger than any image of 32x24"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.image);
        c.make();
        const auto start = std::chrono::steady_clock::now();
        const Outcome rerun = vdbshade(dir, render + c.image + " " + c.options);
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        EXPECT_EQ(rerun.status, 0) << rerun.err;
        EXPECT_THAT(rerun.err, HasSubstr(std::string("frame 1: ") + c.image + " " + c.said)) << rerun.err;
        EXPECT_LT(seconds, 10.0);
    }
    // Rendered again, an image is one to keep.
    EXPECT_THAT(vdbshade(dir, render + "forged.exr").err, HasSubstr("skipped"));
}

/// A folder of the submit tests whose name holds every character a shell
/// might act on, and a newline that would start a command of its own in any
/// line of the batch script that carried it raw.
const char* const kHostileFolder = "it's \"odd\" $(touch pwned) `touch pwned2` ; & $HOME\ntouch pwned4 #";

TEST_F(CommandTest, SubmitScriptRunsTheTaskFramesWhateverThePathsHold)
{
    const std::filesystem::path odd = dir / kHostileFolder;
    std::filesystem::create_directories(odd);
    std::filesystem::copy(dir / "grids", odd / "grids");
    writeText(odd / "scene.json", kCubeScene);
    // Paths quoted for the test's own shell line: the folder is the second
    // argument, through the environment.
    ::setenv("ODD", kHostileFolder, 1);
    const Outcome dry = vdbshade(dir, "submit \"$ODD/scene.json\" --frames 1-2 --chunk 1 "
                                      "-o \"$ODD/out/img.\\$F4.png\" --dry-run --partition 'p; touch pwned3'");
    ::unsetenv("ODD");
    ASSERT_EQ(dry.status, 0) << dry.err;
    EXPECT_THAT(dry.err, HasSubstr("'--array=0-1'"));
    EXPECT_THAT(dry.err, HasSubstr("'--partition=p; touch pwned3'"));
    writeText(dir / "task.sh", dry.out);
    // The newline is written out: the script's lines are its own.
    std::istringstream lines(dry.out);
    for (std::string line; std::getline(lines, line);)
        EXPECT_NE(line.rfind("touch pwned4", 0), 0u) << line;

    // Array task 1 of chunks of one frame: frame 2.
    const int raw = std::system(("cd '" + dir.path().string() +
                                 "' && SLURM_ARRAY_TASK_ID=1 SLURM_CPUS_PER_TASK=1 bash task.sh 2>task.err").c_str());
    EXPECT_EQ(WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, 0) << readFile(dir / "task.err");
    EXPECT_TRUE(std::filesystem::is_regular_file(odd / "out/img.0002.png"));
    EXPECT_FALSE(std::filesystem::exists(odd / "out/img.0001.png"));
    for (const char* trap : {"pwned", "pwned2", "pwned3", "pwned4"}) {
        EXPECT_FALSE(std::filesystem::exists(dir / trap)) << trap;
        EXPECT_FALSE(std::filesystem::exists(odd / trap)) << trap;
    }
}

TEST_F(CommandTest, SubmitChecksTheSceneAndFindsSbatch)
{
    // A stand-in sbatch: records its arguments and answers a job id, or
    // fails when the script path holds "fail".
    std::filesystem::create_directories(dir / "bin");
    writeText(dir / "bin/sbatch", "#!/bin/sh\nprintf '%s\\n' \"$@\" >\"$(dirname \"$0\")/args\"\n"
                                  "case \"$*\" in *fail*) echo 'sbatch: error: no partition' >&2; exit 1;; esac\n"
                                  "case \"$*\" in *nojob*) exit 0;; esac\n"
                                  "echo '4242;ci'\n");
    std::filesystem::permissions(dir / "bin/sbatch", std::filesystem::perms::owner_all);
    const std::string path = std::getenv("PATH") ? std::getenv("PATH") : "";
    ::setenv("PATH", ((dir / "bin").string() + ":" + path).c_str(), 1);
    const Outcome queued =
        vdbshade(dir, "submit scene.json --frames 1-2 --chunk 2 -o 'out/a.$F4.exr' --time 1:00 --no-limits");
    const std::string args = readFile(dir / "bin/args");
    const Outcome refused = vdbshade(dir, "submit scene.json --frames 1-2 -o 'fail/a.$F4.exr'");
    const Outcome noJob = vdbshade(dir, "submit scene.json --frames 1-2 -o 'nojob/a.$F4.exr'");
    ::setenv("PATH", "/nonexistent", 1);
    const Outcome noSbatch = vdbshade(dir, "submit scene.json --frames 1-2 -o 'out/a.$F4.exr'");
    ::setenv("PATH", path.c_str(), 1);

    ASSERT_EQ(queued.status, 0) << queued.err;
    EXPECT_EQ(queued.out, "4242\n");
    EXPECT_THAT(queued.err, HasSubstr("squeue -j 4242"));
    EXPECT_THAT(args, HasSubstr("--array=0-0\n"));
    EXPECT_THAT(args, HasSubstr("--time=1:00\n"));
    EXPECT_THAT(args, HasSubstr((dir / "out/logs/vdbshade-%A_%a.out").string()));
    const std::string scriptFile = args.substr(args.rfind('\n', args.size() - 2) + 1);
    const std::string script = readFile(scriptFile.substr(0, scriptFile.size() - 1));
    EXPECT_THAT(script, HasSubstr("--skip-existing"));
    EXPECT_THAT(script, HasSubstr(" '--no-limits' "));
    EXPECT_EQ(refused.status, 1);
    EXPECT_THAT(refused.err, HasSubstr("sbatch failed (exit status 1); nothing was queued"));
    EXPECT_EQ(noJob.status, 1) << noJob.err;
    EXPECT_THAT(noJob.err, HasSubstr("sbatch exited 0 but gave no job id"));
    EXPECT_EQ(noSbatch.status, 2);
    EXPECT_THAT(noSbatch.err, HasSubstr("sbatch not found on PATH"));

    const struct
    {
        const char* args;
        const char* expected;
    } cases[] = {
        {"submit scene.json --frames 1-2 --chunk 0 --dry-run", "--chunk must be 1 or more"},
        {"submit scene.json --frames 1-2 -o x.png --dry-run", "several frames need a frame token"},
        {"submit scene.json --frames 1-2 -o 'x.$F4.tif' --dry-run", "x.$F4.tif: the file name must end in .png or .exr"},
        {"submit scene.json --frames 2-1 --dry-run", "frames '2-1': expected N, A-B with A <= B"},
        {"submit grids/cube.0001.vdb --frames 1-x --dry-run", "frames '1-x': expected N, A-B with A <= B"},
        {"submit missing.vdb --frames 1-2 --dry-run", "missing.vdb: no such file"},
        {"submit bad.json --dry-run", "bad.json: cannot read the scene file"},
        {"submit scene.json --frames 1-2003 --chunk 2 --dry-run",
         "2003 frames in chunks of 2 make 1002 array tasks; a job array takes at most 1001 (Slurm's usual "
         "MaxArraySize): raise --chunk to 3 or more"},
    };
    for (const auto& c : cases) {
        const Outcome run = vdbshade(dir, c.args);
        EXPECT_EQ(run.status, 2) << c.args << "\n" << run.err;
        EXPECT_THAT(run.err, HasSubstr(c.expected)) << c.args;
    }
    // An image name too long for its temporary file is refused before any
    // task renders, by render as by submit.
    const std::string longName = std::string(240, 'a') + ".$F4.png";
    for (const char* command : {"submit scene.json --dry-run --frames 1-2 -o ", "render scene.json --frames 1-2 -o "}) {
        const Outcome run = vdbshade(dir, command + ("'" + longName + "'"));
        EXPECT_EQ(run.status, 2) << command << "\n" << run.err;
        EXPECT_THAT(run.err, HasSubstr("the file name has 249 bytes; at most 243 fit")) << command;
    }
}

/// A stand-in sbatch in @a dir/bin: records its arguments in @a dir/bin/args
/// and answers job 4242.
void writeStandInSbatch(const std::filesystem::path& dir)
{
    std::filesystem::create_directories(dir / "bin");
    writeText(dir / "bin/sbatch", "#!/bin/sh\nprintf '%s\\n' \"$@\" >\"$(dirname \"$0\")/args\"\necho 4242\n");
    std::filesystem::permissions(dir / "bin/sbatch", std::filesystem::perms::owner_all);
}

/// Runs array task @a task of the batch script @a script in @a dir;
/// answers its exit status.
int runArrayTask(const std::filesystem::path& dir, const std::string& script, int task)
{
    const int raw = std::system(("cd '" + dir.string() + "' && SLURM_ARRAY_TASK_ID=" + std::to_string(task) +
                                 " SLURM_CPUS_PER_TASK=1 bash '" + script + "' >task.out 2>task.err")
                                    .c_str());
    return WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
}

TEST_F(CommandTest, SubmitChecksEveryFrameAndARerunOfItsScriptRepairs)
{
    // Frames 1, 2, 4 and 5 on disk, frame 4 cut short.
    std::filesystem::create_directories(dir / "gap");
    const auto writeFrame = [&](int frame) {
        writeBoxGrid(dir / "gap" / ("gap.000" + std::to_string(frame) + ".vdb"), "density", 0.5f,
                     openvdb::CoordBBox({-5, -5, -5}, {4, 4, 4}), 0.1);
    };
    for (int frame : {1, 2, 4, 5}) writeFrame(frame);
    std::filesystem::resize_file(dir / "gap/gap.0004.vdb", std::filesystem::file_size(dir / "gap/gap.0004.vdb") - 100);

    writeStandInSbatch(dir.path());
    const std::string path = std::getenv("PATH") ? std::getenv("PATH") : "";
    ::setenv("PATH", ((dir / "bin").string() + ":" + path).c_str(), 1);
    const Outcome queued = vdbshade(dir, "submit gap/gap.0001.vdb --chunk 2 --res 16x12 -o 'out/g.$F4.png'");
    ::setenv("PATH", path.c_str(), 1);

    // Queued, every frame of the sequence, with the two that would fail
    // named: status 3.
    EXPECT_EQ(queued.status, 3) << queued.err;
    EXPECT_EQ(queued.out, "4242\n");
    EXPECT_THAT(queued.err, HasSubstr("the files of 2 frames are missing or damaged (frames 3-4)"));
    EXPECT_THAT(queued.err, HasSubstr("frame 3: " + (dir / "gap/gap.0003.vdb").string() + ": no such file"));
    EXPECT_THAT(queued.err, HasSubstr("frame 4: " + (dir / "gap/gap.0004.vdb").string() + ": "));
    const std::string args = readFile(dir / "bin/args");
    EXPECT_THAT(args, HasSubstr("--array=0-2\n"));
    const std::string scriptFile = args.substr(args.rfind('\n', args.size() - 2) + 1, std::string::npos);
    const std::string script = scriptFile.substr(0, scriptFile.size() - 1);
    EXPECT_THAT(readFile(script), HasSubstr("'1-2' '3-4' '5'"));
    // The tasks render the starter scene written once beside the script, so
    // that every task and every rerun frames alike.
    const std::string scene = script.substr(0, script.size() - 3) + ".json";
    EXPECT_TRUE(std::filesystem::is_regular_file(scene));
    EXPECT_THAT(readFile(script), HasSubstr("'render' '" + scene + "'"));

    // Queued again by hand without the job's options, the script says how.
    const int raw = std::system(("cd '" + dir.path().string() + "' && env -u SLURM_ARRAY_TASK_ID bash '" + script +
                                 "' 2>task.err")
                                    .c_str());
    EXPECT_EQ(WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, 2);
    const std::string rerun = "sbatch '--job-name=vdbshade-gap' '--array=0-2' '--output=";
    EXPECT_THAT(readFile(dir / "task.err"), HasSubstr("this batch script runs as a job array: " + rerun));
    EXPECT_THAT(queued.err, HasSubstr("rerun:          " + rerun));

    EXPECT_EQ(runArrayTask(dir.path(), script, 0), 0) << readFile(dir / "task.err");
    EXPECT_EQ(runArrayTask(dir.path(), script, 1), 3) << readFile(dir / "task.err");
    EXPECT_EQ(runArrayTask(dir.path(), script, 2), 0) << readFile(dir / "task.err");
    for (int frame = 1; frame <= 5; ++frame) {
        const std::optional<app::ImageRecord> record =
            app::readImageRecord((dir / ("out/g.000" + std::to_string(frame) + ".png")).string());
        ASSERT_TRUE(record) << frame;
        EXPECT_EQ(record->warnings > 0, frame == 3 || frame == 4) << frame;
    }

    // The cache mended, the same task again: its two frames render anew.
    writeFrame(3);
    writeFrame(4);
    EXPECT_EQ(runArrayTask(dir.path(), script, 1), 0) << readFile(dir / "task.err");
    EXPECT_THAT(readFile(dir / "task.err"), HasSubstr("frame 4: " + (dir / "out/g.0004.png").string() +
                                                      " was written with 1 warning: rendered again"));
    EXPECT_EQ(app::readImageRecord((dir / "out/g.0003.png").string())->warnings, 0u);
    EXPECT_EQ(app::readImageRecord((dir / "out/g.0004.png").string())->warnings, 0u);
    EXPECT_EQ(runArrayTask(dir.path(), script, 0), 0);
    EXPECT_THAT(readFile(dir / "task.err"), HasSubstr("every image was there already (2 frames skipped)"));

    // A scene file's frames are checked every one, not just the first and last.
    const Outcome scene03 = vdbshade(dir, "submit scene.json --frames 0-3 --dry-run");
    EXPECT_EQ(scene03.status, 3) << scene03.err;
    EXPECT_THAT(scene03.err, HasSubstr("frames 0,3)"));
    EXPECT_THAT(scene03.err, HasSubstr("frame 0: " + (dir / "grids/cube.0000.vdb").string() + ": no such file"));
    EXPECT_THAT(scene03.out, HasSubstr("'0' '1' '2' '3'"));

    // Two files far apart are a sequence of two frames, not of a million.
    std::filesystem::create_directories(dir / "far");
    for (const char* name : {"far/b.000001.vdb", "far/b.999999.vdb"})
        std::filesystem::copy_file(dir / "grids/cube.0001.vdb", dir / name);
    const Outcome far = vdbshade(dir, "submit far/b.000001.vdb --dry-run");
    EXPECT_EQ(far.status, 0) << far.err;
    EXPECT_THAT(far.out, HasSubstr("'1' '999999'"));
    EXPECT_THAT(far.err, HasSubstr("'--array=0-1'"));
}

// Two submits at the same moment write two scripts and two starter scenes,
// each task of each job rendering its own; a dry run writes nothing and its
// script says so. The job is named after the sequence.
TEST_F(CommandTest, SubmitNamesEachJobsFilesApartAndADryRunWritesNone)
{
    writeStandInSbatch(dir.path());
    const std::string submit = "'" VDBSHADE_EXE "' submit grids/cube.0001.vdb --res 16x12 -o 'out/c.$F4.png'";
    const std::string path = std::getenv("PATH") ? std::getenv("PATH") : "";
    const int raw = std::system(("cd '" + dir.path().string() + "' && PATH='" + (dir / "bin").string() + "':\"$PATH\" && (" +
                                 submit + " >a.out 2>a.err & " + submit + " --samples 2 >b.out 2>b.err & " + submit +
                                 " --samples 3 >c.out 2>c.err & wait)")
                                    .c_str());
    ASSERT_EQ(WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, 0);
    std::set<std::string> scripts, scenes;
    for (const char* job : {"a", "b", "c"}) {
        const std::string err = readFile(dir / (std::string(job) + ".err"));
        EXPECT_EQ(readFile(dir / (std::string(job) + ".out")), "4242\n") << err;
        const std::size_t at = err.find("batch script:   ");
        ASSERT_NE(at, std::string::npos) << err;
        const std::string script = err.substr(at + 16, err.find('\n', at) - at - 16);
        scripts.insert(script);
        EXPECT_THAT(std::filesystem::path(script).filename().string(), ::testing::StartsWith("vdbshade-cube-"));
        const std::string scene = script.substr(0, script.size() - 3) + ".json";
        scenes.insert(scene);
        EXPECT_THAT(readFile(scene), HasSubstr("\"width\": 16"));
        EXPECT_THAT(readFile(script), HasSubstr("'render' '" + scene + "'"));
        EXPECT_THAT(err, HasSubstr("'--job-name=vdbshade-cube'"));
    }
    EXPECT_EQ(scripts.size(), 3u);
    EXPECT_EQ(scenes.size(), 3u);
    std::size_t files = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(dir / "out/logs")) ++files;
    EXPECT_EQ(files, 6u) << "a script and a scene per job, nothing else";

    // A dry run names the files it would write, and writes none.
    const Outcome dry = vdbshade(dir, "submit grids/cube.0001.vdb --res 16x12 -o 'dry/c.$F4.png' --dry-run");
    EXPECT_EQ(dry.status, 0) << dry.err;
    EXPECT_FALSE(std::filesystem::exists(dir / "dry"));
    EXPECT_THAT(dry.out, HasSubstr("# A dry run's script: submit wrote nothing, neither it nor the starter scene"));
    EXPECT_THAT(dry.err, HasSubstr("(a dry run writes nothing)"));
    EXPECT_THAT(dry.err, HasSubstr("'--job-name=vdbshade-cube'"));
}

// Submit takes render's options and hands each on to its tasks: a task
// renders the image that the same render on the desk does.
TEST_F(CommandTest, SubmitHandsRenderOptionsToItsTasks)
{
    const std::string options = "--res 16x12 --samples 2 --exposure 1.5 --max-steps 5e5 --allow-warnings -q "
                                "--set smoke.DiffuseMult=2 --float";
    const Outcome dry = vdbshade(dir, "submit scene.json --frames 1-2 --dry-run -o 'farm/f.$F4.exr' " + options);
    ASSERT_EQ(dry.status, 0) << dry.err;
    EXPECT_THAT(dry.out, HasSubstr("'--set=smoke.DiffuseMult=2' '--float' '--res=16x12' '--samples=2' "
                                   "'--max-steps=500000' '--quiet' '--allow-warnings' '--exposure=1.5' \\\n"));
    writeText(dir / "task.sh", dry.out);
    EXPECT_EQ(runArrayTask(dir.path(), "task.sh", 1), 0) << readFile(dir / "task.err");
    EXPECT_EQ(readFile(dir / "task.err"), "") << "--quiet reached the task";
    ASSERT_EQ(vdbshade(dir, "render scene.json --frames 2 -o 'desk/f.$F4.exr' " + options).status, 0);
    const std::string desk = readFile(dir / "desk/f.0002.exr");
    EXPECT_FALSE(desk.empty());
    EXPECT_EQ(readFile(dir / "farm/f.0002.exr"), desk);
    EXPECT_FALSE(std::filesystem::exists(dir / "farm/f.0001.exr"));
}

// A value of the command line that can't be read is refused as the command
// line is read: before the input is read (a .vdb's starter scene says
// nothing first) and before a fault of the input.
TEST_F(CommandTest, CommandLineValuesAreRefusedBeforeTheInputIsRead)
{
    const struct
    {
        const char* args;
        const char* err;
    } cases[] = {
        {"render grids/cube.0001.vdb --frames 3-1",
         "vdbshade render: frames '3-1': expected N, A-B with A <= B, or a list of them (1-3,7)\n"},
        {"submit grids/cube.0001.vdb --frames 3-1 --dry-run",
         "vdbshade submit: frames '3-1': expected N, A-B with A <= B, or a list of them (1-3,7)\n"},
        {"render missing.json --res 0x1", "vdbshade render: --res 0x1: expected WIDTHxHEIGHT, each from 1 to 65536 "
                                          "(as 640x360)\n"},
        {"scene grids/cube.0001.vdb --up x", "vdbshade scene: --up x: expected y or z\n"},
        // Quoted with its control characters escaped, as every refusal is.
        {"scene grids/cube.0001.vdb --res \"$(printf '\\033')1x1\"",
         "vdbshade scene: --res \\x1b1x1: expected WIDTHxHEIGHT, each from 1 to 65536 (as 640x360)\n"},
        {"probe missing.json smoke 0,0,0 --set smoke", "vdbshade: --set smoke: expected NODE.PARAM=VALUE\n"},
        {"probe missing.json smoke 0,0,0 --frame 1-2", "vdbshade probe: --frame 1-2: expected one frame number\n"},
    };
    for (const auto& c : cases) {
        const Outcome run = vdbshade(dir, c.args);
        EXPECT_EQ(run.status, 2) << c.args;
        EXPECT_EQ(run.err, c.err) << c.args;
    }
    // --help still wins over the rest of the command line.
    const Outcome help = vdbshade(dir, "render --res 0x1 --help");
    EXPECT_EQ(help.status, 0) << help.err;
    EXPECT_THAT(help.out, HasSubstr("--res TEXT")) << help.err;
}

/// Without -o, render and submit of the same input aim at the same images.
TEST_F(CommandTest, RenderAndSubmitNameTheSameImages)
{
    const std::filesystem::path here = std::filesystem::canonical(dir.path());
    const struct
    {
        const char* input;
        const char* pattern; ///< in the batch script
        const char* image;   ///< render's, at frame 2
    } cases[] = {
        {"scene.json", "out/scene.$F4.png", "out/scene.0002.png"},
        {"grids/cube.0002.vdb", "out/cube.$F4.png", "out/cube.0002.png"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        const bool hadOut = std::filesystem::exists(dir / "out");
        const Outcome submit = vdbshade(dir, std::string("submit ") + c.input + " --frames 2 --dry-run");
        ASSERT_EQ(submit.status, 0) << submit.err;
        EXPECT_EQ(std::filesystem::exists(dir / "out"), hadOut) << "a dry run creates no folder";
        EXPECT_THAT(submit.out, HasSubstr("'-o' '" + (here / c.pattern).string() + "'"));
        const Outcome render = vdbshade(dir, std::string("render ") + c.input + " --frames 2 --res 16x12 --samples 1 -q");
        ASSERT_EQ(render.status, 0) << render.err;
        EXPECT_TRUE(std::filesystem::is_regular_file(dir / c.image));
    }
    // Without --frames, submit takes a sequence's frames as render does.
    const Outcome all = vdbshade(dir, "submit grids/cube.0001.vdb --dry-run");
    ASSERT_EQ(all.status, 0) << all.err;
    EXPECT_THAT(all.out, HasSubstr("frames 1-2 in 2 tasks"));
    // A numbered file alone on disk is its own frame, in the image's name too.
    std::filesystem::create_directories(dir / "lone");
    std::filesystem::copy_file(dir / "grids/cube.0002.vdb", dir / "lone/pyro_zup.0012.vdb");
    const Outcome lone = vdbshade(dir, "render lone/pyro_zup.0012.vdb --res 16x12 --samples 1 -q");
    ASSERT_EQ(lone.status, 0) << lone.err;
    EXPECT_TRUE(std::filesystem::is_regular_file(dir / "out/pyro_zup.0012.png"));
}

/// Writes a small grid file at each of @a names in @a folder of @a dir.
void writeFrames(const std::filesystem::path& folder, const std::vector<std::string>& names)
{
    std::filesystem::create_directories(folder);
    for (const std::string& name : names)
        writeBoxGrid(folder / name, "density", 0.5f, openvdb::CoordBBox({-2, -2, -2}, {1, 1, 1}), 0.1);
}

// Sequences numbered as tools number them: every command takes the same
// frames by the same token, and each image is named by its own frame.
TEST_F(CommandTest, SequencesAreFoundAsToolsNumberThem)
{
    std::vector<std::string> unpadded;
    for (int frame = 1; frame <= 11; ++frame) unpadded.push_back("smoke." + std::to_string(frame) + ".vdb");
    // A padding that changed on the way: frames 1-9 padded, 10 and 11 not.
    std::vector<std::string> mixed(unpadded.begin(), unpadded.end() - 2);
    for (std::string& name : mixed) name.insert(6, "000");
    mixed.insert(mixed.end(), unpadded.end() - 2, unpadded.end());
    const struct
    {
        const char* folder;
        std::vector<std::string> files;
        const char* input;    ///< a file, a pattern or the folder
        const char* sequence; ///< as info says it
        const char* frames;
        std::vector<std::string> images; ///< of a render with the default output
    } cases[] = {
        {"unpadded", unpadded, "smoke.10.vdb", "smoke.$F.vdb", "1-11", {"smoke.0001.png", "smoke.0011.png"}},
        {"negative", {"smoke.-002.vdb", "smoke.-001.vdb", "smoke.0000.vdb", "smoke.0001.vdb"}, "smoke.-002.vdb",
         "smoke.$F4.vdb", "-2-1", {"smoke.-002.png", "smoke.-001.png", "smoke.0000.png", "smoke.0001.png"}},
        {"outgrown", {"h.998.vdb", "h.999.vdb", "h.1000.vdb"}, "h.1000.vdb", "h.$F3.vdb", "998-1000", {"h.1000.png"}},
        {"nine", {"a.000000001.vdb", "a.000000002.vdb"}, "a.000000001.vdb", "a.$F9.vdb", "1-2", {"a.0002.png"}},
        {"mixed", mixed, "smoke.0001.vdb", "smoke.$F4.vdb", "1-11", {"smoke.0001.png", "smoke.0010.png", "smoke.0011.png"}},
        {"ten", {"t.0000000001.vdb", "t.0000000002.vdb", "t.0000000003.vdb"}, "t.0000000002.vdb", "t.0000000002.vdb",
         "1-3", {"t.0001.png", "t.0003.png"}},
        {"underscore", {"f_001.vdb", "f_002.vdb"}, "f_$F3.vdb", "f_$F3.vdb", "1-2", {"f.0001.png"}},
        {"glued", {"g7.vdb", "g8.vdb"}, "g#.vdb", "g$F.vdb", "7-8", {"g.0007.png", "g.0008.png"}},
        {"printf", {"p.0003.vdb", "p.0004.vdb", "p.3.vdb"}, "p.%04d.vdb", "p.$F4.vdb", "3-4", {"p.0004.png"}},
        {"folder", {"s.0001.vdb", "s.0002.vdb"}, ".", "s.$F4.vdb", "1-2", {"s.0001.png", "s.0002.png"}},
        {"hash", {"a#b.0001.vdb", "a#b.0002.vdb"}, "a#b.0002.vdb", "a#b.$F4.vdb", "1-2", {"a#b.0001.png", "a#b.0002.png"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.folder);
        const std::filesystem::path folder = dir / c.folder;
        writeFrames(folder, c.files);
        const Outcome info = vdbshade(folder, std::string("info '") + c.input + "'");
        EXPECT_EQ(info.status, 0) << info.err;
        EXPECT_THAT(info.out, HasSubstr(std::string("sequence     ") + c.sequence + ", frames " + c.frames + " on disk"));
        const Outcome submit = vdbshade(folder, std::string("submit '") + c.input + "' --dry-run");
        EXPECT_EQ(submit.status, 0) << submit.err;
        EXPECT_THAT(submit.out, HasSubstr(std::string("frames ") + c.frames + " in "));
        const Outcome scene = vdbshade(folder, std::string("scene '") + c.input + "'");
        EXPECT_EQ(scene.status, 0) << scene.err;
        EXPECT_THAT(scene.out, HasSubstr(std::string("\"FileName\": \"") +
                                         std::string(c.sequence).substr(0, std::strlen(c.sequence) - 4) + "\""));
        const Outcome render = vdbshade(folder, std::string("render '") + c.input + "' --res 8x6 --samples 1 -q");
        EXPECT_EQ(render.status, 0) << render.err;
        // Every frame holds the same box: each image covers what the first
        // does (within the noise of a sample per pixel), none blank for a
        // file its reader missed.
        const auto coverage = [&](const std::string& image) {
            int width = 0, height = 0;
            const std::vector<unsigned char> rgba = readPng(folder / "out" / image, width, height);
            int covered = 0; // pixels other than the top left corner's background
            for (std::size_t i = 4; i + 3 < rgba.size(); i += 4)
                covered += std::abs(int(rgba[i]) - int(rgba[0])) + std::abs(int(rgba[i + 1]) - int(rgba[1])) > 24;
            return covered;
        };
        const int first = coverage(c.images.front());
        EXPECT_GT(first, 8) << c.images.front();
        for (const std::string& image : c.images) {
            ASSERT_TRUE(std::filesystem::is_regular_file(folder / "out" / image)) << image;
            EXPECT_NEAR(coverage(image), first, 6) << image;
        }
    }
}

// A '\' in a folder's name is part of the name: the starter scene's readers
// get the folder byte for byte, whether the input is a file, a pattern or the
// folder, and "a/b" beside "a\b" is not read. A scene file's '\' is a
// separator, as the readers take it; a folder that is there only with its
// '\' is read all the same, with a warning.
TEST_F(CommandTest, BackslashInAFolderNameIsPartOfTheName)
{
    writeFrames(dir / "a\\b", {"smoke.0001.vdb", "smoke.0002.vdb"});
    // Where a '\' taken for a separator leads: a grid of another name, which
    // a reader sent there warns of (exit 3).
    std::filesystem::create_directories(dir / "a/b");
    for (const char* name : {"smoke.0001.vdb", "smoke.0002.vdb"})
        writeBoxGrid(dir / "a/b" / name, "other", 0.5f, openvdb::CoordBBox({-2, -2, -2}, {1, 1, 1}), 0.1);
    for (const char* input : {"a\\b/smoke.0001.vdb", "a\\b/smoke.$F4.vdb", "a\\b"}) {
        SCOPED_TRACE(input);
        std::filesystem::remove_all(dir / "out");
        const Outcome render = vdbshade(dir, std::string("render '") + input + "' --res 8x6 --samples 1 -q");
        EXPECT_EQ(render.status, 0) << render.err;
        EXPECT_TRUE(std::filesystem::is_regular_file(dir / "out/smoke.0002.png"));
        const Outcome scene = vdbshade(dir, std::string("scene '") + input + "' -o starter.json");
        EXPECT_EQ(scene.status, 0) << scene.err;
        const nlohmann::json params = nlohmann::json::parse(readFile(dir / "starter.json"))["nodes"][0]["params"];
        EXPECT_EQ(params["FilePath"], ".");
        EXPECT_EQ(params["FileName"], "a\\b/smoke.$F4");
        const Outcome fromScene = vdbshade(dir, "render starter.json --res 8x6 --samples 1 -q -o 'x.$F4.png'");
        EXPECT_EQ(fromScene.status, 0) << fromScene.err;
    }

    // Scenes written by hand: "c\d" is only there by that name, "e\f" is
    // the folder e/f.
    writeFrames(dir / "c\\d", {"smoke.0001.vdb"});
    writeFrames(dir / "e/f", {"smoke.0001.vdb"});
    const struct
    {
        const char* folder;
        int status; ///< 3: the warning that the folder was read by its very name
    } cases[] = {
        {"c\\\\d", 3},
        {"e\\\\f", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.folder);
        const std::string scene = R"({"options": {"width": 8, "height": 6, "samples": 1},
          "nodes": [{"name": "density", "type": "VDBGridReaderScalar_ai",
                     "params": {"FilePath": ")" + std::string(c.folder) + R"(", "FileName": "smoke.$F4", "GridName": "density"}},
                    {"name": "smoke", "type": "VDBVolumeShaderSimple_ai", "params": {"Density": {"link": "density"}}}]})";
        writeText(dir / "hand.json", scene);
        std::filesystem::remove(dir / "hand.png");
        const Outcome render = vdbshade(dir, "render hand.json -o hand.png");
        EXPECT_EQ(render.status, c.status) << render.err;
        EXPECT_TRUE(std::filesystem::is_regular_file(dir / "hand.png"));
        const char* const warning = "but a folder of that very name is there: read from it, with FilePath ";
        if (c.status == 3) EXPECT_THAT(render.err, HasSubstr(warning));
        else EXPECT_THAT(render.err, Not(HasSubstr(warning)));
        EXPECT_THAT(render.err, Not(HasSubstr("no such file")));
    }
}

// Sparse numbers, several sequences in a folder, and a pattern naming no
// file: what each command plans, and the refusals.
TEST_F(CommandTest, SequenceStretchesFoldersAndPatterns)
{
    writeFrames(dir / "sparse", {"s.0001.vdb", "s.0002.vdb", "s.999999.vdb"});
    const Outcome info = vdbshade(dir, "info sparse/s.0002.vdb");
    EXPECT_THAT(info.out, HasSubstr("frames 1-2 on disk (2 files)"));
    EXPECT_THAT(info.out, HasSubstr("frame 999999 of the same name, beyond a gap"));
    const Outcome submit = vdbshade(dir, "submit sparse/s.0001.vdb --dry-run");
    EXPECT_EQ(submit.status, 0) << submit.err;
    EXPECT_THAT(submit.out, HasSubstr("frames 1-2 in 2 tasks"));
    const Outcome far = vdbshade(dir, "render sparse/s.999999.vdb --res 8x6 --samples 1 -q");
    EXPECT_EQ(far.status, 0) << far.err;
    EXPECT_TRUE(std::filesystem::is_regular_file(dir / "out/s.999999.png"));

    writeFrames(dir / "two", {"a.1.vdb", "b.0001.vdb", "b.0002.vdb"});
    writeFrames(dir / "upper", {"u.0001.VDB", "u.0002.VDB"});
    const Outcome folderInfo = vdbshade(dir, "info two");
    EXPECT_EQ(folderInfo.status, 0) << folderInfo.err;
    EXPECT_THAT(folderInfo.out, HasSubstr("a.$F.vdb, frame 1 on disk"));
    EXPECT_THAT(folderInfo.out, HasSubstr("b.$F4.vdb, frames 1-2 on disk"));
    const struct
    {
        const char* command;
        const char* message;
    } refused[] = {
        {"render two -q", "two: a folder of 2 sequences: a.$F.vdb (frames 1), b.$F4.vdb (frames 1-2)"},
        {"submit two --dry-run", "two: a folder of 2 sequences"},
        {"render 'two/c.$F4.vdb' -q", "two/c.$F4.vdb: no file of that sequence on disk"},
        {"info 'two/b.##.vdb'", "two/b.##.vdb: no file of that sequence on disk"},
        // The readers open names ending in ".vdb", in lower case.
        {"render upper/u.0001.VDB -q", "rename it and the rest of its sequence to end in .vdb"},
    };
    for (const auto& r : refused) {
        const Outcome run = vdbshade(dir, r.command);
        EXPECT_EQ(run.status, 2) << r.command;
        EXPECT_THAT(run.err, HasSubstr(r.message)) << r.command;
    }
}

// A FIFO, a folder or a symlink to a folder where a frame's file should be
// is that frame's failure, named; the frames after it render.
TEST_F(CommandTest, OneBadEntryIsOneBadFrame)
{
    const struct
    {
        const char* kind;
        std::function<void(const std::filesystem::path&)> make;
        const char* what;
    } entries[] = {
        {"fifo", [](const std::filesystem::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0644), 0); }, "is a FIFO"},
        {"folder", [](const std::filesystem::path& p) { std::filesystem::create_directories(p); }, "is a folder"},
        {"link", [](const std::filesystem::path& p) {
             std::filesystem::create_directories(p.parent_path() / "elsewhere");
             std::filesystem::create_directory_symlink("elsewhere", p);
         }, "is a folder"},
    };
    for (const auto& e : entries) {
        SCOPED_TRACE(e.kind);
        const std::filesystem::path folder = dir / e.kind;
        writeFrames(folder, {"c.0001.vdb", "c.0002.vdb", "c.0004.vdb"});
        e.make(folder / "c.0003.vdb");
        const Outcome run = vdbshade(folder, "render c.0001.vdb --res 8x6 --samples 1 -q");
        EXPECT_EQ(run.status, 3) << run.err;
        EXPECT_THAT(run.err, HasSubstr("frame 3 failed: node 'density': the grid file "));
        EXPECT_THAT(run.err, HasSubstr("/c.0003.vdb " + std::string(e.what)));
        for (const char* image : {"c.0001.png", "c.0002.png", "c.0004.png"})
            EXPECT_TRUE(std::filesystem::is_regular_file(folder / "out" / image)) << image;
        EXPECT_FALSE(std::filesystem::exists(folder / "out/c.0003.png"));
    }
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
    EXPECT_GE(std::atoi(flags.out.c_str()), 1) << flags.out;
}

} // namespace
} // namespace vdbshade::test
