// Small valid .vdb files, one grid type and one way of writing each, made
// with OpenVDB: what the damaged-file test truncates and flips, and what the
// fuzzer's seed corpus starts from.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace vdbshade::test {

/// One small file and the grid that a reader node takes from it.
///
/// The file "mixed.vdb" holds three grids, "density" (float, 300 to 3300,
/// a temperature range for the blackbody node), "vel" (vec3s) and "flags"
/// (int32), on voxels of 0.25 units covering about [-2, 2)^3; its entry
/// names "flags", the last grid of the file.
struct SmallGridFile
{
    std::filesystem::path path;
    std::string gridName;
    std::string nodeType; ///< the reader whose value type the grid has
};

/// Writes the small files into @a dir (which must exist) and says what each
/// holds. Their contents are the same on every call.
std::vector<SmallGridFile> WriteSmallGridFiles(const std::filesystem::path& dir);

/// The files of the real data folder @a dir smaller than @a maxBytes, each
/// with its first grid that a reader takes; a file without such a grid comes
/// with its first grid and the float reader, which must fail on it. Empty
/// when @a dir is empty.
std::vector<SmallGridFile> SmallRealFiles(const std::filesystem::path& dir, std::uintmax_t maxBytes);

} // namespace vdbshade::test
