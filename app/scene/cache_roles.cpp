/*
 * Decides how a volume cache is read from its grid listing and file metadata, and words each
 * decision for the user. The density is settled first, then the fire is looked for among the other
 * float grids, since one grid fills both roles only when a fire stands alone. What a user names
 * goes through the same lookup for both roles and fails with a SceneError that lists the grids.
 * The chosen roles are pointers into the caller's list, so that list must outlive them. The up
 * axis is judged separately, from the writer's traces before the density's shape.
 */
#include "cache_roles.h"

#include <algorithm>
#include <cctype>
#include <cstdio>

namespace vdbshade::app {

namespace {

std::string lower(std::string text)
{
    // The lambda takes an unsigned char because std::tolower is undefined for negative values,
    // which a plain char can hold for bytes outside ASCII.
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    return text;
}

// Only the name is lowered, so the candidates must be written in lower case or they can't match.
bool isOneOf(const std::string& name, std::initializer_list<const char*> names)
{
    const std::string l = lower(name);
    return std::any_of(names.begin(), names.end(), [&](const char* n) { return l == n; });
}

bool isFireName(const std::string& name)
{
    return isTemperatureName(name) || isFlameName(name);
}

std::string number(double v)
{
    char text[32];
    // Four significant digits: 0.5 gives "0.5", 2100 gives "2100", and 12346 gives "1.235e+04".
    std::snprintf(text, sizeof text, "%.4g", v);
    return text;
}

std::string gridList(const std::vector<GridInfo>& grids)
{
    std::string list;
    for (const GridInfo& g : grids) list += (list.empty() ? "" : ", ") + quotedGridName(g.name) + " " + g.valueType;
    return list.empty() ? "none" : list;
}

/// The grid named @a name, which must be a float grid.
const GridInfo& namedGrid(const std::filesystem::path& file, const std::vector<GridInfo>& grids,
                          const std::string& name, const char* option)
{
    if (const GridInfo* g = findGridNamed(file, grids, name, option)) {
        if (!g->isFloat())
            throw SceneError(file.string() + ": " + option + " " + name + ": grid " + quotedGridName(g->name) +
                             " holds " + g->valueType + " values; it takes a float grid (grids: " + gridList(grids) +
                             ")");
        return *g;
    }
    throw SceneError(file.string() + ": " + option + " " + name + ": no grid of that name (grids: " +
                     gridList(grids) + ")");
}

/// The first float grid of @a grids, in the order of @a names, whose name
/// is one of them and that is not @a other; with @a withVoxels, only one
/// with active voxels, otherwise only one without.
const GridInfo* firstNamed(const std::vector<GridInfo>& grids, std::initializer_list<const char*> names,
                           const GridInfo* other, bool withVoxels)
{
    for (const char* n : names)
        for (const GridInfo& g : grids)
            if (&g != other && g.isFloat() && g.empty != withVoxels && lower(g.name) == n) return &g;
    return nullptr;
}

const GridInfo* pickDensity(const std::vector<GridInfo>& grids)
{
    std::vector<const GridInfo*> floats, fogs;
    for (const GridInfo& g : grids) {
        if (!g.isFloat()) continue;
        // The exact name ends the search at once, however many fog volumes were seen before it.
        // The comparison minds case, so a grid "Density" competes like any other.
        if (g.name == "density") return &g;
        // Fire-like grids stay out of both counts, so a file with "smoke" and "flames" still has a
        // single candidate.
        if (isFireName(g.name)) continue;
        floats.push_back(&g);
        if (g.gridClass == "fog volume") fogs.push_back(&g);
    }
    // A lone fog volume wins even beside other float grids, such as level sets. With two or more
    // candidates and no such winner the answer is null rather than a guess.
    if (fogs.size() == 1) return fogs.front();
    if (floats.size() == 1) return floats.front();
    return nullptr;
}

} // namespace

bool isTemperatureName(const std::string& name)
{
    return isOneOf(name, {"temperature", "temp", "heat"});
}

bool isFlameName(const std::string& name)
{
    return isOneOf(name, {"flames", "flame", "fire"});
}

std::string KelvinMapping::describe() const
{
    return number(lo) + " to " + number(hi) + (asKelvin ? " K" : "") + ", mapped onto " + number(kelvin.lo) + " to " +
           number(kelvin.hi) + " K";
}

KelvinMapping kelvinMappingOf(const ValueRange& values, KelvinRange kelvin)
{
    KelvinMapping m;
    m.kelvin = kelvin;
    // An unknown range keeps the default 0 to 1 and is not kelvin, but the target range set above
    // still holds.
    if (!values.known) return m;
    m.lo = values.min;
    // A constant grid would give an interval of no width to map from, so it is widened: all values
    // 5 give 5 to 6.
    m.hi = values.max > values.min ? values.max : values.min + 1.0;
    // The maximum alone decides: 0 to 1800 counts as kelvin, 0 to 2 does not. The flag leaves lo
    // and hi as they are; it changes the wording and the choice of fire in chooseGridRoles.
    m.asKelvin = values.max >= kKelvinFloor;
    return m;
}

const GridInfo* findGridNamed(const std::filesystem::path& file, const std::vector<GridInfo>& grids,
                              const std::string& name, const char* option)
{
    // Exact names get a pass of their own first, so "Heat" and "heat" in one file can each be
    // asked for without counting as ambiguous.
    for (const GridInfo& g : grids)
        if (g.name == name) return &g;
    const GridInfo* found = nullptr;
    for (const GridInfo& g : grids) {
        if (lower(g.name) != lower(name)) continue;
        if (found)
            throw SceneError(file.string() + ": " + option + " " + name + ": grids " + quotedGridName(found->name) +
                             " and " + quotedGridName(g.name) + " both match in another case: give one exactly");
        found = &g;
    }
    return found;
}

std::string quotedGridName(const std::string& name)
{
    return name.empty() ? std::string("'' (unnamed)") : "'" + name + "'";
}

GridRoles chooseGridRoles(const std::filesystem::path& file, const std::vector<GridInfo>& grids,
                          const std::string& density, const std::string& fire)
{
    GridRoles roles;
    if (!density.empty()) roles.density = &namedGrid(file, grids, density, "--density");
    if (!fire.empty()) {
        roles.fire = &namedGrid(file, grids, fire, "--temperature");
        // A named fire without voxels is not replaced by another grid: the search below runs only
        // when no name was given.
        if (roles.fire->empty) {
            roles.noFire = "grid " + quotedGridName(fire) + " has no active voxels";
            roles.fire = nullptr;
        }
    }
    // This must come before the search for a fire, which skips the density: with --density
    // temperature, that grid is not offered as the fire as well.
    if (!roles.density) roles.density = pickDensity(grids);
    if (fire.empty()) {
        const GridInfo* temperature =
            firstNamed(grids, {"temperature", "temp", "heat"}, roles.density, /*withVoxels=*/true);
        const GridInfo* flame = firstNamed(grids, {"flames", "flame", "fire"}, roles.density, true);
        const GridInfo* emptyFlame = firstNamed(grids, {"flames", "flame", "fire"}, roles.density, false);
        // The order settles files that hold both kinds. A temperature of 300 to 2500 beats a flame
        // grid; one of 0 to 1 gives way to a flame grid with voxels, and glows by itself only if
        // there is no empty flame grid either.
        if (temperature && kelvinMappingOf(temperature->values).asKelvin) roles.fire = temperature;
        else if (flame) roles.fire = flame;
        else if (temperature && !emptyFlame) roles.fire = temperature;
        else if (temperature)
            roles.noFire = "grid " + quotedGridName(emptyFlame->name) +
                           " has no active voxels (smoke without fire), so " + quotedGridName(temperature->name) +
                           " is taken as the smoke's heat, not a flame (--temperature " + temperature->name +
                           " makes it glow)";
        else if (emptyFlame)
            roles.noFire = "grid " + quotedGridName(emptyFlame->name) + " has no active voxels";
    }
    if (!roles.density && roles.fire) {
        // A fire alone: where it burns there is gas, so it is the density
        // too, its coolest values clear.
        roles.density = roles.fire;
        roles.fireIsDensity = true;
    }
    // Both roles can also meet on one grid when the user names it twice; it then stays the density
    // and nothing glows. The flag spares the lone fire handled above.
    if (roles.density == roles.fire && !roles.fireIsDensity) roles.fire = nullptr;
    if (!roles.density) {
        // The hint to pick a grid is given only if the file has a float grid, as --density accepts
        // no other kind.
        const bool floats = std::any_of(grids.begin(), grids.end(), [](const GridInfo& g) { return g.isFloat(); });
        throw SceneError(file.string() + ": no float grid to use as a density" +
                         (floats ? ": pick one with --density GRID" : "") + " (grids: " + gridList(grids) + ")");
    }
    return roles;
}

std::string describeRoles(const GridRoles& roles, KelvinRange kelvin)
{
    std::string text;
    // Needs a density that is not null, which chooseGridRoles ensures by throwing when it finds
    // none.
    const GridInfo& d = *roles.density;
    if (roles.fireIsDensity) {
        // Only lo and hi are used here, and they don't depend on the kelvin range, so none is
        // passed.
        text = "no density grid: the fire grid " + quotedGridName(d.name) + " is the density too (" +
               number(kelvinMappingOf(d.values).lo) + " to " + number(kelvinMappingOf(d.values).hi) +
               " mapped onto 0 to 1, so its coolest parts are clear)";
    } else {
        text = "density " + quotedGridName(d.name);
        if (d.levelSet)
            text += ", a level set: its inside (distances below 0) taken as a solid of density 1, ramped over two "
                    "voxels at the surface";
    }
    if (roles.fire) text += "; fire " + quotedGridName(roles.fire->name) + " (" + kelvinMappingOf(roles.fire->values, kelvin).describe() + ")";
    else text += "; no fire";
    // A reason is set only when there is no fire, so it reads on from "; no fire".
    if (!roles.noFire.empty()) text += ": " + roles.noFire;
    return text;
}

// The first evidence that applies wins: the creator's name, then Blender's metadata, then the
// shape of the density, then y. UpChoice starts as y, so the y-up branches set only the reason.
UpChoice chooseUpAxis(const FileOrigin& origin, const BBox* density)
{
    UpChoice up;
    const std::string creator = lower(origin.creator);
    if (creator.rfind("blender", 0) == 0) {
        up.axis = UpAxis::Z;
        up.why = "the file's creator is '" + origin.creator + "', whose caches are z-up";
        return up;
    }
    if (creator.find("houdini") != std::string::npos) {
        up.why = "the file's creator is '" + origin.creator + "', whose caches are y-up";
        return up;
    }
    // Asked after the creator, so a file that names Houdini as its writer is y-up even if it
    // carries such a key.
    if (!origin.blenderKey.empty()) {
        up.axis = UpAxis::Z;
        up.why = "the file holds Blender's metadata '" + origin.blenderKey + "', and Blender's caches are z-up";
        return up;
    }
    // A plume stands up: an axis half as long again as the others is up.
    constexpr double kTaller = 1.4;
    if (density && !density->empty()) {
        const Vec3 e = density->extents();
        // The axis must beat the longer of the other two: a box of 2 by 2 by 3 passes, as 3 is
        // over 2.8, and is told as 1.5 times taller. At most one of the two tests can hold; a box
        // longest along x meets neither and falls to the default.
        if (e.z() > kTaller * std::max(e.x(), e.y())) {
            up.axis = UpAxis::Z;
            up.why = "the file names no tool, and the density stands " + number(e.z() / std::max(e.x(), e.y())) +
                     " times taller along z than across";
            return up;
        }
        if (e.y() > kTaller * std::max(e.x(), e.z())) {
            up.why = "the file names no tool, and the density stands " + number(e.y() / std::max(e.x(), e.z())) +
                     " times taller along y than across";
            return up;
        }
    }
    up.why = "the default: the file names no tool that wrote it and the density's shape does not tell";
    return up;
}

UpChoice givenUpAxis(UpAxis axis)
{
    UpChoice up;
    up.axis = axis;
    // Makes describeUp leave out its hint about --up, which the user has already given.
    up.given = true;
    up.why = "as given with --up";
    return up;
}

std::string describeUp(const UpChoice& up)
{
    const bool z = up.axis == UpAxis::Z;
    if (up.given) return std::string("up axis ") + (z ? "z" : "y") + ", " + up.why;
    // The hint names the other axis, the one that would change the result.
    return std::string("up axis ") + (z ? "z" : "y") + ": " + up.why + "; --up " + (z ? "y" : "z") + " to change";
}

} // namespace vdbshade::app
