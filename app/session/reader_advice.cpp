#include "reader_advice.h"

#include "frames.h"
#include "grid_file.h"
#include "plugin_nodes.h"
#include "terminal_text.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <cstdint>
#include <system_error>
#include <tuple>
#include <utility>

namespace vdbshade::app {

namespace fs = std::filesystem;

namespace {

const std::string kExtension = ".vdb";

/// Folder entries looked at for the nearest names, and the part of each
/// name compared: bounds on the work for a folder of a million frames.
constexpr std::size_t kMaxEntries = 20000;
constexpr std::size_t kMaxCompared = 128;
/// Grids named in a message.
constexpr std::size_t kMaxListed = 32;

struct ReaderKind
{
    const char* type;
    const char* valueType; ///< as OpenVDB names a grid's value type
};

const ReaderKind kReaders[] = {{nodes::kScalarReader, "float"},
                               {nodes::kVec3Reader, "vec3s"},
                               {nodes::kIntReader, "int32"}};

const char* valueTypeOf(const std::string& readerType)
{
    for (const ReaderKind& r : kReaders)
        if (readerType == r.type) return r.valueType;
    return "";
}

const char* readerFor(const std::string& valueType)
{
    for (const ReaderKind& r : kReaders)
        if (valueType == r.valueType) return r.type;
    return nullptr;
}

bool endsWith(const std::string& text, const std::string& tail)
{
    return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

/// Whether @a name ends in ".vdb", in any case.
bool hasVdbExtension(const std::string& name)
{
    if (name.size() < kExtension.size()) return false;
    for (std::size_t i = 0; i < kExtension.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(name[name.size() - kExtension.size() + i])) != kExtension[i])
            return false;
    return true;
}

bool isFile(const std::string& path)
{
    return checkGridFilePath(path).ok();
}

constexpr uint64_t kNoNumber = ~uint64_t(0);

/// The frame number of @a name (that of "fire.0012.vdb"), or kNoNumber;
/// runs longer than 18 digits count as none.
uint64_t lastNumber(const std::string& name)
{
    return frameNumberIn(name).value.value_or(kNoNumber);
}

std::string joined(const std::vector<std::string>& items)
{
    std::string list;
    for (const std::string& item : items) list += (list.empty() ? "" : ", ") + item;
    return list;
}

/// "'density' (float), 'vel' (vec3s)", the first kMaxListed of them.
std::string listed(const std::vector<GridNameAndType>& grids)
{
    std::vector<std::string> items;
    for (const GridNameAndType& g : grids) {
        if (items.size() == kMaxListed) {
            items.push_back("... (" + std::to_string(grids.size()) + " grids)");
            break;
        }
        items.push_back("'" + g.name + "' (" + g.type + ")");
    }
    return joined(items);
}

/// The value a reader's parameter ends with: the scene's, then the last
/// --set of it, each with its place: a part of the scene file, found only
/// when a warning names it (finding it reads the text up to it), or the
/// --set argument.
struct Setting
{
    bool given = false;
    std::string value;
    std::string pointer; ///< in the scene file, when not set on the command line
    std::string text;    ///< the --set argument, when it is

    std::string where(const SceneDesc& scene) const { return text.empty() ? scene.where(pointer) : text; }
};

} // namespace

std::vector<std::string> fileNameWarnings(const SceneDesc& scene, const std::vector<ParamOverride>& overrides)
{
    std::vector<std::string> warnings;
    for (const NodeDesc& node : scene.nodes) {
        if (!nodes::isGridReader(node.type)) continue;
        Setting fileName, filePath;
        auto take = [](Setting& s, const nlohmann::json& v, std::string pointer, std::string text) {
            if (!v.is_string()) return; // reported as a type error when the scene is built
            s = Setting{true, v.get<std::string>(), std::move(pointer), std::move(text)};
        };
        for (const ParamSetting& p : node.params) {
            if (p.name == nodes::kFileName) take(fileName, p.value, p.pointer, {});
            if (p.name == nodes::kFilePath) take(filePath, p.value, p.pointer, {});
        }
        for (const ParamOverride& o : overrides) {
            if (o.node != node.name) continue;
            if (o.param == nodes::kFileName) take(fileName, o.value, {}, "--set " + o.text);
            if (o.param == nodes::kFilePath) take(filePath, o.value, {}, "--set " + o.text);
        }
        if (!fileName.given) continue;
        const std::string prefix = fileName.where(scene) + ": node '" + node.name + "', FileName '" + fileName.value + "': ";
        if (hasVdbExtension(fileName.value))
            warnings.push_back(prefix + "the reader appends .vdb itself, so it will look for '" + fileName.value +
                               kExtension + "'; leave the extension out");
        if (filePath.given && fs::path(fileName.value).is_absolute())
            warnings.push_back(prefix + "an absolute path, but the reader puts it after FilePath (" +
                               filePath.where(scene) + "), so it will look in a folder of that name; give the folder "
                               "in FilePath and only the file name in FileName");
    }
    return warnings;
}

std::vector<GridNameAndType> gridsOfFile(const std::string& file, std::string& error)
{
    std::vector<GridNameAndType> grids;
    error.clear();
    try {
        for (const GridSummary& g : listGrids(file, /*activeBoxes=*/false))
            grids.push_back({g.metadata->getName(), g.metadata->valueType()});
    } catch (const VdbFileError& e) {
        error = e.what();
        grids.clear();
    }
    return grids;
}

std::vector<std::string> nearestNames(const std::string& path, std::size_t count)
{
    const fs::path p(path);
    const std::string name = p.filename().string();
    const uint64_t number = lastNumber(name);
    // By edit distance, then, among the frames of a sequence, by how far the
    // frame number is from the one asked for.
    std::vector<std::tuple<std::size_t, uint64_t, std::string>> scored;
    std::error_code ec;
    fs::directory_iterator it(p.parent_path().empty() ? fs::path(".") : p.parent_path(), ec), end;
    for (std::size_t seen = 0; !ec && it != end && seen < kMaxEntries; it.increment(ec), ++seen) {
        const std::string entry = it->path().filename().string();
        const uint64_t other = lastNumber(entry);
        const uint64_t gap = number == kNoNumber || other == kNoNumber ? kNoNumber
                             : number > other                         ? number - other
                                                                      : other - number;
        scored.emplace_back(editDistance(name, entry, kMaxCompared), gap, entry);
    }
    std::sort(scored.begin(), scored.end());
    std::vector<std::string> names;
    for (std::size_t i = 0; i < scored.size() && i < count; ++i) names.push_back(std::get<2>(scored[i]));
    return names;
}

std::string explainLoadFailure(const std::string& readerType, const std::string& file, const std::string& grid)
{
    std::error_code ec;
    const fs::path path(file);
    const GridFileCheck check = checkGridFilePath(path);
    if (check.kind == GridFileKind::Missing) {
        // The likely slips first: they say what to change.
        if (endsWith(file, kExtension + kExtension)) {
            const std::string single = file.substr(0, file.size() - kExtension.size());
            return "no file " + file + "; FileName ends in .vdb and the reader appends .vdb again" +
                   (isFile(single) ? " (" + single + " exists)" : "") + ": leave the extension out of FileName";
        }
        const std::size_t doubled = file.find("//", 1);
        if (doubled != std::string::npos) {
            const std::string inner = file.substr(doubled + 1);
            return "no file " + file + "; it holds a second absolute path, FilePath followed by an absolute "
                   "FileName" + (isFile(inner) ? " (" + inner + " exists)" : "") +
                   ": give the folder in FilePath and only the file name in FileName";
        }
        const fs::path folder = path.parent_path();
        if (!folder.empty() && !fs::is_directory(folder, ec)) return "no file " + file + "; no folder " + folder.string();
        const std::vector<std::string> near = nearestNames(file, 3);
        if (near.empty()) return "no file " + file + "; the folder is empty";
        return "no file " + file + "; nearest names in " + (folder.empty() ? "." : folder.string()) + ": " +
               joined(near);
    }
    // Never opened here unless a regular file: a FIFO would block the read.
    if (!check.ok()) return check.problem;

    std::string error;
    const std::vector<GridNameAndType> grids = gridsOfFile(file, error);
    if (!error.empty()) return error; // it names the file
    if (grids.empty()) return "read " + file + ", which holds no grids";

    const std::string expected = valueTypeOf(readerType);
    for (const GridNameAndType& g : grids) {
        if (g.name != grid) continue;
        // The grid is there as it should be: the load failed for another reason.
        if (g.type == expected) return "read " + file + ", which holds " + listed(grids);
        const char* reader = readerFor(g.type);
        return "grid '" + grid + "' of " + file + " holds " + g.type + " values; " + readerType + " reads " +
               expected + " grids" + (reader ? std::string(" (") + reader + " reads " + g.type + ")" : std::string()) +
               "; the file holds " + listed(grids);
    }
    return "no grid '" + grid + "' in " + file + "; it holds " + listed(grids);
}

} // namespace vdbshade::app
