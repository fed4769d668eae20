// vdbshade view: the command's side of the viewer. The viewer (app/view/)
// serves the page and renders; what a scene is opened and saved with is
// the command's, as render opens a scene and scene writes one, so that what
// the page shows is what `vdbshade render` renders.
#include "atomic_file.h"
#include "commands.h"
#include "frames.h"
#include "plugin_path.h"
#include "render_setup.h"
#include "vdb_inspect.h"
#include "view.h"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace vdbshade::app {

namespace {

namespace fs = std::filesystem;
using ojson = nlohmann::ordered_json;

/// @a request with the look @a look in place of its own.
RenderRequest withLook(const RenderRequest& request, const ViewLook& look)
{
    RenderRequest r = request;
    r.density = look.density;
    r.temperature = look.temperature;
    r.densityScale = look.densityScale;
    r.fireScale = look.fireScale;
    r.up = look.up;
    if (isVdbFile(r.scene)) r.starter = starterOf(r);
    return r;
}

/// The float grids of a .vdb input, for the page's density and fire
/// pickers; none for a scene file, which names its own.
std::vector<std::string> floatGrids(const std::string& input)
{
    std::vector<std::string> names;
    if (!isVdbFile(input)) return names;
    for (const GridInfo& g : inspectVdbFile(input, false))
        if (g.isFloat()) names.push_back(g.name);
    return names;
}

ojson triple(const Vec3& v)
{
    return ojson::array({v.x(), v.y(), v.z()});
}

/// Where "Save scene" writes: --save, else "<name>.view.json" in the
/// current folder for a .vdb input, and beside a scene file (whose relative
/// paths hold only in its own folder).
fs::path savedScenePath(const ViewRequest& args, const std::string& input)
{
    if (!args.save.empty()) return args.save;
    const std::string name = sequenceStem(input) + ".view.json";
    return isVdbFile(input) ? fs::path(name) : fs::path(input).parent_path() / name;
}

/// The scene file of @a input with @a look, as `vdbshade scene` writes it
/// (or, for a scene file, as it is) for a file in @a folder, with the
/// camera and the lights' directions of @a shown.
std::string viewSceneText(const RenderRequest& request, const std::string& input, const ViewLook& look,
                          const SceneSettings& shown, const fs::path& folder)
{
    StarterScene scene;
    if (isVdbFile(input)) {
        scene = starterScene(input, withLook(request, look).starter, folder.empty() ? "." : folder, true, true);
    } else {
        std::ifstream in(input, std::ios::binary);
        std::ostringstream text;
        text << in.rdbuf();
        scene.scene = ojson::parse(text.str(), nullptr, false);
        if (!in || scene.scene.is_discarded()) throw SceneError(input + ": can no longer be read as a scene");
    }
    const Camera& c = shown.camera;
    scene.scene["camera"] = {{"position", triple(c.position)},
                             {"look_at", triple(c.lookAt)},
                             {"up", triple(c.up)},
                             {"fov", c.fov}};
    ojson& lights = scene.scene["lights"];
    for (std::size_t i = 0; i < shown.lights.size() && i < lights.size(); ++i)
        lights[i]["direction"] = triple(shown.lights[i].direction);
    return sceneFileText(scene);
}

/// Writes the scene file of what the page shows and answers the command
/// line that renders it at full quality: the scene's own steps and samples
/// (no --preview), its look in the file, the exposure on the line.
SavedView saveView(const ViewRequest& args, const std::string& input, const ViewLook& look,
                   const SceneSettings& shown, double exposure)
{
    const fs::path file = savedScenePath(args, input);
    if (const std::string bad = sceneTargetProblem(file, input, "--save"); !bad.empty()) throw SceneError(bad);
    const std::string text = viewSceneText(args.render, input, look, shown, file.parent_path());
    writeFileAtomically(file, text.data(), text.size());

    RenderRequest r;
    r.plugin = args.render.plugin;
    r.scene = file.string();
    r.output = defaultOutputName(r.scene);
    r.overrides = args.render.overrides;
    r.resolution = args.render.resolution;
    r.samples = args.render.samples;
    r.march = args.render.march;
    r.march.preview = false;
    r.exposure = exposure;
    r.threads = args.render.threads;
    std::vector<std::string> argv = r.toArgv(); // "--plugin PLUGIN render ...": the plug-in named only when not the default
    if (r.plugin == defaultPluginPath()) argv.erase(argv.begin(), argv.begin() + 2);
    return SavedView{file.string(), "vdbshade " + shellLine(argv)};
}

} // namespace

int viewCommand(const ViewRequest& args)
{
    const RenderRequest& request = args.render;
    const std::string& input = request.scene; // the built-in scene's path when none was given
    if (!args.save.empty() && !isVdbFile(input) &&
        fs::absolute(args.save).parent_path() != fs::absolute(input).parent_path())
        return usageError("view", "--save " + args.save + ": the view of a scene file is saved in the scene's own "
                                  "folder, where its relative paths hold");
    ViewSetup setup;
    setup.title = fs::path(input).filename().string();
    setup.listen = args.listen;
    setup.port = args.port;
    setup.threads = request.threads;
    setup.exposure = request.exposure;
    setup.look = ViewLook{request.density, request.temperature, request.densityScale, request.fireScale, request.up};
    setup.densityGrids = floatGrids(input);
    setup.fireGrids = setup.densityGrids;
    bool first = true;
    setup.open = [&](const ViewLook& look) {
        RenderRequest r = withLook(request, look);
        r.quiet = request.quiet || !first; // the starter's choices are said once
        first = false;
        KeptRegion kept; // the viewer loads each frame as it is shown
        return openRenderSession(r, input, kept);
    };
    setup.save = [&](const ViewLook& look, const SceneSettings& shown, double exposure) {
        return saveView(args, input, look, shown, exposure);
    };
    return serveView(setup);
}

} // namespace vdbshade::app
