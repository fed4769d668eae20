/*
 * Turns a render request and its input into a session that is ready for its first frame.
 * renderInput obtains the scene description, loaded from a scene file or generated from a .vdb;
 * openRenderSession then lays the request's size, samples and march over it, builds the session
 * and reads the first frame's region to place a missing camera and check the density. renderInput
 * takes its starter settings from args.starter and does not call starterOf itself, so that field
 * has to be filled beforehand. Options that don't fit the input end in a SceneError.
 */
#include "render_setup.h"

#include "plugin_nodes.h"
#include "terminal_text.h"
#include "volume_region.h"

#include <cstdio>

namespace vdbshade::app {

// Later assignments win, and a zero or empty value leaves what is there. With --preview and --step
// 1, stepVoxels goes to 2 and then to 1, while shadowStepVoxels stays at 8.
void applyMarchArgs(const MarchArgs& march, bool samplesGiven, RenderOptions& options)
{
    if (march.preview) {
        options.stepVoxels = kPreviewStep;
        options.shadowStepVoxels = kPreviewShadowStep;
        // The caller has already stored an explicit --samples in options; without this test the
        // preview would overwrite it with 1.
        if (!samplesGiven) options.samples = 1;
    }
    if (march.step > 0) options.stepVoxels = march.step;
    if (march.shadowStep > 0) options.shadowStepVoxels = march.shadowStep;
    if (march.exactShadows) options.shadowCache = false;
    if (!march.scattering.empty()) parseScattering(march.scattering, options.scattering);
    if (march.bounces > 0) options.bounces = march.bounces;
}

StarterScene starterScene(const std::filesystem::path& vdbFile, const StarterSettings& settings,
                          const std::filesystem::path& sceneDir, bool relative, bool quiet,
                          const CommandLog::Printer& printer)
{
    StarterScene scene = makeStarterScene(vdbFile, settings, sceneDir, relative);
    // Paths, choices and notes can carry text from the file or its name, so callers of print
    // escape control characters before a line reaches the terminal.
    const auto print = [&printer](const std::string& line) {
        if (printer) printer(line);
        else std::fprintf(stderr, "%s\n", line.c_str());
    };
    if (!quiet)
        for (const std::string& line : scene.choices)
            print("vdbshade: " + escapeControls(vdbFile.string()) + ": " + escapeControls(line));
    for (const std::string& note : scene.notes) print("note: " + escapeControls(note));
    return scene;
}

std::string gridOptionsProblem(const std::string& input, const RenderRequest& request)
{
    if (isVdbFile(input)) return {};
    // With both grid options given, the message names --density only.
    if (!request.density.empty() || !request.temperature.empty())
        return std::string(request.density.empty() ? "--temperature" : "--density") +
               ": chooses a grid of a .vdb file's starter scene; the scene file " + input +
               " names its grids in its readers' GridName (or use --set NODE.GridName=GRID)";
    // The first option that differs from its default is the one reported. A scale of 1.0 counts as
    // not given, so an explicit --density-scale 1 passes here.
    const char* look = request.densityScale != 1.0 ? "--density-scale"
                       : request.fireScale != 1.0  ? "--fire-scale"
                       : request.fireRange         ? "--fire-range"
                       : request.noColor           ? "--no-color"
                                                   : nullptr;
    if (!look) return {};
    return std::string(look) + ": shapes the look of a .vdb file's starter scene; the scene file " + input +
           " sets its shader's own (or use --set NODE.PARAM=VALUE)";
}

namespace {

/// The grid that @a option and a --set of @a node's GridName name (one of
/// them, or both alike). Throws SceneError when they differ.
std::string chosenGrid(const RenderRequest& request, const std::string& option, const std::string& given,
                       const std::string& node)
{
    std::string chosen = given;
    // With --density smoke, an override density.GridName=smoke is accepted and smoke is returned;
    // density.GridName=fog throws. Overrides of other nodes or parameters are passed over.
    for (const ParamOverride& o : request.overrides) {
        if (o.node != node || o.param != nodes::kGridName) continue;
        if (!chosen.empty() && chosen != o.value)
            throw SceneError("--set " + o.text + " and " + option + " " + chosen + " name different grids: give one");
        chosen = o.value;
    }
    return chosen;
}

} // namespace

StarterSettings starterOf(const RenderRequest& request)
{
    StarterSettings settings;
    settings.up = request.up;
    settings.density = chosenGrid(request, "--density", request.density, "density");
    settings.temperature = chosenGrid(request, "--temperature", request.temperature, "temperature");
    // Size and samples are copied only when the request gives them, so otherwise the defaults of
    // StarterSettings stand.
    if (request.resolution) {
        settings.width = request.resolution->width;
        settings.height = request.resolution->height;
    }
    if (request.samples > 0) settings.samples = request.samples;
    settings.densityScale = request.densityScale;
    settings.fireScale = request.fireScale;
    settings.fireRange = request.fireRange;
    settings.noColor = request.noColor;
    return settings;
}

SceneDesc renderInput(const RenderRequest& args, const std::string& input)
{
    if (isVdbFile(input)) {
        const StarterScene starter = starterScene(input, args.starter, {}, false, args.quiet, args.printer);
        SceneDesc scene = readScene(starter.scene, input);
        // readScene sees only the starter's scene, so the list of frames found on disk is carried
        // over by hand; planning a sequence's frames relies on it.
        scene.framesOnDisk = starter.framesOnDisk;
        return scene;
    }
    // Checked before loading, so a misplaced option is reported without reading the scene file.
    if (const std::string bad = gridOptionsProblem(input, args); !bad.empty()) throw SceneError(bad);
    return loadScene(input);
}

std::unique_ptr<SceneSession> openRenderSession(const RenderRequest& args, const std::string& input, KeptRegion& kept)
{
    return openRenderSession(args, renderInput(args, input), kept);
}

std::unique_ptr<SceneSession> openRenderSession(const RenderRequest& args, SceneDesc scene, KeptRegion& kept)
{
    // These changes must come before the scene is moved into the session below. From then on, only
    // session->scene() may be read.
    if (args.resolution) {
        scene.options.width = args.resolution->width;
        scene.options.height = args.resolution->height;
    }
    if (args.samples > 0) scene.options.samples = args.samples;
    applyMarchArgs(args.march, args.samples > 0, scene.options);
    auto session = std::make_unique<SceneSession>(args.plugin, std::move(scene), args.overrides, args.printer);
    // The scene's first frame's region, read once: it frames a scene
    // without a camera (the same camera for any --frames, so that the
    // chunks of a sequence match) and shows a level-set density. When that
    // frame is the first to render, the read is its own; otherwise the
    // metadata is enough.
    const int frame = session->scene().options.frame;
    // A given frame list must not be empty, since front() is read. If the scene starts at frame 10
    // and --frames begins at 20, frame 10's metadata is enough and nothing is kept.
    const bool rendersFirst = !args.frames || args.frames->front() == frame;
    const RegionSource source = regionSource(session->summary(), session->scene(), frame);
    VolumeRegion region = rendersFirst ? readRegion(source) : readRegionMetadata(source);
    if (!session->scene().hasCamera) session->setCamera(automaticCamera(session->scene(), region, args.up.value_or(UpAxis::Y)));
    warnIfLevelSetDensity(region);
    // Moving the region away comes last because the camera and the level-set check above still
    // read it.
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
    // The box is fitted to the scene's own field of view and image size, so a --res has to be in
    // scene.options before this call, as openRenderSession ensures.
    return frameBox(region.bounds, up, scene.camera.fov, scene.options.width, scene.options.height);
}

void warnIfLevelSetDensity(const VolumeRegion& region)
{
    // An unset levelSetDensity means there is nothing to warn about, and it must be ruled out
    // before the dereference below.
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
