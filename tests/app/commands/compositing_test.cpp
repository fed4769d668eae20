// What a render hands a compositor: an EXR of the volume alone, premultiplied,
// with its passes as layers that add up to it, and a PNG with straight alpha
// over nothing when asked.
#include "app_test_support.h"
#include "command_runner.h"

#include "image_io.h"
#include "tone_curve.h"

#include <OpenEXR/ImfChannelList.h>
#include <OpenEXR/ImfFrameBuffer.h>
#include <OpenEXR/ImfHeader.h>
#include <OpenEXR/ImfInputFile.h>

#include <gmock/gmock.h>

#include <cmath>
#include <map>
#include <set>

namespace vdbshade::test {
namespace {

using ::testing::HasSubstr;

constexpr int kWidth = 32, kHeight = 24;

/// A cube of density in the middle of the picture, lit by two lights, glowing
/// through a blackbody, over an opaque background.
const char* const kScene = R"({
  "options": {"width": 32, "height": 24, "seed": 3, "samples": 2},
  "camera": {"position": [0.5, 0.6, 3], "look_at": [0, 0, 0], "fov": 40},
  "lights": [{"direction": [1, -1, -1], "intensity": 6}, {"direction": [-1, 0, -1], "color": [0.2, 0.4, 1]}],
  "background": [0.1, 0.2, 0.3],
  "nodes": [
    {"name": "density", "type": "VDBGridReaderScalar_ai",
     "params": {"FilePath": "grids", "FileName": "cube.$F4", "GridName": "density"}},
    {"name": "heat", "type": "VDBBlackbody_ai", "params": {"temperature": 1800}},
    {"name": "smoke", "type": "VDBVolumeShaderSimple_ai",
     "params": {"Density": {"link": "density"}, "DiffuseColor": [0.9, 0.9, 0.9], "DiffuseMult": 3,
                "DensityBeautyMult": 3, "BeautyAbsorptionColor": [1, 0.8, 0.6],
                "AmbientColor": {"link": "heat"}, "AmbientMult": 0.5}}
  ]
})";

class CompositingTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        std::filesystem::create_directories(dir / "grids");
        writeBoxGrid(dir / "grids/cube.0001.vdb", "density", 0.6f, openvdb::CoordBBox({-5, -5, -5}, {4, 4, 4}), 0.1);
        writeText(dir / "scene.json", kScene);
    }

    TempDir dir;
};

/// Every channel of an EXR, as floats, by name; the type of each in @a types.
std::map<std::string, std::vector<float>> readExrChannels(const std::filesystem::path& file,
                                                          std::map<std::string, Imf::PixelType>& types)
{
    Imf::InputFile exr(file.string().c_str());
    const Imath::Box2i window = exr.header().dataWindow();
    EXPECT_EQ(window.max.x + 1, kWidth);
    EXPECT_EQ(window.max.y + 1, kHeight);
    std::map<std::string, std::vector<float>> channels;
    Imf::FrameBuffer buffer;
    for (auto c = exr.header().channels().begin(); c != exr.header().channels().end(); ++c) {
        types[c.name()] = c.channel().type;
        std::vector<float>& plane = channels[c.name()];
        plane.resize(std::size_t(kWidth * kHeight));
        buffer.insert(c.name(), Imf::Slice(Imf::FLOAT, reinterpret_cast<char*>(plane.data()), sizeof(float),
                                           sizeof(float) * kWidth));
    }
    exr.setFrameBuffer(buffer);
    exr.readPixels(0, kHeight - 1);
    return channels;
}

std::size_t centre()
{
    return std::size_t(kHeight / 2 * kWidth + kWidth / 2);
}

// The EXR holds the volume alone: alpha 0 and no colour where no volume is,
// and its passes (the emission, each light's scattering) add up to its
// colour, exposure or not; alpha is 1 minus the transmittance's mean.
TEST_F(CompositingTest, ExrIsTheVolumeAloneWithLayersThatAddUpToIt)
{
    const struct
    {
        const char* flags;
        Imf::PixelType type;
        float tolerance; ///< of the sum, relative to the colour (half: its rounding, four times over)
    } cases[] = {
        {"--float", Imf::FLOAT, 1e-5f},
        {"--float --exposure 1.5", Imf::FLOAT, 1e-5f},
        {"", Imf::HALF, 4.0f / 2048},
    };
    const std::set<std::string> expected = {
        "R", "G", "B", "A", "emission.R", "emission.G", "emission.B", "light0.R", "light0.G", "light0.B",
        "light1.R", "light1.G", "light1.B", "indirect.R", "indirect.G", "indirect.B", "transmittance.R",
        "transmittance.G", "transmittance.B"};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.flags);
        const Outcome run = vdbshade(dir, std::string("render scene.json -q -o v.exr ") + c.flags);
        ASSERT_EQ(run.status, 0) << run.err;
        std::map<std::string, Imf::PixelType> types;
        const auto ch = readExrChannels(dir / "v.exr", types);
        std::set<std::string> names;
        for (const auto& [name, type] : types) {
            names.insert(name);
            EXPECT_EQ(type, c.type) << name;
        }
        ASSERT_EQ(names, expected);
        const std::vector<float>& alpha = ch.at("A");
        for (const std::size_t corner : {std::size_t(0), std::size_t(kWidth - 1), alpha.size() - 1}) {
            EXPECT_EQ(alpha[corner], 0.0f) << "no volume, no background";
            EXPECT_EQ(ch.at("G")[corner], 0.0f);
        }
        EXPECT_GT(alpha[centre()], 0.3f);
        for (std::size_t i = 0; i < alpha.size(); ++i) {
            ASSERT_TRUE(alpha[i] >= 0.0f && alpha[i] <= 1.0f) << "pixel " << i << ": " << alpha[i];
            float clear = 0.0f;
            for (const char* rgb : {"R", "G", "B"}) {
                const float colour = ch.at(rgb).at(i);
                const std::string channel = std::string(".") + rgb;
                const float sum = ch.at("emission" + channel)[i] + ch.at("light0" + channel)[i] +
                                  ch.at("light1" + channel)[i] + ch.at("indirect" + channel)[i];
                EXPECT_NEAR(sum, colour, c.tolerance * std::max(colour, 1e-3f)) << "pixel " << i << " " << rgb;
                // Premultiplied: no colour without coverage, and no glow
                // brighter than the fire's and the lights' can be.
                EXPECT_GE(colour, 0.0f);
                EXPECT_LE(colour, 50.0f * alpha[i]) << "pixel " << i << " " << rgb;
                clear += ch.at("transmittance" + channel)[i] / 3.0f;
            }
            EXPECT_NEAR(alpha[i], 1.0f - clear, c.type == Imf::HALF ? 2e-3f : 1e-6f) << "pixel " << i;
        }
        // Both lights reach the cube; their light differs in colour.
        EXPECT_GT(ch.at("light0.R")[centre()], ch.at("light0.B")[centre()] * 0.5f);
        EXPECT_GT(ch.at("light1.B")[centre()], ch.at("light1.R")[centre()]);
        EXPECT_GT(ch.at("emission.R")[centre()], ch.at("emission.B")[centre()]);
    }
}

// A PNG keeps the scene's background unless --background transparent, which
// gives straight alpha over nothing: the EXR's colour over its alpha,
// through the tone curve; a bad value is refused as any bad option is.
TEST_F(CompositingTest, PngOverTheBackgroundOrTransparent)
{
    ASSERT_EQ(vdbshade(dir, "render scene.json -q -o v.exr --float").status, 0);
    ASSERT_EQ(vdbshade(dir, "render scene.json -q -o scene.png --background scene").status, 0);
    ASSERT_EQ(vdbshade(dir, "render scene.json -q -o default.png").status, 0);
    ASSERT_EQ(vdbshade(dir, "render scene.json -q -o clear.png --background transparent").status, 0);
    EXPECT_EQ(readFile(dir / "scene.png"), readFile(dir / "default.png"));
    std::map<std::string, Imf::PixelType> types;
    const auto ch = readExrChannels(dir / "v.exr", types);
    int w = 0, h = 0;
    const std::vector<unsigned char> over = readPng(dir / "default.png", w, h);
    const std::vector<unsigned char> clear = readPng(dir / "clear.png", w, h);
    ASSERT_EQ(w * h, kWidth * kHeight);
    EXPECT_EQ(over[3], 255) << "the opaque background";
    EXPECT_EQ(over[2], app::encodeSrgb8(0.3f));
    EXPECT_EQ(clear[3], 0) << "a corner: nothing";
    EXPECT_GT(clear[centre() * 4 + 3], 80);
    for (std::size_t i = 0; i < std::size_t(w * h); ++i) {
        const float alpha = ch.at("A")[i];
        EXPECT_NEAR(clear[i * 4 + 3], alpha * 255.0f, 0.5f) << "pixel " << i;
        if (clear[i * 4 + 3] < 8) continue; // colour of a few levels of alpha is coarse
        for (int c = 0; c < 3; ++c)
            EXPECT_NEAR(clear[i * 4 + std::size_t(c)],
                        app::encodeSrgb8(app::toneCurve(ch.at(std::string(1, "RGB"[c]))[i] / alpha)), 1.0f)
                << "pixel " << i << " channel " << c;
    }

    const Outcome bad = vdbshade(dir, "render scene.json -o x.png --background grey");
    EXPECT_EQ(bad.status, 2);
    EXPECT_THAT(bad.err, HasSubstr("vdbshade render: --background grey: expected scene or transparent"));
    const Outcome submit = vdbshade(dir, "submit scene.json --dry-run --background transparent -o 'a.$F4.png'");
    ASSERT_EQ(submit.status, 0) << submit.err;
    EXPECT_THAT(submit.out, HasSubstr("'--background=transparent'"));
}

// --skip-existing keeps a whole EXR with its layers, and renders again one
// cut short in them or one made with another --background for a PNG.
TEST_F(CompositingTest, SkipExistingChecksTheLayeredExrWhole)
{
    const std::string render = "render scene.json --skip-existing -o ";
    ASSERT_EQ(vdbshade(dir, render + "v.exr").status, 0);
    EXPECT_THAT(vdbshade(dir, render + "v.exr").err, HasSubstr("skipped"));
    const auto size = std::filesystem::file_size(dir / "v.exr");
    std::filesystem::resize_file(dir / "v.exr", size - size / 5); // the last lines, with every layer
    EXPECT_THAT(vdbshade(dir, render + "v.exr").err, HasSubstr("frame 1: v.exr is "));
    EXPECT_THAT(vdbshade(dir, render + "v.exr").err, HasSubstr("skipped"));
    EXPECT_EQ(app::imageDamage((dir / "v.exr").string(), kWidth, kHeight), "");

    ASSERT_EQ(vdbshade(dir, render + "p.png").status, 0);
    EXPECT_THAT(vdbshade(dir, render + "p.png --background transparent").err,
                HasSubstr("was rendered from another scene or other settings"));
}

} // namespace
} // namespace vdbshade::test
