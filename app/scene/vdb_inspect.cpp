#include "vdb_inspect.h"

#include <openvdb/openvdb.h>

#include <algorithm>
#include <cctype>
#include <system_error>

namespace vdbshade::app {

namespace {

const char* className(openvdb::GridClass c)
{
    switch (c) {
    case openvdb::GRID_FOG_VOLUME: return "fog volume";
    case openvdb::GRID_LEVEL_SET: return "level set";
    case openvdb::GRID_STAGGERED: return "staggered";
    default: return "unknown";
    }
}

} // namespace

std::vector<GridInfo> inspectVdbFile(const std::filesystem::path& file, bool valueRanges, FileOrigin* origin)
{
    std::vector<GridInfo> grids;
    openvdb::MetaMap fileMeta;
    const std::vector<GridSummary> summaries = listGrids(file, /*activeBoxes=*/true, valueRanges, &fileMeta);
    if (origin) {
        *origin = FileOrigin();
        if (const auto creator = fileMeta.getMetadata<openvdb::StringMetadata>("creator"))
            origin->creator = creator->value();
        for (auto it = fileMeta.beginMeta(); it != fileMeta.endMeta() && origin->blenderKey.empty(); ++it)
            if (it->first.rfind("blender/", 0) == 0) origin->blenderKey = it->first;
        for (const GridSummary& s : summaries)
            if (origin->blenderKey.empty() && (*s.metadata)["file_base_resolution"])
                origin->blenderKey = "file_base_resolution";
    }
    for (const GridSummary& s : summaries) {
        const openvdb::GridBase& meta = *s.metadata;
        GridInfo g;
        g.name = meta.getName();
        g.valueType = meta.valueType();
        g.levelSet = meta.getGridClass() == openvdb::GRID_LEVEL_SET;
        g.gridClass = className(meta.getGridClass());
        g.voxelSize = meta.transform().voxelSize();
        g.activeVoxels = s.activeVoxels;
        g.memoryBytes = s.memoryBytes;
        g.empty = s.activeBox.empty();
        g.values = s.values;
        // The cells of the active voxels.
        if (!g.empty) g.worldBounds = worldBox(meta.transform(), s.activeBox, 0.5);
        grids.push_back(g);
    }
    return grids;
}

void readValueRange(const std::filesystem::path& file, GridInfo& g)
{
    if (g.empty || g.values.known || !hasValueRange(g.valueType)) return;
    GridParts parts;
    parts.valueRange = true;
    const GridRead read = readGrid(file, g.name, parts);
    if (!read.wholeError.empty()) throw VdbFileError(read.wholeError);
    g.values = read.values;
}

FileSequence findSequence(const std::filesystem::path& file)
{
    FileSequence seq;
    seq.directory = file.has_parent_path() ? file.parent_path() : std::filesystem::path(".");
    const std::string stem = file.stem().string();
    seq.fileName = stem;
    std::size_t digits = 0;
    while (digits < stem.size() && std::isdigit(static_cast<unsigned char>(stem[stem.size() - 1 - digits]))) ++digits;
    // The frame token takes one digit of width; a number of ten digits or
    // more is not a frame number.
    if (digits == 0 || digits > 9 || file.extension() != ".vdb") return seq;
    const std::string prefix = stem.substr(0, stem.size() - digits);

    std::vector<int> frames;
    std::error_code ec;
    for (std::filesystem::directory_iterator it(seq.directory, ec), end; !ec && it != end; it.increment(ec)) {
        const std::filesystem::path& p = it->path();
        if (p.extension() != ".vdb") continue;
        const std::string s = p.stem().string();
        if (s.size() != prefix.size() + digits || s.compare(0, prefix.size(), prefix) != 0) continue;
        const std::string number = s.substr(prefix.size());
        if (!std::all_of(number.begin(), number.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)); }))
            continue;
        // A width of one digit is no padding: "smoke.7" and "smoke.12" alike
        // are unpadded numbers, but this looks only at as many digits.
        frames.push_back(std::stoi(number));
    }
    // A numbered file alone is a sequence of one frame: its number is the
    // frame it renders and names its image with.
    if (frames.empty()) return seq;
    std::sort(frames.begin(), frames.end());
    seq.frames = frames;
    seq.frame = std::stoi(stem.substr(prefix.size()));
    seq.fileName = prefix + "$F" + (digits > 1 ? std::to_string(digits) : "");
    return seq;
}

std::string describeFrames(const std::vector<int>& frames)
{
    std::string text;
    int runs = 0;
    for (std::size_t i = 0; i < frames.size();) {
        std::size_t j = i;
        while (j + 1 < frames.size() && frames[j + 1] == frames[j] + 1) ++j;
        if (++runs > 4) {
            text += ", ...";
            break;
        }
        text += (text.empty() ? "" : ", ") + std::to_string(frames[i]);
        if (j > i) text += "-" + std::to_string(frames[j]);
        i = j + 1;
    }
    return text;
}

} // namespace vdbshade::app
