// Environment light from a lat-long map: its draws by importance against
// uniform draws over the sphere, a map lighting the volume as the same
// colour without a map does, and the maps a scene refuses.
#include "app_test_support.h"
#include "estimate.h"

#include "environment_map.h"
#include "image_io.h"
#include "lights.h"
#include "path_tracer.h"
#include "render.h"
#include "volume_region.h"

#include <gmock/gmock.h>

#include <cmath>
#include <fstream>
#include <functional>

namespace vdbshade::test {
namespace {

using app::Vec3;

constexpr double kPi = 3.14159265358979323846;

/// A lat-long map of @a width x @a height pixels of one colour.
std::vector<float> flatMap(int width, int height, const Vec3& color)
{
    std::vector<float> rgb;
    for (int i = 0; i < width * height; ++i)
        for (int c = 0; c < 3; ++c) rgb.push_back(float(color[c]));
    return rgb;
}

TEST(EnvironmentMapDraws, ImportanceAndUniformDrawsAgree)
{
    // A dim map with a gradient down its rows and a sun 400 times brighter
    // in one pixel, under a tilted zenith: the light scattered by a forward
    // phase lobe, estimated from the map's own draws (radiance over their
    // density) and from uniform draws over the sphere, is the same within
    // noise; and drawing by the map is the less noisy of the two.
    const int width = 16, height = 8;
    std::vector<float> rgb = flatMap(width, height, Vec3(0.2, 0.3, 0.4));
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) rgb[3 * (y * width + x)] *= float(1 + y);
    for (int c = 0; c < 3; ++c) rgb[3 * (2 * width + 11) + c] = 80.0f;
    app::Light light;
    light.kind = app::Light::Kind::Environment;
    light.color = Vec3(1.0, 0.5, 0.25);
    light.intensity = 2.0;
    light.up = Vec3(0.6, 0.8, 0.0);
    light.map = std::make_shared<const app::EnvironmentMap>(width, height, rgb);

    const Vec3 axis = Vec3(0.3, 0.9, -0.4).unit();
    const auto lobe = [&](const Vec3& w) { return app::henyeyGreenstein(0.6, w.dot(axis)); };
    Estimate importance, uniform;
    app::PixelRandom random(4, 1, 0, 0, 0);
    for (int i = 0; i < 40000; ++i) {
        const app::LightArrival a = app::lightAt(light, Vec3(0.0), random.uniform(), random.uniform());
        importance.add(a.irradiance * lobe(a.toLight));
        const Vec3 w = app::uniformSphere(random.uniform(), random.uniform());
        uniform.add(app::environmentRadiance(light, w) * (4.0 * kPi) * lobe(w));
    }
    for (int c = 0; c < 3; ++c) {
        const double noise = std::hypot(importance.error(c), uniform.error(c));
        EXPECT_NEAR(importance.mean()[c], uniform.mean()[c], kSigmas * noise) << "channel " << c;
        EXPECT_LT(importance.error(c), 0.5 * uniform.error(c)) << "channel " << c;
    }
}

class EnvironmentMapScene : public SceneTest
{
protected:
    /// Writes a map of @a width x @a height pixels, @a rgb three floats
    /// each, as the EXR file @a name beside the scene.
    void writeMap(const std::string& name, int width, int height, const std::vector<float>& rgb)
    {
        app::Image image;
        image.width = width;
        image.height = height;
        for (std::size_t i = 0; i < rgb.size(); i += 3)
            image.rgba.insert(image.rgba.end(), {rgb[i], rgb[i + 1], rgb[i + 2], 1.0f});
        app::writeImage(image, (dir / name).string(), true, app::ImageRecord{});
    }

    /// A box of constant, white, scattering density under @a light, its
    /// shader named @a name.
    std::string box(const std::string& light, const std::string& name)
    {
        return R"({"shader": ")" + name + R"(", "bounds": {"min": [-1, 0, -1], "max": [1, 1, 1]},
                  "lights": [)" + light +
               R"(], "nodes": [{"name": ")" + name + R"(", "type": "VDBVolumeShaderSimple_ai",
                  "params": {"Density": 2, "DiffuseColor": [0.9, 0.9, 0.9], "ScatteringPhase": 0.4}}]})";
    }
};

TEST_F(EnvironmentMapScene, MapOfOneColourLightsAsThatColour)
{
    // A map of one colour is the environment of that colour, drawn another
    // way: by the map's density rather than the phase (exact) or uniformly
    // (single). Both scatterings see the same light within noise.
    const Vec3 color(0.5, 0.75, 1.0);
    writeMap("sky.exr", 8, 4, flatMap(8, 4, color));
    const app::Ray ray{Vec3(0.3, 0.5, 3), Vec3(-0.1, 0.05, -1).unit()};
    Estimate seen[2][2]; // [exact][map]
    for (const bool map : {false, true}) {
        const app::SceneDesc scene =
            build(box(map ? R"({"type": "environment", "map": "sky.exr"})"
                          : R"({"type": "environment", "color": [0.5, 0.75, 1.0]})",
                map ? "m" : "s"));
        ASSERT_EQ(scene.lights.front().map != nullptr, map);
        app::MarchSettings settings;
        settings.step = settings.shadowStep = 0.01;
        settings.cutoff = 0.0;
        const app::VolumeMedium volume(*universe, app::shaderNode(scene, *universe),
                                       app::VolumeRegion::wholeBox(*scene.bounds), settings);
        const app::PathTracer paths(volume, scene.lights, app::measureMajorants(volume), app::kMaxBounces);
        const app::VolumeIntegrator march(volume, scene.lights);
        for (int s = 0; s < 1500; ++s) {
            app::PixelRandom exact(7, 1, 0, map, s), single(8, 1, 0, map, s);
            seen[1][map].add(paths.trace(ray, exact).radiance);
            if (s < 300) seen[0][map].add(march.trace(ray, single).radiance);
        }
    }
    for (const int exact : {0, 1})
        for (int c = 0; c < 3; ++c) {
            const Estimate &sky = seen[exact][0], &map = seen[exact][1];
            EXPECT_GT(map.mean()[c], 0.1 * color[c]);
            EXPECT_NEAR(map.mean()[c], sky.mean()[c], kSigmas * std::hypot(map.error(c), sky.error(c)))
                << (exact ? "exact" : "single") << ", channel " << c;
        }
}

TEST_F(EnvironmentMapScene, RefusedMapsAreOneSceneError)
{
    struct Case
    {
        const char* what;
        std::function<void(const std::filesystem::path&)> write; // the map's file, or nothing
        std::string light;
        const char* message;
    };
    std::vector<float> negative = flatMap(4, 2, Vec3(1.0));
    negative[3 * 5 + 1] = -0.5f;
    const Case cases[] = {
        {"missing", nullptr, "", "there is no such file"},
        {"not an EXR", [](const std::filesystem::path& f) { std::ofstream(f) << "not a picture"; }, "",
         "is no EXR that can be read"},
        {"cut short",
         [&](const std::filesystem::path& f) {
             writeMap("whole.exr", 64, 32, flatMap(64, 32, Vec3(0.3)));
             std::filesystem::copy_file(dir / "whole.exr", f);
             std::filesystem::resize_file(f, std::filesystem::file_size(f) / 2);
         },
         "", "sky.exr\" is no environment map: "},
        {"negative", [&](const std::filesystem::path&) { writeMap("sky.exr", 4, 2, negative); }, "",
         "pixel (1, 1) is negative or not a number"},
        {"with a sky", [&](const std::filesystem::path&) { writeMap("sky.exr", 4, 2, flatMap(4, 2, Vec3(1.0))); },
         R"(, "zenith": [1, 1, 1], "horizon": [1, 1, 1])", "either a \"map\" or a sky"},
    };
    for (const Case& c : cases) {
        std::filesystem::remove(dir / "sky.exr");
        if (c.write) c.write(dir / "sky.exr");
        const std::string text = R"({"lights": [{"type": "environment", "map": "sky.exr")" + c.light + "}]}";
        try {
            app::parseScene(text, dir / "scene.json");
            ADD_FAILURE() << c.what << ": the scene was read";
        } catch (const app::SceneError& e) {
            const std::string message = e.what();
            EXPECT_THAT(message, ::testing::HasSubstr("scene.json:1:")) << c.what;
            EXPECT_THAT(message, ::testing::HasSubstr("lights[0]")) << c.what;
            EXPECT_THAT(message, ::testing::HasSubstr(c.message)) << c.what;
            EXPECT_EQ(message.find('\n'), std::string::npos) << c.what << ": " << message;
        }
    }
}

} // namespace
} // namespace vdbshade::test
