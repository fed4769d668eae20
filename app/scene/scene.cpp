/*
 * Turns JSON scene text into a SceneDesc, then a SceneDesc into nodes, values and links in a host
 * universe. loadScene, parseScene and readScene all end in readSource, where a SceneReader checks
 * the document and throws SceneError naming the place at fault. Node parameters stay raw JSON
 * there, because their types are known only once buildScene has created the nodes and applySetting
 * sees the declarations. Links are collected as PendingLink entries and made in a separate pass.
 * Once the universe is built, frameFileNames has to run before the first setReaderFrames, which
 * overwrites the FileName values it records.
 */
#include "scene.h"

#include "environment_map.h"
#include "frames.h"
#include "grid_file.h"
#include "plugin_nodes.h"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <initializer_list>
#include <limits>
#include <set>

namespace vdbshade::app {

using nlohmann::json;

namespace {

/// "a string", "a number", ... for messages about a JSON value.
std::string describe(const json& v)
{
    // The result completes a sentence ending in "got ", so an array is described by its length: a
    // vector with two entries reads "expected [x, y, z] (three numbers), got an array of 2".
    switch (v.type()) {
    case json::value_t::null: return "null";
    case json::value_t::boolean: return v.get<bool>() ? "true" : "false";
    // Quoted as it is: the message is escaped where it is printed, and a
    // string that is not UTF-8 (a path, a --set value) can't be dumped.
    case json::value_t::string: return "the string \"" + v.get<std::string>() + "\"";
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
    case json::value_t::number_float: return "the number " + v.dump();
    case json::value_t::array: return "an array of " + std::to_string(v.size());
    case json::value_t::object: return "an object";
    default: return "a value of another kind";
    }
}

/// A NUL inside a string would cut it short wherever it is read as C text
/// (a node reads its FileName so), but not where it is read whole.
bool holdsNul(const json& v)
{
    // The type test has to come first, since get_ref throws on a value that is not a string. With
    // it in front, a caller may pass a value of another type and gets false.
    return v.is_string() && v.get_ref<const std::string&>().find('\0') != std::string::npos;
}
const char* const kNulMessage = "the string holds a NUL character (\\u0000)";

/// Reads the parts of a scene file, each failure naming its place.
class SceneReader
{
public:
    // Keeps only a reference, so the source must outlive the reader. In readSource the shared
    // pointer in the SceneDesc holds it.
    explicit SceneReader(const JsonSource& source) : mSource(source) {}

    // The pointer is a JSON pointer into the document, with "" for the root. Callers rely on this
    // not returning: they use the value straight after a failed check, and lightKind ends in this
    // call without a return.
    [[noreturn]] void fail(const std::string& pointer, const std::string& message) const
    {
        throw SceneError(mSource.where(pointer) + ": " + message);
    }

    // Checks that the value is an object with no key outside the given list, so a misspelt key is
    // an error rather than a setting silently ignored. It does not ask that a key be present;
    // callers test for those they need. The result is the argument itself, still a reference into
    // the document.
    const json& object(const json& v, const std::string& pointer, const std::string& what,
                       const std::vector<const char*>& keys) const
    {
        if (!v.is_object()) fail(pointer, what + ": expected an object, got " + describe(v));
        for (const auto& item : v.items()) {
            bool known = false;
            std::string list;
            for (const char* k : keys) {
                known = known || item.key() == k;
                list += (list.empty() ? "" : ", ") + std::string(k);
            }
            // The key is escaped in the pointer because one holding a '/' would otherwise read as
            // two steps down the document. The message shows it as written.
            if (!known)
                fail(pointer + "/" + JsonSource::escapeToken(item.key()),
                     what + ": unknown key \"" + item.key() + "\" (expected one of: " + list + ")");
        }
        return v;
    }

    // Integers are accepted too and widened to double. The finite check matters for a document
    // handed over in memory, which can hold an infinity or a NaN although JSON text has no way to
    // write one.
    double number(const json& v, const std::string& pointer, const std::string& what) const
    {
        if (!v.is_number()) fail(pointer, what + ": expected a number, got " + describe(v));
        const double d = v.get<double>();
        if (!std::isfinite(d)) fail(pointer, what + ": expected a finite number");
        return d;
    }

    // Both bounds are inclusive, so a limit that must itself be refused is passed as a value
    // slightly inside it. The range text is used only in the message and has to be kept in step
    // with the bounds by hand.
    double number(const json& v, const std::string& pointer, const std::string& what, double lo,
                  double hi, const char* range) const
    {
        const double d = number(v, pointer, what);
        if (!(d >= lo && d <= hi)) fail(pointer, what + ": expected " + range + ", got " + v.dump());
        return d;
    }

    int64_t integer(const json& v, const std::string& pointer, const std::string& what, int64_t lo,
                    int64_t hi) const
    {
        // A whole number written with a fraction or an exponent counts as an integer: 3.0 and 1e3
        // pass, while 2.5 fails because its floor is 2.
        const bool whole = v.is_number_integer() ||
                           (v.is_number_float() && std::floor(v.get<double>()) == v.get<double>());
        if (!whole) fail(pointer, what + ": expected an integer, got " + describe(v));
        const double d = v.get<double>();
        if (d < double(lo) || d > double(hi))
            fail(pointer, what + ": expected an integer from " + std::to_string(lo) + " to " +
                              std::to_string(hi) + ", got " + v.dump());
        return v.is_number_unsigned() ? int64_t(v.get<uint64_t>()) : v.get<int64_t>();
    }

    // The shape is checked first, so a wrong length or a non-number gets one message about the
    // whole vector. The calls to number then refuse components that are not finite, placed at the
    // array rather than at the component.
    Vec3 vec3(const json& v, const std::string& pointer, const std::string& what) const
    {
        if (!v.is_array() || v.size() != 3 || !v[0].is_number() || !v[1].is_number() ||
            !v[2].is_number())
            fail(pointer, what + ": expected [x, y, z] (three numbers), got " + describe(v));
        return Vec3(number(v[0], pointer, what), number(v[1], pointer, what),
                    number(v[2], pointer, what));
    }

    // An empty string passes. Callers that can't use one, such as readNodes for a name, check for
    // it themselves.
    std::string string(const json& v, const std::string& pointer, const std::string& what) const
    {
        if (!v.is_string()) fail(pointer, what + ": expected a string, got " + describe(v));
        if (holdsNul(v)) fail(pointer, what + ": " + kNulMessage);
        return v.get<std::string>();
    }

private:
    const JsonSource& mSource;
};

/// The option @a key of the options @a v, when given, into @a flag: true
/// or false.
void readFlag(const SceneReader& r, const json& v, const std::string& key, bool& flag)
{
    // A missing key leaves the flag as it was, so the default set in RenderOptions stands.
    if (!v.contains(key)) return;
    if (!v[key].is_boolean())
        r.fail("/options/" + key, "options." + key + ": expected true or false, got " + describe(v[key]));
    flag = v[key].get<bool>();
}

// Overwrites only the fields whose keys are given; the others keep the values the caller's
// RenderOptions came with. The keys are checked before any value, so an unknown key is reported
// first.
void readOptions(const SceneReader& r, const json& v, RenderOptions& o)
{
    const std::string at = "/options";
    r.object(v, at, "options",
             {"width", "height", "step", "shadow_step", "frame", "frames", "seed", "samples",
              "transmittance_cutoff", "skip_empty_space", "shadow_cache", "allow_warnings", "scattering", "bounces"});
    // The limit on width and on height, 65536 pixels each.
    const int64_t maxSize = 1 << 16;
    const double huge = std::numeric_limits<double>::max();
    if (v.contains("width")) o.width = int(r.integer(v["width"], at + "/width", "options.width", 1, maxSize));
    if (v.contains("height"))
        o.height = int(r.integer(v["height"], at + "/height", "options.height", 1, maxSize));
    if (v.contains("step"))
        o.step = r.number(v["step"], at + "/step", "options.step", 0, huge, "a number >= 0 (0: automatic)");
    if (v.contains("shadow_step"))
        o.shadowStep = r.number(v["shadow_step"], at + "/shadow_step", "options.shadow_step", 0, huge,
                                "a number >= 0 (0: automatic)");
    // Frame numbers are stored as int, so the limits of 32 bits are checked before the narrowing
    // casts below. Negative frames are allowed.
    const int64_t minFrame = std::numeric_limits<int32_t>::min();
    const int64_t maxFrame = std::numeric_limits<int32_t>::max();
    if (v.contains("frame") && v.contains("frames"))
        r.fail(at + "/frames", "options: give \"frame\" or \"frames\", not both");
    // A single frame is stored as a range whose first and last are equal, so code that walks the
    // range needs no special case.
    if (v.contains("frame"))
        o.frame = o.lastFrame = int(r.integer(v["frame"], at + "/frame", "options.frame", minFrame, maxFrame));
    if (v.contains("frames")) {
        const json& f = v["frames"];
        if (!f.is_array() || f.size() != 2)
            r.fail(at + "/frames", "options.frames: expected [first, last], got " + describe(f));
        o.frame = int(r.integer(f[0], at + "/frames", "options.frames", minFrame, maxFrame));
        // The first frame is the lower bound of the last, so this also refuses a reversed range:
        // [10, 5] fails with "expected an integer from 10", while [5, 5] is one frame. The first
        // must therefore be stored before this line runs.
        o.lastFrame = int(r.integer(f[1], at + "/frames", "options.frames", o.frame, maxFrame));
        // An empty text means the count is acceptable; otherwise the text is the reason and
        // becomes the message.
        if (const std::string many = frameCountProblem(o.frame, o.lastFrame); !many.empty())
            r.fail(at + "/frames", "options.frames: " + many);
    }
    if (v.contains("seed"))
        o.seed = uint64_t(r.integer(v["seed"], at + "/seed", "options.seed", 0,
                                    std::numeric_limits<int64_t>::max()));
    if (v.contains("samples"))
        o.samples = int(r.integer(v["samples"], at + "/samples", "options.samples", 1, 65536));
    // The upper bound stands just under 1 because number() would accept the bound itself, and a
    // cutoff of 1 must not pass.
    if (v.contains("transmittance_cutoff"))
        o.cutoff = r.number(v["transmittance_cutoff"], at + "/transmittance_cutoff",
                            "options.transmittance_cutoff", 0, 0.999999, "a number from 0 to below 1");
    readFlag(r, v, "skip_empty_space", o.skipEmptySpace);
    readFlag(r, v, "shadow_cache", o.shadowCache);
    if (v.contains("scattering")) {
        const std::string scattering = r.string(v["scattering"], at + "/scattering", "options.scattering");
        if (!parseScattering(scattering, o.scattering))
            r.fail(at + "/scattering", "options.scattering: expected \"single\", \"fast\" or \"exact\", got \"" + scattering + "\"");
    }
    if (v.contains("bounces"))
        o.bounces = int(r.integer(v["bounces"], at + "/bounces", "options.bounces", 1, kMaxBounces));
    readFlag(r, v, "allow_warnings", o.allowWarnings);
}

// Fields not given keep their defaults, and the checks at the end run on the combined result. A
// scene that sets only "position" can thus fail because it landed on the default look_at.
void readCamera(const SceneReader& r, const json& v, Camera& c)
{
    const std::string at = "/camera";
    r.object(v, at, "camera", {"position", "look_at", "up", "fov"});
    if (v.contains("position")) c.position = r.vec3(v["position"], at + "/position", "camera.position");
    if (v.contains("look_at")) c.lookAt = r.vec3(v["look_at"], at + "/look_at", "camera.look_at");
    if (v.contains("up")) c.up = r.vec3(v["up"], at + "/up", "camera.up");
    if (v.contains("fov"))
        c.fov = r.number(v["fov"], at + "/fov", "camera.fov", 1e-3, 179.0,
                         "an angle in degrees between 0 and 179");
    const Vec3 forward = c.lookAt - c.position;
    if (forward.length() <= 0) r.fail(at, "camera: look_at must differ from position");
    // The length of a cross product is the product of both lengths and the sine of the angle
    // between them, so this tests the sine against 1e-12 whatever the lengths. With forward (0, 0,
    // -5) and up (0, 2, 0) it compares 10 with 1e-11 and passes. A zero up gives 0 <= 0 and fails,
    // which is why the comparison is not strict.
    if (forward.cross(c.up).length() <= 1e-12 * forward.length() * c.up.length())
        r.fail(at + (v.contains("up") ? "/up" : ""),
               "camera: up must not be zero or point along the viewing direction");
}

/// The keys of a light of each kind, "type" first.
std::vector<const char*> lightKeys(Light::Kind kind)
{
    // These lists decide what a light may hold: readLights passes them to object(), so a cone
    // angle on a point light is refused as an unknown key. A key read in readLights or readSky has
    // to be listed here as well.
    switch (kind) {
    case Light::Kind::Point: return {"type", "position", "color", "intensity"};
    case Light::Kind::Environment: return {"type", "color", "intensity", "zenith", "horizon", "map", "up"};
    case Light::Kind::Spot:
        return {"type", "position", "direction", "color", "intensity", "cone_angle", "cone_edge"};
    default: return {"type", "direction", "color", "intensity"};
    }
}

// Runs before the light's keys are checked, because the kind decides which keys are allowed. A
// light without "type" is directional. A value that is not an object gets the same answer here,
// and the object() call that follows in readLights reports it.
Light::Kind lightKind(const SceneReader& r, const json& l, const std::string& at, const std::string& what)
{
    if (!l.is_object() || !l.contains("type")) return Light::Kind::Directional;
    const std::string type = r.string(l["type"], at + "/type", what + ".type");
    if (type == "directional") return Light::Kind::Directional;
    if (type == "point") return Light::Kind::Point;
    if (type == "spot") return Light::Kind::Spot;
    if (type == "environment") return Light::Kind::Environment;
    r.fail(at + "/type", what + ".type: expected \"directional\", \"point\", \"spot\" or \"environment\", got \"" +
                             type + "\"");
}

/// The unit vector under @a key of light @a l.
Vec3 lightAxis(const SceneReader& r, const json& l, const char* key, const std::string& at, const std::string& what)
{
    // The key must be present: indexing a const JSON object with a missing key is undefined.
    // Callers test with contains first.
    const std::string where = at + "/" + key, name = what + "." + key;
    Vec3 axis = r.vec3(l[key], where, name);
    // Checked before normalizing, since a zero vector has no direction and would be divided by its
    // zero length. Other lengths are fine: (0, 0, -2) becomes (0, 0, -1).
    if (axis.length() <= 0) r.fail(where, name + ": must not be zero");
    axis.normalize();
    return axis;
}

/// The sky of environment light @a l into @a light: a zenith and a horizon
/// colour, both or neither, or a map read from an EXR file (a relative name
/// from @a folder, the scene file's); and the way up.
void readSky(const SceneReader& r, const json& l, const std::string& at, const std::string& what,
             const std::filesystem::path& folder, Light& light)
{
    // The two are unequal exactly when one colour is given without the other. From here on,
    // testing for "zenith" alone stands for both, as the tests below do.
    if (l.contains("zenith") != l.contains("horizon"))
        r.fail(at, what + ": a sky needs both \"zenith\" and \"horizon\" colours");
    if (l.contains("map")) {
        if (l.contains("zenith"))
            r.fail(at + "/map", what + ": either a \"map\" or a sky's \"zenith\" and \"horizon\", not both");
        light.mapFile = r.string(l["map"], at + "/map", what + ".map");
        try {
            // The map is loaded while the scene is read, so a bad map stops the reading rather
            // than the render. Joining paths keeps an absolute mapFile as it is; only a relative
            // one is placed under the folder.
            light.map = EnvironmentMap::load((folder / light.mapFile).string());
        } catch (const EnvironmentMapError& e) {
            r.fail(at + "/map", what + ".map: \"" + light.mapFile + "\" is no environment map: " + e.what());
        }
    }
    if (l.contains("zenith")) {
        light.zenith = r.vec3(l["zenith"], at + "/zenith", what + ".zenith");
        light.horizon = r.vec3(l["horizon"], at + "/horizon", what + ".horizon");
    }
    if (l.contains("up")) light.up = lightAxis(r, l, "up", at, what);
}

void readLights(const SceneReader& r, const json& v, const std::filesystem::path& folder, std::vector<Light>& lights)
{
    // Lights are appended in file order, each starting from a fresh Light, so a key left out takes
    // the default and not the previous light's value.
    if (!v.is_array()) r.fail("/lights", "lights: expected an array of lights, got " + describe(v));
    for (std::size_t i = 0; i < v.size(); ++i) {
        const std::string at = "/lights/" + std::to_string(i);
        const std::string what = "lights[" + std::to_string(i) + "]";
        Light light;
        light.kind = lightKind(r, v[i], at, what);
        // Past this call the light is known to be an object holding only the keys of its kind, and
        // the checks below depend on that.
        const json& l = r.object(v[i], at, what, lightKeys(light.kind));
        if (light.kind == Light::Kind::Point || light.kind == Light::Kind::Spot) {
            if (!l.contains("position")) r.fail(at, what + ": needs a \"position\" [x, y, z]");
            light.position = r.vec3(l["position"], at + "/position", what + ".position");
        }
        if (light.kind == Light::Kind::Directional || light.kind == Light::Kind::Spot) {
            if (!l.contains("direction")) r.fail(at, what + ": needs a \"direction\" [x, y, z]");
            light.direction = lightAxis(r, l, "direction", at, what);
        }
        if (light.kind == Light::Kind::Environment) readSky(r, l, at, what, folder, light);
        // No test of the kind is needed for the two cone keys: only the spot light's key list
        // admits them, so for another kind object() has already failed.
        if (l.contains("cone_angle"))
            light.coneAngle = r.number(l["cone_angle"], at + "/cone_angle", what + ".cone_angle", 1e-3, 180.0,
                                       "an angle in degrees above 0 and at most 180");
        if (l.contains("cone_edge"))
            light.coneEdge = r.number(l["cone_edge"], at + "/cone_edge", what + ".cone_edge", 0.0, 180.0,
                                      "an angle in degrees from 0 to 180");
        if (l.contains("color")) light.color = r.vec3(l["color"], at + "/color", what + ".color");
        if (l.contains("intensity"))
            light.intensity = r.number(l["intensity"], at + "/intensity", what + ".intensity");
        lights.push_back(light);
    }
}

void readBackground(const SceneReader& r, const json& v, double (&bg)[4])
{
    // The length check also protects the loop below, which writes one entry of the four-element
    // array per value.
    if (!v.is_array() || (v.size() != 3 && v.size() != 4))
        r.fail("/background", "background: expected [r, g, b] or [r, g, b, a], got " + describe(v));
    for (std::size_t i = 0; i < v.size(); ++i) bg[i] = r.number(v[i], "/background", "background");
    // Three values give an opaque background: [0.1, 0.2, 0.3] is stored with alpha 1.
    if (v.size() == 3) bg[3] = 1.0;
}

BBox readBounds(const SceneReader& r, const json& v)
{
    r.object(v, "/bounds", "bounds", {"min", "max"});
    if (!v.contains("min") || !v.contains("max"))
        r.fail("/bounds", "bounds: expected {\"min\": [x, y, z], \"max\": [x, y, z]}");
    const BBox box(r.vec3(v["min"], "/bounds/min", "bounds.min"), r.vec3(v["max"], "/bounds/max", "bounds.max"));
    // The comparison is strict on each axis, so a flat or empty box is refused along with a
    // reversed one. For example, min (0, 0, 0) with max (1, 1, 0) fails on z.
    if (!(box.min().x() < box.max().x() && box.min().y() < box.max().y() && box.min().z() < box.max().z()))
        r.fail("/bounds", "bounds: min must be below max on every axis");
    return box;
}

/// A reader's "frame_files": {"FRAME": "NAME", ...}, each name a file name
/// without ".vdb" and without a folder.
std::map<int, std::string> readFrameFiles(const SceneReader& r, const json& v, const NodeDesc& node)
{
    // Uses the node's pointer and name for its messages, so readNodes has to fill both in before
    // calling.
    const std::string at = node.pointer + "/frame_files", what = "node '" + node.name + "': frame_files";
    if (!v.is_object()) r.fail(at, what + ": expected {\"FRAME\": \"file name\", ...}, got " + describe(v));
    std::map<int, std::string> names;
    for (const auto& item : v.items()) {
        const std::string place = at + "/" + JsonSource::escapeToken(item.key());
        std::vector<int> frame;
        // parseFrames can give several frames for one text, while a key must stand for exactly
        // one, hence the test for a comma and for a size of 1.
        if (item.key().find_first_of(",") != std::string::npos || !parseFrames(item.key(), frame) || frame.size() != 1)
            r.fail(place, what + ": \"" + item.key() + "\" is no frame number");
        const std::string name = r.string(item.value(), place, what + "." + item.key());
        if (name.empty() || name.find('/') != std::string::npos)
            r.fail(place, what + "." + item.key() + ": expected a file name without its folder, got \"" + name + "\"");
        // If two keys parse to the same frame, the one visited later replaces the other.
        names[frame.front()] = name;
    }
    return names;
}

// Reads names, types and raw settings without judging whether a type exists or a value suits its
// parameter. Those checks need the host's declarations and happen in createNodes and applySetting.
void readNodes(const SceneReader& r, const json& v, std::vector<NodeDesc>& nodes)
{
    if (!v.is_array()) r.fail("/nodes", "nodes: expected an array of nodes, got " + describe(v));
    std::set<std::string> names;
    for (std::size_t i = 0; i < v.size(); ++i) {
        NodeDesc node;
        // Set first because the messages below and readFrameFiles build their places from it.
        node.pointer = "/nodes/" + std::to_string(i);
        const std::string what = "nodes[" + std::to_string(i) + "]";
        const json& n = r.object(v[i], node.pointer, what, {"name", "type", "params", "frame_files"});
        if (!n.contains("name")) r.fail(node.pointer, what + ": needs a \"name\"");
        if (!n.contains("type")) r.fail(node.pointer, what + ": needs a \"type\"");
        node.name = r.string(n["name"], node.pointer + "/name", what + ".name");
        node.type = r.string(n["type"], node.pointer + "/type", what + ".type");
        if (node.name.empty()) r.fail(node.pointer + "/name", what + ".name: must not be empty");
        // Names must be unique because links, --set overrides and "shader" refer to nodes by name.
        // insert answers false in its second member when the name is already in the set.
        if (!names.insert(node.name).second)
            r.fail(node.pointer + "/name", "node '" + node.name + "': a node of that name exists already");
        if (n.contains("params")) {
            const std::string at = node.pointer + "/params";
            if (!n["params"].is_object())
                r.fail(at, "node '" + node.name + "': params: expected an object, got " + describe(n["params"]));
            // Each setting carries its own pointer, so a value refused later, while the universe
            // is built, can still be reported at its line in the file.
            for (const auto& item : n["params"].items())
                node.params.push_back({item.key(), item.value(), at + "/" + JsonSource::escapeToken(item.key())});
        }
        if (n.contains("frame_files")) node.frameFiles = readFrameFiles(r, n["frame_files"], node);
        nodes.push_back(std::move(node));
    }
}

std::string expectedFor(host::ParamType type)
{
    // Only Float and RGB mention a link, matching the test in applySetting that refuses links for
    // other types. The two have to change together.
    switch (type) {
    case host::ParamType::Int: return "an integer";
    case host::ParamType::Bool: return "true or false";
    case host::ParamType::Float: return "a number or {\"link\": \"<node>\"}";
    case host::ParamType::RGB: return "[r, g, b] (three numbers) or {\"link\": \"<node>\"}";
    case host::ParamType::Vector: return "[x, y, z] (three numbers)";
    case host::ParamType::String: return "a string";
    }
    return "a value";
}

bool isLink(const json& v)
{
    // Exactly one key is required: {"link": "a", "x": 1} is no link and is later refused as an
    // object of the wrong type. Whether the link's value is a string is left to applySetting,
    // which has a message for it.
    return v.is_object() && v.size() == 1 && v.contains("link");
}

bool isTriple(const json& v)
{
    // The order matters: elements are looked at only once the value is known to be an array of
    // three.
    return v.is_array() && v.size() == 3 && v[0].is_number() && v[1].is_number() && v[2].is_number();
}

/// Whether a JSON number fits a float parameter: within single precision's
/// range (beyond it, it would become an infinity).
bool fitsFloat(const json& v)
{
    // The value must be a number already. It is compared as a double, before narrowing, so 1e39 is
    // still visible as too large; a NaN compares false and is refused too.
    return std::abs(v.get<double>()) <= double(std::numeric_limits<float>::max());
}

bool triplesFitFloat(const json& v)
{
    // Indexes three elements unchecked, so isTriple must have accepted the value first.
    return fitsFloat(v[0]) && fitsFloat(v[1]) && fitsFloat(v[2]);
}

// The start of a message; callers append the offending number.
const char* const kBeyondFloat = "a number beyond single precision's range (3.4e38), got ";

/// Sets parameter @a index, declared as @a decl, from a JSON value of its
/// type. Answers an empty text, or what is wrong with the value.
std::string setFromJson(host::Universe& u, Node* node, int index, const host::ParamDecl& decl, const json& v)
{
    // A lambda, so the text is put together only when a value is refused.
    const auto bad = [&] { return "expected " + expectedFor(decl.type) + ", got " + describe(v); };
    switch (decl.type) {
    case host::ParamType::Int: {
        const bool whole = v.is_number_integer() ||
                           (v.is_number_float() && std::floor(v.get<double>()) == v.get<double>());
        if (!whole) return bad();
        // A double holds each 32-bit integer exactly, so the comparison is precise: 2147483647
        // passes and 2147483648 is refused. The cast below is then within range.
        const double d = v.get<double>();
        if (d < std::numeric_limits<int32_t>::min() || d > std::numeric_limits<int32_t>::max())
            return "expected a 32-bit integer, got " + v.dump();
        u.setInt(node, index, int32_t(d));
        return {};
    }
    case host::ParamType::Bool:
        if (!v.is_boolean()) return bad();
        u.setBool(node, index, v.get<bool>());
        return {};
    case host::ParamType::Float:
        if (!v.is_number()) return bad();
        if (!fitsFloat(v)) return kBeyondFloat + v.dump();
        u.setFloat(node, index, v.get<float>());
        return {};
    case host::ParamType::RGB:
        if (!isTriple(v)) return bad();
        if (!triplesFitFloat(v)) return kBeyondFloat + v.dump();
        u.setRGB(node, index, RGB{v[0].get<float>(), v[1].get<float>(), v[2].get<float>()});
        return {};
    case host::ParamType::Vector:
        if (!isTriple(v)) return bad();
        if (!triplesFitFloat(v)) return kBeyondFloat + v.dump();
        u.setVector(node, index, Vector{v[0].get<float>(), v[1].get<float>(), v[2].get<float>()});
        return {};
    case host::ParamType::String:
        if (!v.is_string()) return bad();
        // Checked here as well as in SceneReader::string, because parameter values reach this
        // point as raw JSON that reader never looked into.
        if (holdsNul(v)) return kNulMessage;
        u.setString(node, index, v.get<std::string>());
        return {};
    }
    // Reached only for a type that is none of the cases above, since each case returns.
    return bad();
}

/// The value of an override's text, as JSON of the parameter's type: a
/// string parameter takes the text as it stands; "@name" links; "r,g,b"
/// gives three numbers; anything else is read as a JSON value.
json overrideValue(const ParamOverride& o, host::ParamType type)
{
    // Comes before the test for '@', so a string parameter can hold a text that starts with '@'
    // and it is not taken for a link.
    if (type == host::ParamType::String) return o.value;
    // "@noise" becomes {"link": "noise"}, the form used in a scene file, so applySetting handles
    // both alike.
    if (!o.value.empty() && o.value[0] == '@') return json{{"link", o.value.substr(1)}};
    std::string text = o.value;
    // Adds the brackets that make the short form a JSON array: "1,0.5,0" is parsed as "[1,0.5,0]".
    // A text that already starts with '[' is left alone.
    if ((type == host::ParamType::RGB || type == host::ParamType::Vector) && !text.empty() &&
        text.front() != '[')
        text = "[" + text + "]";
    try {
        return json::parse(text);
    } catch (const json::exception&) { // malformed, or a number out of range
        // No type that gets this far accepts a string, so setFromJson refuses it and quotes what
        // was typed: "abc" for a float gives "expected a number ..., got the string "abc"".
        return o.value; // reported as a string of the wrong type
    }
}

/// The host's refusal of a chain of links too deep, placed at the node of
/// the scene that heads it.
[[noreturn]] void chainTooDeep(const SceneDesc& scene, const host::LinkDepthError& e)
{
    const std::string& head = host::nodeName(e.head());
    std::string where = scene.where("");
    // The whole scene is the fallback place, used when no description has the name. Names are
    // unique in a scene that was read, so at most one matches there.
    for (const NodeDesc& d : scene.nodes)
        if (d.name == head) where = scene.where(d.pointer);
    throw SceneError(where + ": node '" + head + "' heads a chain of more than " +
                     std::to_string(host::kMaxLinkDepth) + " links, the most a scene may have");
}

std::string paramList(const host::NodeType& type)
{
    std::string list;
    for (const host::ParamDecl& p : type.params) list += (list.empty() ? "" : ", ") + p.name;
    return list;
}

/// Where a setting comes from, for messages: a part of the scene file, or a
/// --set argument. The file's line and column are found only when a message
/// needs them: finding them reads the text up to the part, and a scene of
/// many nodes would otherwise be read once per parameter.
struct Place
{
    // Not owned: the scene must outlive the Place, and so also the pending links that hold copies
    // of it. A null pointer means the setting came from --set and the text is used.
    const SceneDesc* scene = nullptr;
    std::string pointer; ///< in the scene file, with scene
    std::string text;    ///< without

    std::string str() const { return scene ? scene->where(pointer) : text; }
};

/// A link of the scene, made once every node exists.
struct PendingLink
{
    // Belongs to the universe. The source is kept as a name instead, since its node may not exist
    // yet when the link is collected.
    Node* target;
    int index; ///< of the parameter
    std::string param;
    std::string source;
    Place where;
};

/// Applies one parameter setting, value or link, to the parameter @a param
/// found at @a index (-1: the node has none); @a where names its place in
/// messages. Links are only collected into @a links.
void applySetting(host::Universe& u, Node* node, int index, const std::string& param, const json& value,
                  const Place& where, std::vector<PendingLink>& links)
{
    // Called only on failure, so the costly search for line and column behind where.str() is not
    // made for settings that are fine.
    const auto context = [&] {
        return where.str() + ": node '" + host::nodeName(node) + "', parameter '" + param + "': ";
    };
    // Has to precede the lookup below: -1 converted to size_t would index far past the end of the
    // parameters.
    if (index < 0)
        throw SceneError(where.str() + ": node '" + host::nodeName(node) + "' (" + host::nodeTypeOf(node).name +
                         ") has no parameter '" + param + "' (it has: " + paramList(host::nodeTypeOf(node)) + ")");
    const host::ParamDecl& decl = host::nodeTypeOf(node).params[std::size_t(index)];
    // Links are sorted out before setFromJson, which knows plain values only and would refuse the
    // object.
    if (isLink(value)) {
        if (!value["link"].is_string())
            throw SceneError(context() + "expected {\"link\": \"<node>\"} with a node name, got " +
                             describe(value["link"]));
        if (decl.type != host::ParamType::Float && decl.type != host::ParamType::RGB)
            throw SceneError(context() + "a " + host::typeName(uint8_t(decl.type)) +
                             " parameter can't be linked; expected " + expectedFor(decl.type));
        links.push_back({node, index, param, value["link"].get<std::string>(), where});
        return;
    }
    // Two kinds of refusal end as a SceneError: a JSON value of the wrong type or range, returned
    // as text, and the host's own objection, thrown as a HostError.
    try {
        const std::string problem = setFromJson(u, node, index, decl, value);
        if (!problem.empty()) throw SceneError(context() + problem);
    } catch (const host::HostError& e) {
        throw SceneError(where.str() + ": " + e.what());
    }
}

} // namespace

std::string SceneDesc::where(const std::string& pointer) const
{
    // Without a JSON source there is no line to look up, so the file name alone stands for the
    // place.
    return source ? source->where(pointer) : file.string();
}

namespace {

SceneDesc readSource(std::shared_ptr<const JsonSource> source, const std::filesystem::path& file)
{
    SceneDesc scene;
    // Made absolute once, here, so that names relative to the scene's folder keep their meaning if
    // the working directory changes later. The lights and nodes are resolved against this path.
    scene.file = std::filesystem::absolute(file).lexically_normal();
    scene.source = std::move(source);
    // The source must have been moved into the scene before this line, as the reader refers to the
    // object held there. That object stays where it is when the scene is returned.
    const SceneReader r(*scene.source);
    const json& root = scene.source->root();
    r.object(root, "", "scene",
             {"comment", "options", "camera", "lights", "background", "shader", "bounds", "nodes"});

    if (root.contains("options")) readOptions(r, root["options"], scene.options);
    scene.hasCamera = root.contains("camera");
    if (scene.hasCamera) readCamera(r, root["camera"], scene.camera);
    if (root.contains("lights")) readLights(r, root["lights"], scene.file.parent_path(), scene.lights);
    if (root.contains("background")) readBackground(r, root["background"], scene.background);
    if (root.contains("bounds")) scene.bounds = readBounds(r, root["bounds"]);
    if (root.contains("nodes")) readNodes(r, root["nodes"], scene.nodes);

    // Checked after the nodes have been read, wherever "shader" stands in the file, because the
    // name is looked up among them. A scene without the key leaves the choice to shaderNode.
    if (root.contains("shader")) {
        scene.shader = r.string(root["shader"], "/shader", "shader");
        const NodeDesc* found = nullptr;
        for (const NodeDesc& n : scene.nodes)
            if (n.name == scene.shader) found = &n;
        if (!found) r.fail("/shader", "shader: there is no node named '" + scene.shader + "'");
        if (found->type != nodes::kVolumeShader)
            r.fail("/shader", "shader: node '" + scene.shader + "' is a " + found->type + ", not a " +
                                  nodes::kVolumeShader + " (a volume shader)");
    }
    return scene;
}

} // namespace

// The file is not opened here: its path serves messages and the folder that relative names start
// from. Syntax errors are passed on as SceneError, so a caller handles bad syntax and bad content
// alike.
SceneDesc parseScene(const std::string& text, const std::filesystem::path& file)
{
    std::shared_ptr<const JsonSource> source;
    try {
        source = std::make_shared<JsonSource>(text, file.string());
    } catch (const JsonSyntaxError& e) {
        throw SceneError(e.what());
    }
    return readSource(std::move(source), file);
}

SceneDesc readScene(nlohmann::json root, const std::filesystem::path& file)
{
    // For a document already held as JSON. It skips parsing but goes through the same checks as a
    // file.
    return readSource(std::make_shared<JsonSource>(JsonSource::inMemory(std::move(root), file.string())), file);
}

SceneDesc loadScene(const std::filesystem::path& file)
{
    // Only a regular file of bounded size is read: a FIFO or a device
    // (/dev/zero) could block or never end.
    std::error_code ec;
    // status follows symbolic links, so a link to a regular file is accepted. Errors arrive in ec
    // instead of being thrown, and are reported as a SceneError.
    const std::filesystem::file_status status = std::filesystem::status(file, ec);
    if (ec || !std::filesystem::exists(status) || std::filesystem::is_directory(status))
        throw SceneError(file.string() + ": cannot read the scene file");
    if (!std::filesystem::is_regular_file(status))
        throw SceneError(file.string() + ": the scene file is not a regular file");
    // Tested before the size, so a grid file larger than a scene may be still gets the message
    // that explains how to use it.
    if (startsAsVdbFile(file))
        throw SceneError(file.string() + ": a .vdb grid file, not a scene file; 'vdbshade scene " + file.string() +
                         " -o scene.json' writes a scene that reads it");
    const std::uintmax_t size = std::filesystem::file_size(file, ec);
    if (ec) throw SceneError(file.string() + ": cannot read the scene file");
    if (size > kMaxSceneBytes)
        throw SceneError(file.string() + ": the scene file has " + std::to_string(size) + " bytes, more than the " +
                         std::to_string(kMaxSceneBytes) + " a scene may have");
    // Opened as binary so that no line ending is translated; otherwise the bytes read could differ
    // from the file's size, which is checked below.
    std::ifstream in(file, std::ios::binary);
    if (!in) throw SceneError(file.string() + ": cannot read the scene file");
    std::string text(std::size_t(size), '\0');
    in.read(text.data(), std::streamsize(size));
    // Comparing the count catches a file that became shorter after its size was taken; the text
    // would otherwise end in NUL characters.
    if (in.bad() || std::size_t(in.gcount()) != size) throw SceneError(file.string() + ": cannot read the scene file");
    return parseScene(text, file);
}

ParamOverride parseOverride(const std::string& text)
{
    // Splits at the first '=' and at the last '.' before it, so a node name may contain dots and a
    // value may contain both. "a.b.FilePath=x.y=z" gives node "a.b", parameter "FilePath" and
    // value "x.y=z".
    const std::size_t eq = text.find('=');
    const std::size_t dot = eq == std::string::npos ? std::string::npos : text.rfind('.', eq);
    // The last two tests refuse an empty node name (".p=1") and an empty parameter name ("n.=1").
    // An empty value, as in "n.p=", is allowed.
    if (eq == std::string::npos || dot == std::string::npos || dot == 0 || dot + 1 == eq)
        throw SceneError("--set " + text + ": expected NODE.PARAM=VALUE");
    return ParamOverride{text.substr(0, dot), text.substr(dot + 1, eq - dot - 1), text.substr(eq + 1), text};
}

int paramIndex(const Node* node, std::string_view param)
{
    return host::nodeTypeOf(node).paramIndex(param);
}

namespace {

/// Makes the @a links collected so far, then measures the chains of links:
/// those made from the top of a chain down can't be measured as they are
/// made, so they are measured once they all stand.
void makeLinks(const SceneDesc& scene, host::Universe& u, std::vector<PendingLink>& links)
{
    for (const PendingLink& l : links) {
        // Looked up only now, with the nodes created, so the order of declaration in the file does
        // not matter.
        Node* source = u.node(l.source);
        if (!source)
            throw SceneError(l.where.str() + ": node '" + host::nodeName(l.target) + "', parameter '" + l.param +
                             "': link to '" + l.source + "', but the scene has no node of that name");
        try {
            u.link(l.target, l.index, source);
        } catch (const host::LinkDepthError& e) {
            chainTooDeep(scene, e);
        } catch (const host::HostError& e) {
            throw SceneError(l.where.str() + ": " + e.what());
        }
    }
    // buildScene uses the same list for the overrides' links, and without this the scene's links
    // would be made a second time, over values set by --set.
    links.clear();
    try {
        u.checkLinkDepth();
    } catch (const host::LinkDepthError& e) {
        chainTooDeep(scene, e);
    }
}

/// @a value of parameter @a param, a relative FilePath made relative to
/// @a base.
json resolved(json value, const std::string& param, const std::filesystem::path& base)
{
    // Only this one parameter is touched, and only when it is a string; a wrong type passes
    // through for applySetting to report. With base "/scenes", "../grids" becomes "/grids". An
    // empty string counts as relative and becomes the base folder itself.
    if (param == nodes::kFilePath && value.is_string() && std::filesystem::path(value.get<std::string>()).is_relative())
        value = (base / value.get<std::string>()).lexically_normal().string();
    return value;
}

/// Creates the nodes of @a scene with their settings; their links go to
/// @a links.
void createNodes(const SceneDesc& scene, host::Universe& u, std::vector<PendingLink>& links)
{
    for (const NodeDesc& desc : scene.nodes) {
        Node* node = nullptr;
        try {
            node = u.createNode(desc.type, desc.name);
        } catch (const host::HostError& e) {
            // Placed at the node's "type" entry in the file, with the host's reason appended.
            throw SceneError(scene.where(desc.pointer + "/type") + ": node '" + desc.name + "': " + e.what());
        }
        // Tested here and not while reading the file, after the host has accepted the type, so an
        // unknown type is reported first.
        if (!desc.frameFiles.empty() && !nodes::isGridReader(desc.type))
            throw SceneError(scene.where(desc.pointer + "/frame_files") + ": node '" + desc.name +
                             "': frame_files: only a grid reader reads a file");
        bool folderGiven = false;
        for (const ParamSetting& p : desc.params) {
            applySetting(u, node, paramIndex(node, p.name), p.name,
                         resolved(p.value, p.name, scene.file.parent_path()), Place{&scene, p.pointer, {}}, links);
            // Compares names rather than values, so an explicitly empty FilePath also counts as
            // given; resolved() has already turned it into the scene's folder.
            folderGiven = folderGiven || p.name == nodes::kFilePath;
        }
        // A reader given no folder reads from the scene's, as one given a
        // relative folder does: the plug-in would make "" the root.
        if (!folderGiven && paramIndex(node, nodes::kFilePath) >= 0)
            applySetting(u, node, paramIndex(node, nodes::kFilePath), nodes::kFilePath,
                         resolved(json(""), nodes::kFilePath, scene.file.parent_path()),
                         Place{&scene, desc.pointer, {}}, links);
    }
}

/// Applies the --set @a overrides; their links go to @a links.
void applyOverrides(host::Universe& u, const std::vector<ParamOverride>& overrides, std::vector<PendingLink>& links)
{
    for (const ParamOverride& o : overrides) {
        // Has no scene, so messages quote the argument as typed instead of a line in the file.
        const Place where{nullptr, {}, "--set " + o.text};
        Node* node = u.node(o.node);
        if (!node) throw SceneError(where.text + ": the scene has no node named '" + o.node + "'");
        const int index = paramIndex(node, o.param);
        // For an unknown parameter there is no type to read the text by, and indexing with -1 must
        // be avoided. The text goes on as a plain string and applySetting reports the missing
        // parameter.
        const json value = index < 0 ? json(o.value) : overrideValue(o, host::nodeTypeOf(node).params[std::size_t(index)].type);
        // A relative folder typed on the command line starts from the working directory, whereas
        // one in the scene file starts from the scene's folder.
        applySetting(u, node, index, o.param, resolved(value, o.param, std::filesystem::current_path()), where,
                     links);
    }
}

/// A reader's FilePath holding a '\' names, to the reader, the folder with
/// '/' in its place (a scene may use '\' as its separator). When that folder
/// is not there but one named byte for byte is, the reader is pointed at the
/// latter (its folder moved into FileName, see readerPathOf), with one
/// warning saying so.
void readFoldersNamedWithBackslashes(host::Universe& u)
{
    for (Node* node : u.nodes()) {
        if (!nodes::isGridReader(host::nodeTypeOf(node).name)) continue;
        const std::string folder = nodes::stringParam(node, nodes::kFilePath);
        if (folder.find('\\') == std::string::npos) continue;
        std::string separated = folder;
        std::replace(separated.begin(), separated.end(), '\\', '/');
        std::error_code ec;
        // The separator reading wins whenever its folder exists. For "/data/a\b", an existing
        // "/data/a/b" leaves the node alone; otherwise "/data/a\b" has to be a real folder for the
        // change to go ahead. With ec passed, a failed lookup counts as no folder instead of
        // throwing.
        if (std::filesystem::is_directory(separated, ec) || !std::filesystem::is_directory(folder, ec)) continue;
        const nodes::ReaderPath path = nodes::readerPathOf(folder, nodes::stringParam(node, nodes::kFileName));
        if (path.moved.find("$F") != std::string::npos) continue; // no reader can name it
        // Both parameters are set together, since part of the folder moves from one to the other
        // and either alone would name a different file.
        u.setString(node, paramIndex(node, nodes::kFilePath), path.filePath);
        u.setString(node, paramIndex(node, nodes::kFileName), path.fileName);
        host::logMessage(host::Severity::Warning,
                         "node '" + host::nodeName(node) + "': FilePath " + folder + ": no folder " + separated +
                             " (a '\\' in FilePath is a separator), but a folder of that very name is there: read "
                             "from it, with FilePath " + path.filePath + " and FileName " + path.fileName);
    }
}

} // namespace

void buildScene(const SceneDesc& scene, host::Universe& u, const std::vector<ParamOverride>& overrides)
{
    // Links are made once every node exists, so that a node may link to one
    // declared after it; the overrides come after the scene's own links, so
    // that a value given with --set replaces a link of the scene.
    std::vector<PendingLink> links;
    // The order of these steps is fixed: nodes before links, and the scene's links before the
    // overrides. If a step throws, nodes already created stay in the universe; nothing is undone
    // here.
    createNodes(scene, u, links);
    makeLinks(scene, u, links);
    applyOverrides(u, overrides, links);
    makeLinks(scene, u, links);
    // Comes last because an override may still change FilePath or FileName, and the folder test
    // has to see their final values.
    readFoldersNamedWithBackslashes(u);
}

const Node* shaderNode(const SceneDesc& scene, const host::Universe& universe)
{
    // readSource has already checked that a named node exists and is a volume shader, so the name
    // is simply looked up. The node returned belongs to the universe.
    if (!scene.shader.empty()) return universe.node(scene.shader);
    // Without a name, the one volume shader of the scene.
    const Node* found = nullptr;
    int count = 0;
    for (const Node* n : universe.nodes())
        if (host::nodeTypeOf(n).name == nodes::kVolumeShader) {
            found = n;
            ++count;
        }
    // Neither none nor several will do: with two candidates the choice would depend on node order,
    // so the scene has to name one.
    if (count != 1)
        throw SceneError(scene.where("") + ": name the node to render with in \"shader\" (the scene has " +
                         std::to_string(count) + " nodes of type " + nodes::kVolumeShader + ")");
    return found;
}

// Records each FileName as the scene built it. Call it after buildScene and before the first
// setReaderFrames, which replaces FileName with one frame's name; later, that name would be
// recorded in place of the original.
std::vector<FrameFileNames> frameFileNames(const SceneDesc& scene, host::Universe& universe)
{
    std::vector<FrameFileNames> apart;
    for (const NodeDesc& desc : scene.nodes)
        if (Node* node = universe.node(desc.name); node && !desc.frameFiles.empty())
            apart.push_back({node, nodes::stringParam(node, nodes::kFileName), desc.frameFiles});
    return apart;
}

// Call once per frame, before rendering it, with the list taken from the same universe, as its
// node pointers are used directly.
void setReaderFrames(host::Universe& universe, int frame, const std::vector<FrameFileNames>& apart)
{
    for (Node* n : universe.nodes())
        if (nodes::isGridReader(host::nodeTypeOf(n).name)) universe.setInt(n, nodes::kCurrentFrame, frame);
    // Runs after the frame is set. The name is worked out from the recorded FileName, not from the
    // node's present one, so frames may come in any order and one frame's name does not leak into
    // the next.
    for (const FrameFileNames& reader : apart)
        universe.setString(reader.node, nodes::kFileName, nodes::fileNameAtFrame(reader.fileName, reader.names, frame));
}

} // namespace vdbshade::app
