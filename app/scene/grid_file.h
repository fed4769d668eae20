// The command's one way into a .vdb file. Every read first makes sure that
// the path is a regular file (a FIFO or a device could block the open for
// ever) and checks the file's length fields against its size, with the
// policy of the plug-in's readers: a read of one grid checks what OpenVDB
// goes through to read that grid, so damage to another grid of the file does
// not stop it; a listing of every grid checks the whole file. Grids are read
// without delayed loading (which would map the file, or copy it to a
// temporary file first), and whatever OpenVDB throws, std::bad_alloc from a
// length it trusted included, becomes one short message naming the file.
#pragma once

#include "geometry.h"

#include <openvdb/openvdb.h>

#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <optional>
#include <string>
#include <vector>

namespace vdbshade::app {

/// A file that can't be opened or read; what() names it and says why.
class VdbFileError : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

/// Whether a path can be read as a grid file.
enum class GridFileKind
{
    Missing,    ///< nothing there (or nothing that can be looked at)
    NotRegular, ///< a folder, a FIFO, a device, a socket: never opened
    Regular,
};

/// What a path is as a grid file, and, when it can't be read as one, why.
struct GridFileCheck
{
    GridFileKind kind = GridFileKind::Missing;
    /// "FILE: no such file", or "FILE is a folder, not a regular file" (a
    /// FIFO, a device, ...); empty for a regular file. Every command says it
    /// in these words.
    std::string problem;

    bool ok() const { return kind == GridFileKind::Regular; }
};

/// Whether @a path can be read as a grid file: the policy of every read here
/// and of every command that looks at a grid file before it is read.
GridFileCheck checkGridFilePath(const std::filesystem::path& path);

/// What keeps @a path from being read as a grid file, without reading its
/// grids: checkGridFilePath, then the length fields of the whole file against
/// its size ("FILE: damaged: ..."). Empty when nothing does.
std::string gridFileProblem(const std::filesystem::path& path);

/// The range of a scalar grid's active values (float, double, int32 or
/// int64; voxels and tiles alike) without those that are not finite: one
/// +inf voxel would otherwise be the whole range's top. They are counted.
struct ValueRange
{
    bool known = false;     ///< the grid is scalar and holds a finite active value
    double min = 0, max = 0;
    uint64_t nonFinite = 0; ///< active voxels holding an infinity or a NaN
    /// The value of every inactive voxel, when the grid is scalar.
    std::optional<double> background;
};

/// Whether grids of the value type @a valueType (OpenVDB's name) have a
/// ValueRange.
bool hasValueRange(const std::string& valueType);

/// The ValueRange of @a grid, read whole; not known for a grid of another
/// value type.
ValueRange valueRangeOf(const openvdb::GridBase& grid);

/// A grid as the listing of its file gives it.
struct GridSummary
{
    /// The grid's name, value type, class, transform and metadata; no tree.
    openvdb::GridBase::ConstPtr metadata;
    /// The name that reads this grid and no other: its own, or "name[N]"
    /// when grids share its name.
    std::string readName;
    /// With active boxes: the index box of the active voxels (empty: none),
    /// their count, and the bytes the grid takes once loaded (0: not
    /// recorded). As the writer recorded them; for a grid written without a
    /// recorded box, or with one that can't be trusted (wider than 2^20
    /// voxels on an axis, or empty while the recorded count is not zero),
    /// counted from its tree.
    openvdb::CoordBBox activeBox;
    uint64_t activeVoxels = 0;
    uint64_t memoryBytes = 0;
    /// With value ranges, for a grid with active voxels whose value type has
    /// one.
    ValueRange values;
};

/// Every grid of @a file, by name, in one open; the whole file's length
/// fields are checked first, and every grid's transform (see
/// CheckGridTransform). With @a activeBoxes, also where each grid's active
/// voxels lie; with @a valueRanges, the range of each scalar grid's values,
/// each grid read whole in that open and let go before the next (see
/// GridSummary). With @a fileMetadata, also the file's own metadata (as
/// "creator"), copied there. Throws VdbFileError.
std::vector<GridSummary> listGrids(const std::filesystem::path& file, bool activeBoxes, bool valueRanges = false,
                                   openvdb::MetaMap* fileMetadata = nullptr);

/// What to read of one grid beside its metadata.
struct GridParts
{
    /// The index box of its active voxels: the one its writer recorded, or,
    /// when it recorded none or one that can't be trusted (see GridSummary),
    /// the box of its tree.
    bool activeBox = false;
    /// The grid itself, tree and all.
    bool whole = false;
    /// The ValueRange of its values (reads the grid whole, kept only with
    /// @c whole).
    bool valueRange = false;
};

/// What frames a grid: its active box as its own tree gives it, the grid
/// read whole (a recorded box may lie small as well as large). The render
/// reads its density so, and the starter scene's camera frames the density
/// so.
inline constexpr GridParts kTreeBox{/*activeBox=*/true, /*whole=*/true, /*valueRange=*/false};

/// One grid of a file, as read.
struct GridRead
{
    /// The grid's name, class, transform and metadata (the whole grid when
    /// it was read whole); null when the file or the grid can't be read.
    openvdb::GridBase::ConstPtr metadata;
    openvdb::CoordBBox activeBox;  ///< with GridParts::activeBox (empty: no active voxels)
    openvdb::GridBase::Ptr whole;  ///< with GridParts::whole; null when it can't be read
    ValueRange values;             ///< with GridParts::valueRange, when the grid could be read whole
    std::string error;             ///< why metadata is null (at most a few hundred characters)
    std::string wholeError;        ///< why whole is null (or values unknown), when it was asked for
};

/// Grid @a gridName of @a file ("name" or "name[N]", as io::File::readGrid
/// takes it) and the @a parts asked for, in one open. Only the length fields
/// on the way to that grid, and its transform, are checked. Never throws for
/// what the file holds: a failure is in the result.
GridRead readGrid(const std::filesystem::path& file, const std::string& gridName, GridParts parts);

/// Whether @a path is a regular file that starts as OpenVDB's files start
/// (its magic number), whatever its name. Reads eight bytes.
bool startsAsVdbFile(const std::filesystem::path& path);

/// The world box of the index box @a index under @a xform, each face moved
/// out by @a padding voxels: 0.5 for the voxels' cells, 1 for where a
/// trilinear sample of them reaches.
BBox worldBox(const openvdb::math::Transform& xform, const openvdb::CoordBBox& index, double padding);

} // namespace vdbshade::app
