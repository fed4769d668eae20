#include "volume_region.h"

#include "terminal_text.h"
#include "vdb_file_check.h"

#include <openvdb/io/File.h>
#include <openvdb/openvdb.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <set>

namespace vdbshade::app {

namespace {

/// A bounds metadata box wider than this many voxels on an axis is checked
/// against the grid's own topology: far wider than real grids, and what a
/// damaged or careless writer leaves (2^31 either way) would otherwise make
/// the march take billions of steps through nothing.
constexpr int64_t kTrustedExtent = int64_t(1) << 20;

bool trusted(const openvdb::CoordBBox& box)
{
    for (int axis = 0; axis < 3; ++axis)
        if (int64_t(box.max()[axis]) - int64_t(box.min()[axis]) >= kTrustedExtent) return false;
    return true;
}

GridExtent extentSource(const ReaderSource& reader, int frame)
{
    const nodes::ReaderGrid grid = reader.at(frame);
    GridExtent extent;
    extent.file = grid.file;
    extent.grid = grid.grid;
    return extent;
}

/// The extent of a grid from its metadata and transform; @a tree, when the
/// metadata holds no bounds or bounds too wide to trust, gives the grid read
/// to ask its tree.
void setExtent(const openvdb::GridBase& meta, const std::function<openvdb::GridBase::Ptr()>& tree,
               GridExtent& extent)
{
    openvdb::CoordBBox index;
    const auto lo = meta.getMetadata<openvdb::Vec3IMetadata>(openvdb::GridBase::META_FILE_BBOX_MIN);
    const auto hi = meta.getMetadata<openvdb::Vec3IMetadata>(openvdb::GridBase::META_FILE_BBOX_MAX);
    if (lo && hi) index = openvdb::CoordBBox(openvdb::Coord(lo->value()), openvdb::Coord(hi->value()));
    // Written without bounds metadata, or with bounds too wide to trust: the
    // tree itself has to tell.
    if (!(lo && hi) || (!index.empty() && !trusted(index))) index = tree()->evalActiveVoxelBoundingBox();

    const openvdb::math::Transform& xform = meta.transform();
    const openvdb::Vec3d voxel = xform.voxelSize();
    extent.voxelSize = std::min({voxel.x(), voxel.y(), voxel.z()});
    extent.levelSet = meta.getGridClass() == openvdb::GRID_LEVEL_SET;
    extent.empty = index.empty();
    extent.worldBounds = BBox();
    if (!extent.empty) {
        // A trilinear sample blends the voxels around it, so a voxel
        // reaches one voxel further on each side.
        const Vec3 lo3 = index.min().asVec3d() - Vec3(1.0);
        const Vec3 hi3 = index.max().asVec3d() + Vec3(1.0);
        BBox world(Vec3(std::numeric_limits<double>::max()), Vec3(-std::numeric_limits<double>::max()));
        for (int c = 0; c < 8; ++c)
            world.expand(xform.indexToWorld(
                Vec3(c & 1 ? hi3.x() : lo3.x(), c & 2 ? hi3.y() : lo3.y(), c & 4 ? hi3.z() : lo3.z())));
        extent.worldBounds = world;
    }
}

/// One open of a grid file: the extent of grid @a grid, and with @a whole
/// the grid itself, read without delayed loading (which would map the file,
/// or copy it to a temporary file first). Answers false, with @a error set,
/// when the extent can't be read, whatever the reason (at most a few hundred
/// characters); @a whole's failure is in @a wholeError. The file's length
/// fields are checked against its size first (see CheckVdbFileLengths).
bool readGridOnce(const std::string& file, const std::string& grid, GridExtent& extent, std::string& error,
                  bool whole = false, openvdb::GridBase::Ptr* read = nullptr, std::string* wholeError = nullptr)
{
    openvdb::initialize();
    extent.file = file;
    extent.grid = grid;
    error = CheckVdbFileLengths(file);
    if (!error.empty()) {
        if (whole) *wholeError = error;
        return false;
    }
    // Whatever OpenVDB makes of a damaged file (std::bad_alloc from a length
    // it trusted included), the file adds nothing to the volume.
    const auto failed = [&](const std::string& what) {
        error = shortened(what);
        if (whole && wholeError->empty()) *wholeError = error;
        return false;
    };
    try {
        openvdb::io::File vdb(file);
        vdb.open(/*delayLoad=*/false);
        if (whole) {
            try {
                *read = vdb.readGrid(grid);
            } catch (const std::exception& e) {
                *wholeError = shortened(e.what());
            }
        }
        const openvdb::GridBase::Ptr meta = whole && *read ? *read : vdb.readGridMetadata(grid);
        setExtent(*meta, [&] { return whole && *read ? *read : vdb.readGrid(grid); }, extent);
        vdb.close();
        return true;
    } catch (const std::exception& e) {
        return failed(e.what());
    } catch (...) {
        return failed("unknown error");
    }
}

/// The map of the density grid read for it; null with @a why set when it
/// could not be read or mapped.
std::shared_ptr<const Occupancy> mapDensity(const openvdb::GridBase::Ptr& base, const GridExtent& density,
                                            const BBox& worldBounds, std::string& why)
{
    if (!base) return nullptr; // why says what the read met
    const openvdb::FloatGrid::Ptr grid = openvdb::gridPtrCast<openvdb::FloatGrid>(base);
    if (!grid) {
        why = "grid '" + density.grid + "' of " + density.file + " is not a float grid";
        return nullptr;
    }
    return Occupancy::build(*grid, worldBounds, why);
}

} // namespace

bool readGridExtent(const std::string& file, const std::string& grid, GridExtent& extent, std::string& error)
{
    return readGridOnce(file, grid, extent, error);
}

RegionSource regionSource(const ShaderSummary& summary, const SceneSettings& scene, int frame)
{
    RegionSource source;
    source.bounds = scene.bounds;
    for (const ReaderSource& reader : summary.bounding) source.grids.push_back(extentSource(reader, frame));
    source.scalarDensity = summary.scalarDensity;
    source.marchedWhole = scene.options.skipEmptySpace ? summary.marchedWhole : "options.skip_empty_space is off";
    if (source.marchedWhole.empty()) source.density = source.grids.front();
    return source;
}

VolumeRegion readRegion(const RegionSource& source)
{
    VolumeRegion region;
    // The density grid to map is read whole in the open that reads its
    // extent; the other grids' metadata only.
    const bool mapping = source.marchedWhole.empty();
    bool densityRead = false;
    openvdb::GridBase::Ptr densityGrid;
    std::string densityError;
    for (GridExtent e : source.grids) {
        std::string error;
        const bool isDensity =
            mapping && !densityRead && e.file == source.density.file && e.grid == source.density.grid;
        densityRead = densityRead || isDensity;
        // A file that can't be read is the reader's to report, as a warning
        // when it initialises; it adds nothing to the volume.
        if (!readGridOnce(e.file, e.grid, e, error, isDensity, &densityGrid, &densityError)) continue;
        if (source.scalarDensity && e.levelSet) region.levelSetDensity = e;
        if (e.voxelSize > 0 && (region.voxelSize == 0 || e.voxelSize < region.voxelSize))
            region.voxelSize = e.voxelSize;
        if (e.empty) continue;
        if (region.empty) region.bounds = e.worldBounds;
        else region.bounds.expand(e.worldBounds);
        region.empty = false;
    }
    if (source.bounds) {
        region.bounds = *source.bounds;
        region.empty = false;
    }
    if (region.empty) return region;

    region.marchedWhole = source.marchedWhole;
    if (region.marchedWhole.empty()) {
        if (!densityRead) {
            // Not among the grids that bound the volume: read for the map alone.
            GridExtent unused;
            std::string error;
            readGridOnce(source.density.file, source.density.grid, unused, error, true, &densityGrid, &densityError);
        }
        region.marchedWhole = densityError;
        region.occupancy = mapDensity(densityGrid, source.density, region.bounds, region.marchedWhole);
    }
    return region;
}

VolumeRegion volumeRegion(const SceneSettings& scene, const Node* shader, int frame)
{
    return readRegion(regionSource(summarizeShader(shader), scene, frame));
}

VolumeRegion volumeRegion(const SceneSettings& scene, const Node* shader)
{
    return volumeRegion(scene, shader, scene.options.frame);
}

} // namespace vdbshade::app
