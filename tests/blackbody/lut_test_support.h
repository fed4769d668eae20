// Helpers shared by the blackbody table tests: fill settings, building a
// table into a vector, the golden digest file and SHA-256.
#pragma once

#include "renderer_api.h"

#include <cstddef>
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

namespace vdbshade::test {

/// The four tone settings of a fill; the defaults are the node's.
struct LutSettings
{
    float eyeAdoptation = 3.0f;
    float physicalIntensity = 0.1f;
    bool clampOut = true;
    RGB clampOutValue = {1.0f, 1.0f, 1.0f};
};

std::ostream& operator<<(std::ostream& os, const LutSettings& settings);

/// A table filled with the library's default build.
std::vector<float> BuildTable(const LutSettings& settings);

/// Entry @a kelvin of a table.
RGB TableEntry(const std::vector<float>& table, int kelvin);

/// One line of golden_digests.txt: a setting and the SHA-256 of its table
/// as computed by the independent reference generator.
struct GoldenTable
{
    std::string name;
    LutSettings settings;
    std::string sha256; ///< lower-case hex
};

/// Reads golden_digests.txt; fails the current test if it can't.
std::vector<GoldenTable> ReadGoldenTables();

/// SHA-256, as lower-case hex, of @a size bytes.
std::string Sha256Hex(const void* data, std::size_t size);

/// SHA-256 of a table's bytes in little-endian float order, whatever the
/// machine's byte order.
std::string TableSha256(const std::vector<float>& table);

} // namespace vdbshade::test
