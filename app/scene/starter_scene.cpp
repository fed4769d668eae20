#include "starter_scene.h"

#include "frame_token.h"
#include "plugin_nodes.h"
#include "standard_nodes.h"
#include "terminal_text.h"
#include "vdb_inspect.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>

namespace vdbshade::app {

const char* const kTemperatureGridNames[4] = {"temperature", "heat", "flame", "fire"};

namespace {

using ojson = nlohmann::ordered_json;

/// Kelvin that a temperature grid's value range is mapped onto: from a dull
/// red glow to a bright yellow-white under the blackbody's default tone.
constexpr double kColdKelvin = 500.0;
constexpr double kHotKelvin = 3000.0;
constexpr double kFov = 40.0;
/// Optical depth across the volume's mean width where the density is at its
/// highest: dense enough to read as smoke, thin enough to see into.
constexpr double kDepthAcross = 6.0;
constexpr double kAlbedo = 0.85;
constexpr double kKeyIntensity = 12.0;
/// Emission of the hottest, densest parts against their attenuation.
constexpr double kGlow = 1.0;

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

std::string gridList(const std::vector<GridInfo>& grids)
{
    std::string list;
    for (const GridInfo& g : grids)
        list += (list.empty() ? "" : ", ") + (g.name.empty() ? std::string("(unnamed)") : "'" + g.name + "'") + " " +
                g.valueType;
    return list.empty() ? "none" : list;
}

/// The density: the float grid "density", else the only float fog volume,
/// else the only float grid of any class (a level set, which render warns
/// about).
const GridInfo* pickDensity(const std::vector<GridInfo>& grids)
{
    std::vector<const GridInfo*> floats, fogs;
    for (const GridInfo& g : grids) {
        if (!g.isFloat()) continue;
        if (g.name == "density") return &g;
        floats.push_back(&g);
        if (g.gridClass == "fog volume") fogs.push_back(&g);
    }
    if (fogs.size() == 1) return fogs.front();
    if (floats.size() == 1) return floats.front();
    return nullptr;
}

const GridInfo* pickTemperature(const std::vector<GridInfo>& grids, const GridInfo* density)
{
    for (const char* name : kTemperatureGridNames)
        for (const GridInfo& g : grids)
            if (&g != density && g.isFloat() && !g.empty && g.name == name) return &g;
    return nullptr;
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

ojson reader(const std::string& name, const std::string& path, const std::string& fileName, const std::string& grid)
{
    return ojson{{"name", name},
                 {"type", nodes::kScalarReader},
                 {"params", {{nodes::kFilePath, path}, {nodes::kFileName, fileName}, {nodes::kGridName, grid}}}};
}

} // namespace

bool isVdbFile(const std::string& path)
{
    std::string ext = std::filesystem::path(path).extension().string();
    std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    return ext == ".vdb";
}

namespace {

/// The density grid of @a vdbFile with its world box the union of its boxes
/// over the frames of @a seq (from the files' metadata), so that every frame
/// is in the picture and the start of a simulation with nothing in it yet
/// can be rendered too. Throws SceneError when there is none to use.
GridInfo densityOfSequence(const std::filesystem::path& vdbFile, const std::vector<GridInfo>& grids,
                           const FileSequence& seq)
{
    const GridInfo* picked = pickDensity(grids);
    if (!picked)
        throw SceneError(vdbFile.string() + ": no float grid to use as a density: name one 'density' (grids: " +
                         gridList(grids) + ")");
    GridInfo density = *picked;
    for (int frame : seq.frames) {
        std::string name = seq.fileName;
        const std::filesystem::path other = seq.directory / (ExpandFrameToken(name, frame) + ".vdb");
        std::vector<GridInfo> frameGrids;
        try {
            frameGrids = inspectVdbFile(other, false);
        } catch (const VdbFileError&) {
            continue; // a damaged frame is told of when it is rendered; the others frame the picture
        }
        for (const GridInfo& g : frameGrids) {
            if (g.name != density.name || g.empty) continue;
            if (density.empty) density.worldBounds = g.worldBounds;
            else density.worldBounds.expand(g.worldBounds);
            density.empty = false;
        }
    }
    if (density.empty)
        throw SceneError(vdbFile.string() + ": grid '" + density.name + "' has no active voxels" +
                         (seq.isSequence() ? " in any frame of the sequence" : "") + ": nothing to render");
    readValueRange(vdbFile, density);
    return density;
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

/// The options, camera, lights and background of a starter scene framing
/// @a box, in the scene file format.
void addView(ojson& scene, const BBox& box, const StarterSettings& settings, const FileSequence& seq)
{
    ojson options{{"width", settings.width}, {"height", settings.height}, {"samples", settings.samples}, {"seed", 1}};
    if (seq.isSequence()) options["frames"] = ojson::array({seq.frames.front(), seq.frames.back()});
    scene["options"] = options;
    const Camera camera = frameBox(box, settings.up, kFov, settings.width, settings.height);
    scene["camera"] = {{"position", triple(camera.position)},
                       {"look_at", triple(camera.lookAt)},
                       {"up", triple(camera.up)},
                       {"fov", kFov}};
    ojson lights = ojson::array();
    for (const DirectionalLight& l : keyAndFill(camera, kKeyIntensity))
        lights.push_back({{"direction", triple(l.direction)}, {"color", triple(l.color)}, {"intensity", tidy(l.intensity)}});
    scene["lights"] = lights;
    scene["background"] = ojson::array({0.02, 0.02, 0.025});
}

/// The glow of a temperature grid: its reader, the range node that maps its
/// values into kelvin, and the blackbody node, appended to @a nodeList; the
/// shader's emission linked to the blackbody.
void addGlow(ojson& nodeList, ojson& shaderParams, const GridInfo& temperature, const std::string& path,
             const std::string& fileName, double extinction)
{
    const double lo = temperature.values.known ? temperature.values.min : 0.0;
    const double hi = temperature.values.known && temperature.values.max > lo ? temperature.values.max : lo + 1.0;
    nodeList.push_back(reader("temperature", path, fileName, temperature.name));
    nodeList.push_back({{"name", "kelvin"},
                        {"type", host::kRangeNodeType},
                        {"params",
                         {{"input", {{"link", "temperature"}}},
                          {"input_min", tidy(lo)},
                          {"input_max", tidy(hi)},
                          {"output_min", kColdKelvin},
                          {"output_max", kHotKelvin},
                          {"clamp", true}}}});
    nodeList.push_back({{"name", "glow"}, {"type", nodes::kBlackbody}, {"params", {{nodes::kTemperature, {{"link", "kelvin"}}}}}});
    shaderParams[nodes::kAmbientColor] = {{"link", "glow"}};
    shaderParams[nodes::kAmbientMult] = tidy(kGlow * extinction);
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

StarterScene makeStarterScene(const std::filesystem::path& vdbFile, const StarterSettings& settings,
                              const std::filesystem::path& sceneDir, bool relative)
{
    refuseFrameTokenIn(vdbFile, vdbFile.stem().string(), "file name");
    const std::vector<GridInfo> grids = inspectVdbFile(vdbFile, false);
    const FileSequence seq = findSequence(vdbFile);
    const GridInfo density = densityOfSequence(vdbFile, grids, seq);
    const GridInfo* temperatureInfo = pickTemperature(grids, pickDensity(grids));
    refuseFrameTokenIn(vdbFile, density.name, "grid name");
    if (temperatureInfo) refuseFrameTokenIn(vdbFile, temperatureInfo->name, "grid name");
    const std::string path = folderInScene(seq, sceneDir, relative);

    StarterScene out;
    out.framesOnDisk = seq.frames;
    out.density = density.name;
    out.levelSet = density.levelSet;

    // Shading scaled to the volume: the densest part kDepthAcross deep
    // across the box's mean width, whatever the units of the cache.
    const Vec3 size = density.worldBounds.extents();
    const double width = std::max((size.x() + size.y() + size.z()) / 3.0, 1e-9);
    const double peak = density.values.known && density.values.max > 0 ? density.values.max : 1.0;
    noteNonFinite(vdbFile, density, out.notes);
    const double extinction = tidy(kDepthAcross / (width * peak));

    ojson scene;
    scene["comment"] = "Starter scene of " + vdbFile.filename().string() + ", written by vdbshade; edit freely.";
    addView(scene, density.worldBounds, settings, seq);
    scene["shader"] = "volume";

    ojson nodeList = ojson::array();
    nodeList.push_back(reader("density", path, seq.fileName, density.name));
    ojson shaderParams{{nodes::kDensity, {{"link", "density"}}},
                       {nodes::kDensityBeautyMult, extinction},
                       {nodes::kDensityLightMult, extinction},
                       {nodes::kDiffuseColor, ojson::array({kAlbedo, kAlbedo, kAlbedo})},
                       {nodes::kDiffuseMult, extinction},
                       {nodes::kScatteringPhase, 0.2}};
    if (temperatureInfo) {
        GridInfo temperature = *temperatureInfo;
        readValueRange(vdbFile, temperature);
        noteNonFinite(vdbFile, temperature, out.notes);
        out.temperature = temperature.name;
        addGlow(nodeList, shaderParams, temperature, path, seq.fileName, extinction);
    }
    nodeList.push_back({{"name", "volume"}, {"type", nodes::kVolumeShader}, {"params", shaderParams}});
    scene["nodes"] = nodeList;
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
