/*
 * Turns a JSON change from the page into settings, and settings back into JSON. Each member is
 * dispatched by its key to a reader that checks type and range and throws a refusal naming the
 * member. The members are applied to a copy, which replaces the caller's settings only when all of
 * them passed. The refusal is caught here and returned as text, so it doesn't reach the caller as
 * an exception.
 */
#include "view_settings.h"

#include <algorithm>
#include <cmath>

namespace vdbshade::app {

namespace {

using nlohmann::json;

/// A change refused: what() names the member and what it takes.
struct Refused
{
    std::string why;
};

// Reads a finite number between lo and hi, both ends included unless openLo shuts out lo itself.
// With lo 0, hi 1000 and openLo, 0 is refused with "expected a number above 0, at most 1000", and
// 1000 is taken.
double number(const json& v, const std::string& name, double lo, double hi, bool openLo = false)
{
    if (!v.is_number()) throw Refused{name + ": expected a number"};
    const double x = v.get<double>();
    if (!std::isfinite(x) || x > hi || x < lo || (openLo && x == lo)) {
        char range[96];
        std::snprintf(range, sizeof range, ": expected a number %s %g, at most %g", openLo ? "above" : "from", lo, hi);
        throw Refused{name + range};
    }
    return x;
}

Vec3 vec3(const json& v, const std::string& name)
{
    if (!v.is_array() || v.size() != 3) throw Refused{name + ": expected [x, y, z]"};
    Vec3 p;
    for (int i = 0; i < 3; ++i) p[i] = number(v[std::size_t(i)], name, -kViewMaxCoordinate, kViewMaxCoordinate);
    return p;
}

/// The camera of @a v: as a scene file's, every member given.
Camera camera(const json& v)
{
    if (!v.is_object()) throw Refused{"camera: expected an object"};
    for (const char* key : {"position", "look_at", "up", "fov"})
        if (!v.contains(key)) throw Refused{std::string("camera: needs \"") + key + "\""};
    // The four members are known to be present by now, so any other size means there are extra
    // ones.
    if (v.size() != 4) throw Refused{"camera: expected position, look_at, up and fov alone"};
    Camera c;
    c.position = vec3(v["position"], "camera.position");
    c.lookAt = vec3(v["look_at"], "camera.look_at");
    c.up = vec3(v["up"], "camera.up");
    c.fov = number(v["fov"], "camera.fov", 1.0, 170.0);
    const Vec3 forward = c.lookAt - c.position;
    if (!(forward.length() > 0)) throw Refused{"camera: look_at must differ from position"};
    // The cross product's length is |forward| |up| sin(angle), so this bounds the sine by 1e-9
    // whatever the two lengths are. An up of zero gives 0 <= 0 and is refused too. Forward (0, -5,
    // 0) with up (0, 2, 0) also gives 0, against a bound of 1e-8.
    if (forward.cross(c.up).length() <= 1e-9 * forward.length() * c.up.length())
        throw Refused{"camera: up must not be zero or point along the viewing direction"};
    return c;
}

/// A grid named by @a v, one of @a grids or "" (the starter's choice).
std::string grid(const json& v, const std::string& name, const std::vector<std::string>& grids)
{
    // An empty list means that there is no choice to make, so even "" is refused here.
    if (grids.empty()) throw Refused{name + ": the scene file names its own grids"};
    if (!v.is_string()) throw Refused{name + ": expected a grid's name"};
    const std::string g = v.get<std::string>();
    if (!g.empty() && std::find(grids.begin(), grids.end(), g) == grids.end())
        throw Refused{name + ": no such grid to choose from"};
    return g;
}

// Each key writes a setting of its own, so the order of the members in a change doesn't matter.
// Throws Refused at the first bad value, possibly after earlier members were written, which is why
// it must be given a copy.
void apply(const std::string& key, const json& v, const ViewChoices& choices, ViewSettings& s)
{
    if (key == "camera") {
        s.camera = camera(v);
    } else if (key == "frame") {
        if (!v.is_number_integer()) throw Refused{"frame: expected a frame number"};
        const long long f = v.get<long long>();
        // The binary search relies on the frames being ascending. A number found in this list of
        // ints also fits the cast below.
        if (!std::binary_search(choices.frames.begin(), choices.frames.end(), f))
            throw Refused{"frame: " + std::to_string(f) + " is not a frame of the sequence"};
        s.frame = int(f);
    } else if (key == "exposure") {
        s.exposure = number(v, key, -kViewMaxExposure, kViewMaxExposure);
    } else if (key == "density_scale") {
        s.look.densityScale = number(v, key, 0.0, kViewMaxScale, true);
    } else if (key == "fire_scale") {
        s.look.fireScale = number(v, key, 0.0, kViewMaxScale, true);
    } else if (key == "density") {
        s.look.density = grid(v, key, choices.densityGrids);
    } else if (key == "temperature") {
        s.look.temperature = grid(v, key, choices.fireGrids);
    } else if (key == "up") {
        UpAxis axis;
        if (v == "auto") s.look.up.reset();
        else if (v.is_string() && parseUpAxis(v.get<std::string>(), axis)) s.look.up = axis;
        else throw Refused{"up: expected y, z or auto"};
    } else if (key == "light") {
        // A change can turn a light but not add one: the scene must have one already.
        if (!s.light) throw Refused{"light: the scene has no light to turn"};
        const Vec3 d = vec3(v, key);
        if (!(d.length() > 0)) throw Refused{"light: must not be zero"};
        // Stored at length 1, so the page reads back a direction that may differ in length from
        // what it sent: [0, -2, 0] comes back as [0, -1, 0].
        s.light = d.unit();
    } else {
        throw Refused{"'" + key + "': not a setting of the view"};
    }
}

json triple(const Vec3& v)
{
    return json::array({v.x(), v.y(), v.z()});
}

} // namespace

std::string applyViewChange(const nlohmann::json& change, const ViewChoices& choices, ViewSettings& settings)
{
    if (!change.is_object()) return "expected an object of settings";
    ViewSettings changed = settings;
    try {
        for (const auto& [key, value] : change.items()) apply(key, value, choices, changed);
    } catch (const Refused& r) {
        return r.why;
    }
    // Reached only when no member was refused. With a good exposure and a bad frame in one change,
    // the exposure isn't kept either.
    settings = changed;
    return {};
}

nlohmann::json viewSettingsJson(const ViewSettings& s)
{
    json j;
    j["camera"] = {{"position", triple(s.camera.position)},
                   {"look_at", triple(s.camera.lookAt)},
                   {"up", triple(s.camera.up)},
                   {"fov", s.camera.fov}};
    j["frame"] = s.frame;
    j["exposure"] = s.exposure;
    j["density_scale"] = s.look.densityScale;
    j["fire_scale"] = s.look.fireScale;
    j["density"] = s.look.density;
    j["temperature"] = s.look.temperature;
    j["up"] = !s.look.up ? "auto" : *s.look.up == UpAxis::Z ? "z" : "y";
    // A scene without a light gives null, which tells the page apart from any direction. Sending
    // that null back as a change would be refused.
    j["light"] = s.light ? triple(*s.light) : json();
    return j;
}

} // namespace vdbshade::app
