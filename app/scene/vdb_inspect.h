// What a .vdb file holds, for the info command and the starter scene: its
// grids with their metadata and where they lie in the world.
#pragma once

#include "grid_file.h"
#include "scene.h"

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace vdbshade::app {

struct GridInfo
{
    std::string name;
    std::string valueType;  ///< OpenVDB's name: "float", "vec3s", "int32", ...
    std::string gridClass;  ///< "fog volume", "level set", "staggered" or "unknown"
    bool levelSet = false;
    Vec3 voxelSize{0.0};
    bool empty = true;      ///< no active voxels
    BBox worldBounds;       ///< the cells of the active voxels, world space
    uint64_t activeVoxels = 0;
    uint64_t memoryBytes = 0; ///< in memory once loaded, as the writer recorded it (0: not recorded)
    /// Of scalar grids whose voxels were read: their finite values' range,
    /// and how many voxels hold an infinity or a NaN.
    ValueRange values;

    bool isFloat() const { return valueType == "float"; }
};

/// What a file's metadata tells of the tool that wrote it.
struct FileOrigin
{
    std::string creator; ///< the file's "creator" metadata; empty when it has none
    /// Metadata that only some tool writes, when the file has no creator:
    /// "blender/smoke/..." keys of the file, or "file_base_resolution" of
    /// a grid (Blender's fluid caches); the key found, or empty.
    std::string blenderKey;

    bool known() const { return !creator.empty() || !blenderKey.empty(); }
};

/// Reads the grids' metadata of @a file; with @a valueRanges, also the voxels
/// of its scalar grids, for the range of their active values, in the same
/// open, one grid at a time; with @a origin, what the metadata tells of the
/// tool that wrote the file. Throws VdbFileError.
std::vector<GridInfo> inspectVdbFile(const std::filesystem::path& file, bool valueRanges,
                                     FileOrigin* origin = nullptr);

/// The range of one grid's active values (loads the grid), for a grid
/// listed without them. Throws VdbFileError.
void readValueRange(const std::filesystem::path& file, GridInfo& grid);

} // namespace vdbshade::app
