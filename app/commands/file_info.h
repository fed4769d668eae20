// What vdbshade info tells of a .vdb file, as data: what the info command
// prints and the Python module returns.
#pragma once

#include "frames.h"
#include "vdb_inspect.h"

#include <string>
#include <vector>

namespace vdbshade::app {

struct VdbFileInfo
{
    std::string file;
    std::vector<GridInfo> grids; ///< with the value ranges of the scalar grids
    FileOrigin origin;
    FileSequence sequence;       ///< the numbered sequence the file is one of, if any
    /// The frames on disk that a render of the file takes (the sequence's
    /// but those apart, beyond a gap); empty when the file is no sequence.
    std::vector<int> framesOnDisk;
};

/// The grids of @a file, their values read, and its sequence on disk.
/// Throws VdbFileError.
VdbFileInfo vdbFileInfo(const std::string& file);

} // namespace vdbshade::app
