#include "starter_scene.h"

#include "frame_token.h"
#include "frames.h"
#include "plugin_nodes.h"
#include "starter_look.h"
#include "standard_nodes.h"
#include "terminal_text.h"
#include "vdb_inspect.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>

namespace vdbshade::app {

namespace {

using ojson = nlohmann::ordered_json;

constexpr double kFov = 40.0;
/// Optical depth across the volume's mean width where the density is at its
/// highest: dense enough to read as smoke, thin enough to see into.
constexpr double kDepthAcross = 6.0;
constexpr double kAlbedo = 0.85;
/// The smoke's albedo where a fire glows: soot, dark enough that the light
/// it scatters does not wash the fire's colour out.
constexpr double kSootAlbedo = 0.35;
/// The key light's intensity (the fill's and the sky's follow it): half a
/// stop under what single scattering wanted, since the light that smoke
/// scatters many times (fast scattering, the default) adds about as much
/// again, and white smoke would clip to white.
constexpr double kKeyIntensity = 8.5;
/// Emission of the hottest, densest parts against their attenuation, when
/// the fire could not be measured.
constexpr double kGlow = 1.0;
/// Voxels on each side of a level set's surface over which its density
/// ramps from 0 to 1.
constexpr double kSurfaceVoxels = 1.0;

/// Six significant digits: enough for a camera, short in the file.
double tidy(double v)
{
    if (v == 0.0 || !std::isfinite(v)) return v;
    const double scale = std::pow(10.0, 5 - std::floor(std::log10(std::abs(v))));
    return std::round(v * scale) / scale;
}

ojson triple(const Vec3& v)
{
    return ojson::array({tidy(v.x()), tidy(v.y()), tidy(v.z())});
}

/// The note on @a grid of @a file when some of its values were left out of
/// its range, or nothing.
void noteNonFinite(const std::filesystem::path& file, const GridInfo& grid, std::vector<std::string>& notes)
{
    const uint64_t n = grid.values.nonFinite;
    if (n == 0) return;
    notes.push_back(file.string() + ": grid '" + grid.name + "' holds " + std::to_string(n) + " voxel" +
                    (n == 1 ? "" : "s") + " of infinity or NaN, left out of the value range that the scene's " +
                    "settings are drawn from");
}

ojson reader(const std::string& name, const std::string& folder, const std::string& fileName, const std::string& grid)
{
    const nodes::ReaderPath path = nodes::readerPathOf(folder, fileName);
    if (path.moved.find("$F") != std::string::npos)
        throw SceneError("the folder '" + folder + "' holds a '\\', which the grid readers take for a separator, " +
                         "and \"$F\", which they take for the frame number, in '" + path.moved +
                         "': no reader can name it; rename it");
    return ojson{{"name", name},
                 {"type", nodes::kScalarReader},
                 {"params", {{nodes::kFilePath, path.filePath}, {nodes::kFileName, path.fileName}, {nodes::kGridName, grid}}}};
}

} // namespace

bool isVdbFile(const std::string& path)
{
    std::string ext = std::filesystem::path(path).extension().string();
    std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    return ext == ".vdb";
}

namespace {

/// The grids of a cache: those of @a vdbFile, each with its world box the
/// union of its boxes over the frames of @a seq (from the files' metadata)
/// and empty only when it is empty in every frame, so that every frame is
/// in the picture and the start of a simulation with nothing in it yet can
/// be rendered too; @a firstFile the file of each grid's first frame with
/// voxels in the sequence's order, whichever file is named (for its value
/// range); @a origin the first frame's that names its writer.
struct CacheGrids
{
    std::vector<GridInfo> grids;
    std::vector<std::filesystem::path> firstFile;
    FileOrigin origin;
};

CacheGrids gridsOfSequence(const std::filesystem::path& vdbFile, const FileSequence& seq)
{
    CacheGrids cache;
    cache.grids = inspectVdbFile(vdbFile, false, &cache.origin);
    for (const GridInfo& g : cache.grids)
        cache.firstFile.push_back(g.empty || seq.isSequence() ? std::filesystem::path() : vdbFile);
    for (GridInfo& g : cache.grids) g.empty = g.empty || seq.isSequence();
    for (int frame : seq.frames) {
        const std::filesystem::path other = seq.fileOf(frame);
        FileOrigin origin;
        std::vector<GridInfo> grids;
        try {
            grids = inspectVdbFile(other, false, &origin);
        } catch (const VdbFileError&) {
            continue; // a damaged frame is told of when it is rendered; the others frame the picture
        }
        if (!cache.origin.known()) cache.origin = origin;
        for (std::size_t i = 0; i < cache.grids.size(); ++i) {
            GridInfo& mine = cache.grids[i];
            for (const GridInfo& g : grids) {
                if (g.name != mine.name || g.empty) continue;
                if (mine.empty) {
                    mine.worldBounds = g.worldBounds;
                    cache.firstFile[i] = other;
                } else {
                    mine.worldBounds.expand(g.worldBounds);
                }
                mine.empty = false;
            }
        }
    }
    return cache;
}

/// The world box of the density grid at @a index of @a cache over the files
/// of @a seq (@a vdbFile alone when it is no sequence), each frame's box its
/// tree's own, as the render frames it: a box recorded in a file's metadata
/// may lie small, and a camera framed on it would cut the volume. A frame
/// that can't be read adds nothing, as in gridsOfSequence.
void frameOnTrees(const std::filesystem::path& vdbFile, const FileSequence& seq, CacheGrids& cache, std::size_t index)
{
    std::vector<std::filesystem::path> files;
    for (int frame : seq.frames) files.push_back(seq.fileOf(frame));
    if (files.empty()) files.push_back(vdbFile);
    GridInfo& grid = cache.grids[index];
    bool empty = true;
    for (const std::filesystem::path& file : files) {
        const GridRead read = readGrid(file, grid.name, kTreeBox);
        if (!read.metadata || read.activeBox.empty()) continue;
        const BBox box = worldBox(read.metadata->transform(), read.activeBox, 0.5);
        if (empty) grid.worldBounds = box;
        else grid.worldBounds.expand(box);
        empty = false;
    }
}

/// Reads the value range of the grid at @a index of @a cache, from its
/// first frame with voxels.
void readRange(CacheGrids& cache, std::size_t index)
{
    if (!cache.firstFile[index].empty()) readValueRange(cache.firstFile[index], cache.grids[index]);
}

/// The folder of the sequence as the scene names it: relative to
/// @a sceneDir when @a relative, absolute otherwise.
std::string folderInScene(const FileSequence& seq, const std::filesystem::path& sceneDir, bool relative)
{
    std::filesystem::path dir = std::filesystem::absolute(seq.directory).lexically_normal();
    if (relative) dir = dir.lexically_relative(std::filesystem::absolute(sceneDir).lexically_normal());
    std::string path = dir.empty() ? "." : dir.string();
    if (path.size() > 1 && path.back() == '/') path.pop_back(); // "dir/." normalises to "dir/"
    return path;
}

/// The options, @a camera, lights and background of a starter scene, in the
/// scene file format.
void addView(ojson& scene, const Camera& camera, const StarterSettings& settings, const FileSequence& seq)
{
    ojson options{{"width", settings.width}, {"height", settings.height}, {"samples", settings.samples}, {"seed", 1}};
    if (seq.isSequence()) options["frames"] = ojson::array({seq.frames.front(), seq.frames.back()});
    scene["options"] = options;
    scene["camera"] = {{"position", triple(camera.position)},
                       {"look_at", triple(camera.lookAt)},
                       {"up", triple(camera.up)},
                       {"fov", kFov}};
    ojson lights = ojson::array();
    for (const Light& l : studioLights(camera, kKeyIntensity)) {
        if (l.kind == Light::Kind::Environment)
            lights.push_back({{"type", "environment"},
                              {"color", triple(l.color)},
                              {"intensity", tidy(l.intensity)},
                              {"zenith", triple(l.zenith)},
                              {"horizon", triple(l.horizon)},
                              {"up", triple(l.up)}});
        else
            lights.push_back(
                {{"direction", triple(l.direction)}, {"color", triple(l.color)}, {"intensity", tidy(l.intensity)}});
    }
    scene["lights"] = lights;
    scene["background"] = ojson::array({0.02, 0.02, 0.025});
}

ojson rangeNode(const std::string& name, const std::string& input, double inMin, double inMax, double outMin,
                double outMax)
{
    return {{"name", name},
            {"type", host::kRangeNodeType},
            {"params",
             {{"input", {{"link", input}}},
              {"input_min", tidy(inMin)},
              {"input_max", tidy(inMax)},
              {"output_min", outMin},
              {"output_max", outMax},
              {"clamp", true}}}};
}

/// The grid readers take the first "$F" of a file or grid name as the frame
/// number, with no way to write it as text: a name holding it would be read
/// as another file or grid.
void refuseFrameTokenIn(const std::filesystem::path& vdbFile, const std::string& name, const char* what)
{
    if (name.find("$F") == std::string::npos) return;
    throw SceneError(vdbFile.string() + ": the " + what + " '" + name +
                     "' holds \"$F\", which the grid readers take as the frame number (it would be read as "
                     "another " + what + "): rename it");
}

} // namespace

namespace {

/// What a starter scene is made of: the file's sequence, its grids over the
/// sequence, and the grids taken for the density, the fire and the colour.
struct CacheChoice
{
    FileSequence seq;
    CacheGrids cache;
    GridRoles roles; ///< points into cache.grids
    const GridInfo* color = nullptr; ///< the smoke's colour, or null
};

/// The vec3 grid with voxels of @a grids that holds the smoke's colour, or
/// null: named "color" (as Blender writes it), "colour" or "Cd" (Houdini's
/// name for a colour), in any case.
const GridInfo* colorGrid(const std::vector<GridInfo>& grids)
{
    for (const GridInfo& g : grids) {
        std::string name = g.name;
        std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return char(std::tolower(c)); });
        if (!g.empty && g.valueType == "vec3s" && (name == "color" || name == "colour" || name == "cd")) return &g;
    }
    return nullptr;
}

/// The grids of @a vdbFile's cache that the starter scene takes, with the
/// value ranges that it is drawn from read. Throws as makeStarterScene.
CacheChoice chooseCacheGrids(const std::filesystem::path& vdbFile, const StarterSettings& settings)
{
    refuseFrameTokenIn(vdbFile, vdbFile.stem().string(), "file name");
    // The readers add ".vdb" to FileName themselves.
    if (vdbFile.extension() != ".vdb")
        throw SceneError(vdbFile.string() + ": the grid readers open files whose names end in \".vdb\", in lower " +
                         "case: rename it" + (findSequence(vdbFile).frames.size() > 1 ? " and the rest of its sequence" : "") +
                         " to end in .vdb");
    CacheChoice choice;
    choice.seq = findSequence(vdbFile);
    choice.cache = gridsOfSequence(vdbFile, choice.seq);
    CacheGrids& cache = choice.cache;
    // Whether a temperature is in kelvin decides between the fire grids.
    const GridInfo* namedFire = settings.temperature.empty()
                                    ? nullptr
                                    : findGridNamed(vdbFile, cache.grids, settings.temperature, "--temperature");
    for (std::size_t i = 0; i < cache.grids.size(); ++i) {
        const GridInfo& g = cache.grids[i];
        if (g.isFloat() && (&g == namedFire || isTemperatureName(g.name) || isFlameName(g.name)))
            readRange(cache, i);
    }
    GridRoles& roles = choice.roles = chooseGridRoles(vdbFile, cache.grids, settings.density, settings.temperature);
    if (roles.density->empty)
        throw SceneError(vdbFile.string() + ": grid " + quotedGridName(roles.density->name) + " has no active voxels" +
                         (choice.seq.isSequence() ? " in any frame of the sequence" : "") + ": nothing to render");
    const std::size_t density = std::size_t(roles.density - cache.grids.data());
    readRange(cache, density);
    frameOnTrees(vdbFile, choice.seq, cache, density);
    refuseFrameTokenIn(vdbFile, roles.density->name, "grid name");
    if (roles.fire) refuseFrameTokenIn(vdbFile, roles.fire->name, "grid name");
    if (!settings.noColor && !roles.density->levelSet) choice.color = colorGrid(cache.grids);
    if (choice.color) refuseFrameTokenIn(vdbFile, choice.color->name, "grid name");
    return choice;
}

/// The look of @a choice measured over its frames (see starter_look.h),
/// seen by @a camera.
StarterLook measureCache(const std::filesystem::path& vdbFile, const CacheChoice& choice,
                         const StarterSettings& settings, const Camera& camera)
{
    LookInput input;
    if (choice.seq.isSequence())
        for (std::size_t i : lookFrameIndices(choice.seq.frames.size()))
            input.files.push_back(choice.seq.fileOf(choice.seq.frames[i]));
    else
        input.files.push_back(vdbFile);
    input.density = choice.roles.density->name;
    input.fire = choice.roles.fire ? choice.roles.fire->name : std::string();
    input.fireIsDensity = choice.roles.fireIsDensity;
    input.kelvin = settings.fireRange.value_or(KelvinRange{});
    input.camera = camera;
    input.aspect = double(settings.width) / double(settings.height);
    return measureLook(input);
}

/// The nodes that give the shader its density, from the reader of
/// @a density (named @a fileName in the folder @a path): a fire taken as the
/// density mapped (by @a fire) onto 0 to 1, a level set's inside made
/// solid. Answers the nodes; @a link is the one the shader's Density links
/// to.
ojson densityNodes(const GridInfo& density, const KelvinMapping* fire, bool levelSet, const std::string& path,
                   const std::string& fileName, std::string& link)
{
    ojson nodeList = ojson::array();
    link = "density";
    if (fire) {
        // Where the fire burns there is gas: its range onto 0 to 1.
        nodeList.push_back(reader("temperature", path, fileName, density.name));
        nodeList.push_back(rangeNode("density", "temperature", fire->lo, fire->hi, 0.0, 1.0));
        return nodeList;
    }
    nodeList.push_back(reader("density", path, fileName, density.name));
    if (levelSet) {
        // The inside of the surface (negative distances) solid, ramped over
        // the voxels at the surface.
        const double voxel = std::min({density.voxelSize.x(), density.voxelSize.y(), density.voxelSize.z()});
        link = "inside";
        nodeList.push_back(rangeNode(link, "density", kSurfaceVoxels * voxel, -kSurfaceVoxels * voxel, 0.0, 1.0));
    }
    return nodeList;
}

/// The extinction that puts the densest part of @a density kDepthAcross
/// deep across its box's mean width, whatever the units of the cache; a
/// density mapped onto 0 to 1 (@a mapped) peaks at 1. For a level set,
/// whose inside is solid, and a cache whose rays could not be measured.
double extinctionOf(const GridInfo& density, bool mapped)
{
    const Vec3 size = density.worldBounds.extents();
    const double width = std::max((size.x() + size.y() + size.z()) / 3.0, 1e-9);
    const double peak = !mapped && density.values.known && density.values.max > 0 ? density.values.max : 1.0;
    return tidy(kDepthAcross / (width * peak));
}

/// The shading settings of a starter scene: the density's extinction, the
/// fire's mapping into kelvin and its glow, scaled as the user asked.
struct Shading
{
    double extinction = 0;
    double glow = 0; ///< the emission's multiplier
    KelvinMapping fire;
};

/// The reader of the vec3 grid @a grid, named "color".
ojson colorReader(const std::string& path, const std::string& fileName, const std::string& grid)
{
    ojson node = reader("color", path, fileName, grid);
    node["type"] = nodes::kVec3Reader;
    return node;
}

/// The nodes of the starter scene of @a choice, reading from the folder
/// @a path: the density's, the fire's glow, the colour's and the shader;
/// the fire's notes into @a out.
ojson starterNodes(const std::filesystem::path& vdbFile, const CacheChoice& choice, const std::string& path,
                   const Shading& shading, StarterScene& out)
{
    const GridRoles& roles = choice.roles;
    const std::string& fileName = choice.seq.fileName;
    std::string densityLink;
    ojson nodeList = densityNodes(*roles.density, roles.fireIsDensity ? &shading.fire : nullptr, out.levelSet, path,
                                  fileName, densityLink);
    const double albedo = roles.fire ? kSootAlbedo : kAlbedo;
    ojson shaderParams{{nodes::kDensity, {{"link", densityLink}}},
                       {nodes::kDensityBeautyMult, tidy(shading.extinction)},
                       {nodes::kDensityLightMult, tidy(shading.extinction)},
                       {nodes::kDiffuseColor, ojson::array({albedo, albedo, albedo})},
                       {nodes::kDiffuseMult, tidy(shading.extinction)},
                       {nodes::kScatteringPhase, 0.2}};
    if (choice.color) {
        // The colour is the albedo: a grey smoke's, tinted.
        out.color = choice.color->name;
        nodeList.push_back(colorReader(path, fileName, out.color));
        shaderParams[nodes::kDiffuseColor] = {{"link", "color"}};
        shaderParams[nodes::kDiffuseMult] = tidy(albedo * shading.extinction);
    }
    if (roles.fire) {
        const GridInfo& fire = *roles.fire;
        if (!roles.fireIsDensity) {
            noteNonFinite(vdbFile, fire, out.notes);
            nodeList.push_back(reader("temperature", path, fileName, fire.name));
        }
        out.temperature = fire.name;
        const KelvinMapping& m = shading.fire;
        nodeList.push_back(rangeNode("kelvin", "temperature", m.lo, m.hi, m.kelvin.lo, m.kelvin.hi));
        nodeList.push_back(
            {{"name", "glow"}, {"type", nodes::kBlackbody}, {"params", {{nodes::kTemperature, {{"link", "kelvin"}}}}}});
        shaderParams[nodes::kAmbientColor] = {{"link", "glow"}};
        shaderParams[nodes::kAmbientMult] = tidy(shading.glow);
    }
    nodeList.push_back({{"name", "volume"}, {"type", nodes::kVolumeShader}, {"params", shaderParams}});
    // Frames of another padding, or numbers no frame token writes: each
    // reader is told their files by name.
    if (!choice.seq.namedApart.empty())
        for (ojson& node : nodeList)
            if (nodes::isGridReader(node["type"].get<std::string>()))
                for (const auto& [frame, name] : choice.seq.namedApart) node["frame_files"][std::to_string(frame)] = name;
    return nodeList;
}

std::string number(double v)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.3g", v);
    return text;
}

/// "all 3 frames of the sequence", "8 of the sequence's 40 frames, spread
/// evenly" or "this file".
std::string framesMeasured(const CacheChoice& choice, const StarterLook& look)
{
    const std::size_t frames = choice.seq.frames.size();
    if (frames == 0) return "this file";
    if (look.framesRead == frames) return "all " + std::to_string(frames) + " frames of the sequence";
    return std::to_string(look.framesRead) + " of the sequence's " + std::to_string(frames) + " frames, spread evenly";
}

/// The shading of @a choice from its measured @a look and the user's
/// scales, and what was chosen, in a line for the user.
Shading shadingOf(const CacheChoice& choice, const StarterLook& look, const StarterSettings& settings, bool levelSet,
                  std::string& line)
{
    Shading shading;
    shading.fire = look.fire;
    const bool measured = look.extinction > 0 && !levelSet;
    shading.extinction = measured ? look.extinction
                                  : extinctionOf(*choice.roles.density, levelSet || choice.roles.fireIsDensity);
    line = "look, measured on " + framesMeasured(choice, look) + ": density x" +
           number(shading.extinction * settings.densityScale);
    line += measured ? " (a median optical depth of " + number(kMedianDepth * settings.densityScale) +
                           " through the volume's silhouette"
                     : std::string(" (from the volume's size");
    line += settings.densityScale != 1.0 ? ", --density-scale " + number(settings.densityScale) + " included)" : ")";
    if (choice.roles.fire) {
        shading.glow = (look.glow > 0 ? look.glow : kGlow) * shading.extinction * settings.fireScale;
        line += "; fire glow x" + number(shading.glow) + " (the brightest rays yellow-white)";
        if (settings.fireScale != 1.0) line += " (--fire-scale " + number(settings.fireScale) + " included)";
    }
    if (choice.color)
        line += "; smoke colour from the vec3 grid " + quotedGridName(choice.color->name) + " (--no-color leaves it out)";
    shading.extinction *= settings.densityScale;
    return shading;
}

} // namespace

StarterScene makeStarterScene(const std::filesystem::path& vdbFile, const StarterSettings& settings,
                              const std::filesystem::path& sceneDir, bool relative)
{
    CacheChoice choice = chooseCacheGrids(vdbFile, settings);
    const GridRoles& roles = choice.roles;
    const GridInfo& density = *roles.density;

    StarterScene out;
    out.framesOnDisk = choice.seq.frames;
    out.density = density.name;
    out.levelSet = density.levelSet && !roles.fireIsDensity;
    out.up = settings.up ? givenUpAxis(*settings.up) : chooseUpAxis(choice.cache.origin, &density.worldBounds);
    StarterSettings view = settings;
    view.up = out.up.axis;
    const Camera camera = frameBox(density.worldBounds, out.up.axis, kFov, settings.width, settings.height);

    // Shading measured on the frames, the fire's range over them told.
    const StarterLook look = measureCache(vdbFile, choice, settings, camera);
    if (roles.fire && look.fireValues.known) {
        ValueRange& values = choice.cache.grids[std::size_t(roles.fire - choice.cache.grids.data())].values;
        values.min = look.fireValues.min;
        values.max = look.fireValues.max;
        values.known = true;
    }
    std::string lookLine;
    const Shading shading = shadingOf(choice, look, settings, out.levelSet, lookLine);
    out.choices.push_back(describeUp(out.up));
    out.choices.push_back(describeRoles(roles, settings.fireRange.value_or(KelvinRange{})));
    out.choices.push_back(lookLine);
    noteNonFinite(vdbFile, density, out.notes);

    ojson scene;
    // Grid names in the comment escaped: it is text for a reader, and the
    // file's own names may be bytes that JSON can't hold.
    scene["comment"] = "Starter scene of " + vdbFile.filename().string() + ", written by vdbshade; edit freely. " +
                       escapeControls(out.choices[0] + ". " + out.choices[1] + ". " + out.choices[2] + ".");
    addView(scene, camera, view, choice.seq);
    scene["shader"] = "volume";
    scene["nodes"] = starterNodes(vdbFile, choice, folderInScene(choice.seq, sceneDir, relative), shading, out);
    out.scene = std::move(scene);
    return out;
}

namespace {

/// The first string in @a value that is not UTF-8, with where it is.
bool findNonUtf8(const ojson& value, const std::string& at, std::string& where, std::string& text)
{
    if (value.is_string()) {
        if (isUtf8(value.get_ref<const std::string&>())) return false;
        where = at;
        text = value.get<std::string>();
        return true;
    }
    if (value.is_object()) {
        for (const auto& [key, item] : value.items())
            if (findNonUtf8(item, at + "/" + key, where, text)) return true;
    } else if (value.is_array()) {
        for (std::size_t i = 0; i < value.size(); ++i)
            if (findNonUtf8(value[i], at + "/" + std::to_string(i), where, text)) return true;
    }
    return false;
}

} // namespace

std::string sceneFileText(const StarterScene& starter)
{
    std::string where, text;
    if (findNonUtf8(starter.scene, "", where, text))
        throw SceneError("'" + text + "' (the scene's " + where.substr(1) +
                         ") is not UTF-8 text, which a JSON scene file can't hold: rename it" +
                         (where.size() > 9 && where.compare(where.size() - 9, 9, "/FilePath") == 0
                              ? std::string(", write the scene into the cache's own folder")
                              : std::string()) +
                         ", or render the cache itself (vdbshade render FILE.vdb), which takes names as they are");
    return starter.scene.dump(2) + "\n";
}

} // namespace vdbshade::app
