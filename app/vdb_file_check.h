// A cheap look at a .vdb file's length and count fields before OpenVDB reads
// it. OpenVDB trusts every 32-bit length it reads: one damaged byte in a
// name's length makes it allocate and fill gigabytes, a damaged count makes
// it loop billions of times, and the name ends up in its error message. This
// check reads the header, the file and grid metadata and the grid
// descriptors (a few hundred bytes, without allocating by what they say) and
// refuses a file whose fields point beyond its end.
#pragma once

#include <cstddef>
#include <string>

namespace vdbshade::app {

/// What is wrong with the length and count fields of the .vdb file @a file,
/// or an empty text when they fit in the file (or the file is of a layout
/// this check doesn't know: a missing or unreadable file, another magic
/// number, a format version before 222 or after 224, a file written without
/// grid offsets; OpenVDB is left to judge those).
std::string checkVdbFileLengths(const std::string& file);

/// @a text cut to @a limit bytes, with a note of how much was cut: messages
/// from OpenVDB may quote a damaged file's names of any length.
std::string shortened(const std::string& text, std::size_t limit = 300);

} // namespace vdbshade::app
