#include "grid_file.h"

#include "terminal_text.h"
#include "transform_check.h"
#include "vdb_file_check.h"

#include <openvdb/io/File.h>
#include <openvdb/tree/NodeManager.h>

#include <cmath>
#include <fstream>
#include <limits>
#include <optional>
#include <system_error>

namespace vdbshade::app {

namespace fs = std::filesystem;

namespace {

/// A recorded box wider than this many voxels on an axis is checked against
/// the grid's own topology: far wider than real grids, and what a damaged or
/// careless writer leaves (2^31 either way) would otherwise make a march
/// through the box take billions of steps through nothing.
constexpr int64_t kTrustedExtent = int64_t(1) << 20;

bool trusted(const openvdb::CoordBBox& box)
{
    for (int axis = 0; axis < 3; ++axis)
        if (int64_t(box.max()[axis]) - int64_t(box.min()[axis]) >= kTrustedExtent) return false;
    return true;
}

/// What the path and the length fields say before OpenVDB opens the file:
/// with @a gridName, only those on the way to that grid. Throws VdbFileError.
void checkBeforeOpening(const fs::path& file, const std::string* gridName)
{
    openvdb::initialize();
    if (const GridFileCheck check = checkGridFilePath(file); !check.ok()) throw VdbFileError(check.problem);
    const std::string damaged =
        gridName ? CheckVdbFileLengths(file.string(), *gridName) : CheckVdbFileLengths(file.string());
    if (!damaged.empty()) throw VdbFileError(damaged);
}

std::string cannotReadGrid(const fs::path& file, const std::string& gridName, const std::string& why)
{
    return file.string() + ": cannot read grid '" + gridName + "': " + shortened(why);
}

template <typename T>
uint64_t metaInt(const openvdb::GridBase& g, const char* key)
{
    const auto m = g.getMetadata<openvdb::TypedMetadata<T>>(key);
    return m && m->value() > 0 ? uint64_t(m->value()) : 0;
}

/// The index box of the active voxels that the writer recorded in @a grid's
/// metadata, when it did and the box can be trusted: no wider than
/// kTrustedExtent, and empty only when the recorded count of active voxels
/// says so too. A box that a damaged or lying file gives (2^31 either way,
/// or inverted over a grid that holds voxels) leaves the tree to tell.
std::optional<openvdb::CoordBBox> trustedRecordedBox(const openvdb::GridBase& grid)
{
    const auto lo = grid.getMetadata<openvdb::Vec3IMetadata>(openvdb::GridBase::META_FILE_BBOX_MIN);
    const auto hi = grid.getMetadata<openvdb::Vec3IMetadata>(openvdb::GridBase::META_FILE_BBOX_MAX);
    if (!lo || !hi) return std::nullopt;
    const openvdb::CoordBBox box(openvdb::Coord(lo->value()), openvdb::Coord(hi->value()));
    if (box.empty()) {
        const auto count = grid.getMetadata<openvdb::Int64Metadata>(openvdb::GridBase::META_FILE_VOXEL_COUNT);
        if (!count || count->value() != 0) return std::nullopt;
        return box;
    }
    if (!trusted(box)) return std::nullopt;
    return box;
}

/// Throws VdbFileError when grid @a gridName of @a file has a transform
/// that can't find its voxels again.
void checkTransform(const fs::path& file, const std::string& gridName, const openvdb::GridBase& grid)
{
    const std::string degenerate = CheckGridTransform(file.string(), gridName, grid.transform());
    if (!degenerate.empty()) throw VdbFileError(degenerate);
}

/// The range of the active values of a tree of scalars, as tools::minMax
/// walks them (every node's active values, tiles as one value each), with
/// the values that are not finite left out and counted by the voxels they
/// stand for.
template <typename TreeT>
struct FiniteRangeOp
{
    FiniteRangeOp() = default;
    FiniteRangeOp(const FiniteRangeOp&, tbb::split) {}

    template <typename NodeT>
    bool operator()(const NodeT& node, std::size_t)
    {
        uint64_t voxels = 1;
        if constexpr (NodeT::LEVEL > 0) voxels = NodeT::ChildNodeType::NUM_VOXELS;
        for (auto it = node.cbeginValueOn(); it; ++it) {
            const double v = double(*it);
            if (!std::isfinite(v)) {
                range.nonFinite += voxels;
                continue;
            }
            if (!range.known || v < range.min) range.min = v;
            if (!range.known || v > range.max) range.max = v;
            range.known = true;
        }
        return true;
    }

    bool join(const FiniteRangeOp& other)
    {
        range.nonFinite += other.range.nonFinite;
        if (!other.range.known) return true;
        if (!range.known || other.range.min < range.min) range.min = other.range.min;
        if (!range.known || other.range.max > range.max) range.max = other.range.max;
        range.known = true;
        return true;
    }

    ValueRange range;
};

template <typename GridT>
bool rangeOf(const openvdb::GridBase& base, ValueRange& range)
{
    const auto* grid = dynamic_cast<const GridT*>(&base);
    if (!grid) return false;
    FiniteRangeOp<typename GridT::TreeType> op;
    openvdb::tree::DynamicNodeManager<const typename GridT::TreeType> nodes(grid->tree());
    nodes.reduceTopDown(op, /*threaded=*/true);
    range = op.range;
    range.background = double(grid->background());
    return true;
}

/// What to know of one grid, read from @a vdb, open, by @a readName.
void summarise(openvdb::io::File& vdb, const std::string& readName, bool activeBoxes, bool valueRanges,
               GridSummary& grid)
{
    const openvdb::GridBase& meta = *grid.metadata;
    grid.activeVoxels = metaInt<int64_t>(meta, openvdb::GridBase::META_FILE_VOXEL_COUNT);
    grid.memoryBytes = metaInt<int64_t>(meta, openvdb::GridBase::META_FILE_MEM_BYTES);
    const std::optional<openvdb::CoordBBox> recorded = trustedRecordedBox(meta);
    if (recorded) grid.activeBox = *recorded;
    // The tree is read when the box can't be taken from the metadata, or
    // when the values are wanted and the recorded box doesn't say there are
    // none; it is let go before the next grid is read.
    const bool box = activeBoxes && !recorded;
    const bool values = valueRanges && hasValueRange(meta.valueType()) && !(recorded && recorded->empty());
    if (!box && !values) return;
    const openvdb::GridBase::Ptr tree = vdb.readGrid(readName);
    // Once the tree is read, its box wins over any recorded one, which may
    // lie small as well as large.
    grid.activeBox = tree->evalActiveVoxelBoundingBox();
    if (box) {
        grid.activeVoxels = tree->activeVoxelCount();
        grid.memoryBytes = tree->memUsage();
    }
    if (values) grid.values = valueRangeOf(*tree);
}

/// Reads @a parts of grid @a gridName from @a vdb, open, into @a read.
void readParts(openvdb::io::File& vdb, const fs::path& file, const std::string& gridName, GridParts parts,
               GridRead& read)
{
    if (parts.whole || parts.valueRange) {
        // Its metadata may still be read when its tree can't.
        try {
            const openvdb::GridBase::Ptr whole = vdb.readGrid(gridName);
            checkTransform(file, gridName, *whole);
            if (parts.valueRange) read.values = valueRangeOf(*whole);
            if (parts.whole) read.whole = whole;
        } catch (const VdbFileError& e) {
            read.wholeError = e.what();
        } catch (const std::exception& e) {
            read.wholeError = cannotReadGrid(file, gridName, e.what());
        }
    }
    if (!read.wholeError.empty()) {
        // A read that failed half-way leaves the file's stream where it
        // stopped: its metadata is read through a fresh one, not from there
        // (OpenVDB would take whatever bytes follow as lengths).
        vdb.close();
        vdb.open(/*delayLoad=*/false);
    }
    read.metadata = read.whole ? read.whole : vdb.readGridMetadata(gridName);
    checkTransform(file, gridName, *read.metadata);
    if (!parts.activeBox) return;
    // A grid read whole tells its box itself: a recorded box may lie small
    // as well as large.
    if (read.whole) {
        read.activeBox = read.whole->evalActiveVoxelBoundingBox();
        return;
    }
    if (const std::optional<openvdb::CoordBBox> box = trustedRecordedBox(*read.metadata)) {
        read.activeBox = *box;
        return;
    }
    // Written without a recorded box, or with one that can't be trusted: the
    // tree itself has to tell.
    const openvdb::GridBase::ConstPtr tree = read.whole ? read.whole : vdb.readGrid(gridName);
    read.activeBox = tree->evalActiveVoxelBoundingBox();
}

} // namespace

GridFileCheck checkGridFilePath(const fs::path& path)
{
    std::error_code ec;
    const fs::file_status status = fs::status(path, ec);
    GridFileCheck check;
    if (!fs::exists(status)) {
        check.problem = path.string() + ": no such file";
    } else if (std::string notRegular = NotRegularFileProblem(path.string(), status); !notRegular.empty()) {
        check.kind = GridFileKind::NotRegular;
        check.problem = std::move(notRegular);
    } else {
        check.kind = GridFileKind::Regular;
    }
    return check;
}

std::string gridFileProblem(const fs::path& path)
{
    const GridFileCheck check = checkGridFilePath(path);
    return check.ok() ? CheckVdbFileLengths(path.string()) : check.problem;
}

bool hasValueRange(const std::string& valueType)
{
    return valueType == "float" || valueType == "double" || valueType == "int32" || valueType == "int64";
}

ValueRange valueRangeOf(const openvdb::GridBase& grid)
{
    ValueRange range;
    rangeOf<openvdb::FloatGrid>(grid, range) || rangeOf<openvdb::DoubleGrid>(grid, range) ||
        rangeOf<openvdb::Int32Grid>(grid, range) || rangeOf<openvdb::Int64Grid>(grid, range);
    return range;
}

std::vector<GridSummary> listGrids(const fs::path& file, bool activeBoxes, bool valueRanges,
                                   openvdb::MetaMap* fileMetadata)
{
    checkBeforeOpening(file, nullptr);
    std::vector<GridSummary> grids;
    try {
        openvdb::io::File vdb(file.string());
        vdb.open(/*delayLoad=*/false);
        if (fileMetadata) *fileMetadata = *vdb.getMetadata();
        // The metadata comes in the order of the file's table of grids, which
        // its names walk too: each name reads its own grid, "name[N]" where
        // grids share a name (reading by the grid's name alone would read
        // the first of them each time).
        const openvdb::GridPtrVecPtr metas = vdb.readAllGridMetadata();
        auto name = vdb.beginName();
        for (const openvdb::GridBase::Ptr& meta : *metas) {
            if (name == vdb.endName()) throw VdbFileError(file.string() + ": cannot read the file: its grids changed");
            GridSummary grid;
            grid.metadata = meta;
            grid.readName = name.gridName();
            ++name;
            checkTransform(file, grid.readName, *meta);
            summarise(vdb, grid.readName, activeBoxes, valueRanges, grid);
            grids.push_back(grid);
        }
        vdb.close();
    } catch (const VdbFileError&) {
        throw;
    } catch (const std::exception& e) {
        throw VdbFileError(file.string() + ": cannot read the file: " + shortened(e.what()));
    } catch (...) {
        throw VdbFileError(file.string() + ": cannot read the file: unknown error");
    }
    return grids;
}

GridRead readGrid(const fs::path& file, const std::string& gridName, GridParts parts)
{
    GridRead read;
    // The first failure met is also why the grid wasn't read whole.
    const auto failed = [&](const std::string& why) {
        read.metadata = nullptr;
        read.error = why;
        if ((parts.whole || parts.valueRange) && read.wholeError.empty()) read.wholeError = why;
    };
    try {
        checkBeforeOpening(file, &gridName);
        openvdb::io::File vdb(file.string());
        vdb.open(/*delayLoad=*/false);
        readParts(vdb, file, gridName, parts, read);
        vdb.close();
    } catch (const VdbFileError& e) {
        failed(e.what());
    } catch (const std::exception& e) {
        failed(cannotReadGrid(file, gridName, e.what()));
    } catch (...) {
        failed(cannotReadGrid(file, gridName, "unknown error"));
    }
    return read;
}

BBox worldBox(const openvdb::math::Transform& xform, const openvdb::CoordBBox& index, double padding)
{
    const Vec3 lo = index.min().asVec3d() - Vec3(padding);
    const Vec3 hi = index.max().asVec3d() + Vec3(padding);
    BBox world(Vec3(std::numeric_limits<double>::max()), Vec3(-std::numeric_limits<double>::max()));
    for (int c = 0; c < 8; ++c)
        world.expand(xform.indexToWorld(Vec3(c & 1 ? hi.x() : lo.x(), c & 2 ? hi.y() : lo.y(), c & 4 ? hi.z() : lo.z())));
    return world;
}

bool startsAsVdbFile(const std::filesystem::path& path)
{
    std::error_code ec;
    if (!std::filesystem::is_regular_file(path, ec)) return false;
    std::ifstream in(path, std::ios::binary);
    int64_t magic = 0;
    in.read(reinterpret_cast<char*>(&magic), sizeof magic);
    return in.gcount() == sizeof magic && magic == int64_t(openvdb::OPENVDB_MAGIC);
}

} // namespace vdbshade::app
