/*
 * Turns the grid summaries of a .vdb file into GridInfo records and, when asked, picks out the
 * metadata that points to the tool that wrote it. One listing call supplies both. Where that
 * listing left out the value ranges, readValueRange adds them later, one grid at a time, going by
 * the name and type already stored in the record.
 */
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
    // Active boxes are requested even without value ranges, because empty and worldBounds below
    // are derived from them.
    const std::vector<GridSummary> summaries = listGrids(file, /*activeBoxes=*/true, valueRanges, &fileMeta);
    if (origin) {
        *origin = FileOrigin();
        if (const auto creator = fileMeta.getMetadata<openvdb::StringMetadata>("creator"))
            origin->creator = creator->value();
        // rfind from position 0 can match only at the start, so "blender/smoke/x" counts and
        // "my/blender/x" does not; the first match ends the loop.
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
        // A grid without active voxels keeps its default worldBounds, so test empty before using
        // the box.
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
    // Makes repeated calls cheap: a range already known is not read again.
    if (g.empty || g.values.known || !hasValueRange(g.valueType)) return;
    GridParts parts;
    parts.valueRange = true;
    const GridRead read = readGrid(file, g.name, parts);
    // Thrown before the assignment, so a failed read leaves g as it was.
    if (!read.wholeError.empty()) throw VdbFileError(read.wholeError);
    g.values = read.values;
}

} // namespace vdbshade::app
