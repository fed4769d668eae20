// A cheap look at a .vdb file's length and count fields before OpenVDB reads
// it. OpenVDB trusts every 32-bit length it reads: one damaged byte in a
// name's length makes it allocate and fill gigabytes, a damaged count makes
// it loop billions of times, and the name ends up in its error message. This
// check reads the header, the file and grid metadata, the grid descriptors
// and the counts at the root of a grid's tree (a few hundred bytes, without
// allocating by what they say) and refuses a file whose fields point beyond
// its end, or, within a grid, beyond the end of that grid that its
// descriptor gives: the rest of a sparse file may be gigabytes of zeros on
// disk as a hole, which OpenVDB reads as billions of tiles.
#pragma once

#include <filesystem>
#include <string>

namespace vdbshade {

/// Why @a file, of @a status, can't be read as a grid file when it exists
/// but is not a regular file (opening a FIFO would wait for a writer for
/// ever, a device may never end, a folder is no grid): "FILE is a FIFO, not
/// a regular file", or a folder, a device, a socket. Empty for a regular
/// file or a path that is not there. Every reader of grid files says it so.
std::string NotRegularFileProblem(const std::string& file, const std::filesystem::file_status& status);

/// What is wrong with the length and count fields of the .vdb file @a file,
/// or an empty text when they fit in the file (or the file is of a layout
/// this check doesn't know: a missing or unreadable file, another magic
/// number, a format version before 222 or after 224, a file written without
/// grid offsets; OpenVDB is left to judge those). A path that exists but is
/// not a regular file (a FIFO, a device, a folder) is refused unread.
std::string CheckVdbFileLengths(const std::string& file);

/// The same, limited to what OpenVDB goes through to read the grid named
/// @a gridName (as io::File::readGrid takes it, "name" or "name[N]"): the
/// header, the file metadata, every grid descriptor, and the metadata of the
/// one grid that OpenVDB picks for that name (the first of that name, or the
/// N-th for "name[N]"). A field refused here makes that read fail for
/// certain, after OpenVDB has spent what the field asked for, or, for the
/// root's tile and child counts, return a grid read past the end; damage
/// elsewhere (another grid's metadata, an end offset of the last grid that
/// lies outside the file or before the grid, the size field of a value whose
/// size OpenVDB knows from its type) is left to OpenVDB, which may still read
/// the grid. Within the file, that end offset bounds the grid's fields.
std::string CheckVdbFileLengths(const std::string& file, const std::string& gridName);

/// The field named in the check's text for a root whose tile and child
/// counts ask for more than the rest of its grid holds. OpenVDB itself reads
/// on past the end there, and returns what it read last as the grid.
inline constexpr char kDamagedRootCounts[] = "the tile and child counts of a grid's root";

} // namespace vdbshade
