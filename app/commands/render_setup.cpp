#include "render_setup.h"

#include "frames.h"
#include "plugin_nodes.h"
#include "terminal_text.h"
#include "volume_region.h"

#include <cctype>
#include <cmath>
#include <cstdio>
#include <optional>

namespace vdbshade::app {

namespace {

bool parseSize(const std::string& text, int& value)
{
    if (text.empty() || text.size() > 5) return false;
    for (char c : text)
        if (!std::isdigit(static_cast<unsigned char>(c))) return false;
    value = std::stoi(text);
    return value >= 1 && value <= 65536;
}

std::optional<UpAxis> upOf(const RenderArgs& args)
{
    UpAxis up = UpAxis::Y;
    if (args.up.empty()) return std::nullopt;
    parseUpAxis(args.up, up); // checked by checkQuickLookArgs
    return up;
}

/// The grid that @a option and a --set of @a node's GridName name (one of
/// them, or both alike).
std::string chosenGrid(const RenderArgs& args, const std::string& option, const std::string& given,
                       const std::string& node)
{
    std::string chosen = given;
    for (const std::string& text : args.overrides) {
        const ParamOverride o = parseOverride(text);
        if (o.node != node || o.param != nodes::kGridName) continue;
        if (!chosen.empty() && chosen != o.value)
            throw SceneError("--set " + text + " and " + option + " " + chosen + " name different grids: give one");
        chosen = o.value;
    }
    return chosen;
}

} // namespace

bool parseResolution(const std::string& text, int& width, int& height)
{
    const std::size_t x = text.find_first_of("xX");
    return x != std::string::npos && parseSize(text.substr(0, x), width) && parseSize(text.substr(x + 1), height);
}

std::string checkQuickLookArgs(const RenderArgs& args)
{
    int w = 0, h = 0;
    UpAxis up;
    if (!args.resolution.empty() && !parseResolution(args.resolution, w, h))
        return "--res " + args.resolution + ": expected WIDTHxHEIGHT, each from 1 to 65536 (as 640x360)";
    if (args.samples < 0 || args.samples > 65536) return "--samples: expected 1 to 65536";
    if (!std::isfinite(args.exposure) || std::abs(args.exposure) > 64) return "--exposure: expected -64 to 64 stops";
    if (!args.up.empty() && !parseUpAxis(args.up, up)) return "--up " + args.up + ": expected y or z";
    return marchArgsProblem(args.march);
}

std::string marchArgsProblem(const MarchArgs& march)
{
    // Steps finer than a hundredth of a voxel see nothing new and take a
    // hundred times as long; a thousand voxels cross any grid.
    for (const auto& [name, value] : {std::pair{"--step", march.step}, {"--shadow-step", march.shadowStep}})
        if (value != 0 && !(value >= 0.01 && value <= 1000))
            return std::string(name) + ": expected 0.01 to 1000 voxels of the density grid";
    return {};
}

void applyMarchArgs(const MarchArgs& march, bool samplesGiven, RenderOptions& options)
{
    if (march.preview) {
        options.stepVoxels = kPreviewStep;
        options.shadowStepVoxels = kPreviewShadowStep;
        if (!samplesGiven) options.samples = 1;
    }
    if (march.step > 0) options.stepVoxels = march.step;
    if (march.shadowStep > 0) options.shadowStepVoxels = march.shadowStep;
    if (march.exactShadows) options.shadowCache = false;
}

std::vector<std::string> marchArgsLine(const MarchArgs& march)
{
    std::vector<std::string> line;
    auto number = [](double v) {
        char text[32];
        std::snprintf(text, sizeof text, "%.17g", v);
        return std::string(text);
    };
    if (march.preview) line.push_back("--preview");
    if (march.step > 0) line.push_back("--step=" + number(march.step));
    if (march.shadowStep > 0) line.push_back("--shadow-step=" + number(march.shadowStep));
    if (march.exactShadows) line.push_back("--exact-shadows");
    return line;
}

StarterScene starterScene(const std::filesystem::path& vdbFile, const StarterSettings& settings,
                          const std::filesystem::path& sceneDir, bool relative, bool quiet)
{
    StarterScene scene = makeStarterScene(vdbFile, settings, sceneDir, relative);
    if (!quiet)
        for (const std::string& line : scene.choices)
            std::fprintf(stderr, "vdbshade: %s: %s\n", escapeControls(vdbFile.string()).c_str(),
                         escapeControls(line).c_str());
    for (const std::string& note : scene.notes) std::fprintf(stderr, "note: %s\n", escapeControls(note).c_str());
    return scene;
}

std::string gridOptionsProblem(const std::string& input, const std::string& density, const std::string& temperature)
{
    if (isVdbFile(input) || (density.empty() && temperature.empty())) return {};
    return std::string(density.empty() ? "--temperature" : "--density") +
           ": chooses a grid of a .vdb file's starter scene; the scene file " + input +
           " names its grids in its readers' GridName (or use --set NODE.GridName=GRID)";
}

void readGridChoices(const RenderArgs& args, StarterSettings& settings)
{
    settings.density = chosenGrid(args, "--density", args.density, "density");
    settings.temperature = chosenGrid(args, "--temperature", args.temperature, "temperature");
}

StarterSettings starterSettingsOf(const RenderArgs& args)
{
    StarterSettings settings;
    settings.up = upOf(args);
    readGridChoices(args, settings);
    int width = 0, height = 0;
    if (parseResolution(args.resolution, width, height)) {
        settings.width = width;
        settings.height = height;
    }
    if (args.samples > 0) settings.samples = args.samples;
    return settings;
}

std::unique_ptr<SceneSession> openRenderSession(const RenderArgs& args, const std::string& input, KeptRegion& kept)
{
    int width = 0, height = 0;
    const bool res = parseResolution(args.resolution, width, height);
    SceneDesc scene;
    if (isVdbFile(input)) {
        const StarterScene starter = starterScene(input, starterSettingsOf(args), {}, false, args.quiet);
        scene = readScene(starter.scene, input);
        scene.framesOnDisk = starter.framesOnDisk;
    } else {
        if (const std::string bad = gridOptionsProblem(input, args.density, args.temperature); !bad.empty())
            throw SceneError(bad);
        scene = loadScene(input);
    }
    if (res) {
        scene.options.width = width;
        scene.options.height = height;
    }
    if (args.samples > 0) scene.options.samples = args.samples;
    applyMarchArgs(args.march, args.samples > 0, scene.options);
    auto session = std::make_unique<SceneSession>(args.plugin, std::move(scene), args.overrides);
    // The scene's first frame's region, read once: it frames a scene
    // without a camera (the same camera for any --frames, so that the
    // chunks of a sequence match) and shows a level-set density. When that
    // frame is the first to render, the read is its own; otherwise the
    // metadata is enough.
    const int frame = session->scene().options.frame;
    std::vector<int> frames;
    const bool rendersFirst = args.frames.empty() || !parseFrames(args.frames, frames) || frames.front() == frame;
    const RegionSource source = regionSource(session->summary(), session->scene(), frame);
    VolumeRegion region = rendersFirst ? readRegion(source) : readRegionMetadata(source);
    if (!session->scene().hasCamera) session->setCamera(automaticCamera(session->scene(), region, upOf(args).value_or(UpAxis::Y)));
    warnIfLevelSetDensity(region);
    if (rendersFirst) kept.keep(frame, std::move(region));
    return session;
}

Camera automaticCamera(const SceneDesc& scene, const VolumeRegion& region, UpAxis up)
{
    if (region.empty) {
        host::logMessage(host::Severity::Warning, scene.file.string() +
                                                      ": no camera, and no grid to frame one on at frame " +
                                                      std::to_string(scene.options.frame) + "; the camera stays at its default");
        return scene.camera;
    }
    return frameBox(region.bounds, up, scene.camera.fov, scene.options.width, scene.options.height);
}

void warnIfLevelSetDensity(const VolumeRegion& region)
{
    if (!region.levelSetDensity) return;
    const GridExtent& grid = *region.levelSetDensity;
    host::logMessage(host::Severity::Warning,
                     "the density grid '" + grid.grid + "' of " + grid.file +
                         " is a level set: its values are distances, negative inside, and negative density "
                         "counts as none, so the inside renders empty; map it onto a density (as the starter scene "
                         "of the file does: vdbshade scene FILE.vdb) or convert it to a fog volume (OpenVDB's "
                         "tools::sdfToFogVolume) and render that");
}

} // namespace vdbshade::app
