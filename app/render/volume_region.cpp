#include "volume_region.h"

#include "grid_file.h"

#include <openvdb/openvdb.h>

#include <algorithm>
#include <cmath>
#include <limits>

namespace vdbshade::app {

namespace {

GridExtent extentSource(const ReaderSource& reader, int frame)
{
    const nodes::ReaderGrid grid = reader.at(frame);
    GridExtent extent;
    extent.file = grid.file;
    extent.grid = grid.grid;
    return extent;
}

/// The extent that @a read, read with its active box, gives its grid.
void setExtent(const GridRead& read, GridExtent& extent)
{
    const openvdb::math::Transform& xform = read.metadata->transform();
    const openvdb::Vec3d voxel = xform.voxelSize();
    extent.voxelSize = std::min({voxel.x(), voxel.y(), voxel.z()});
    extent.levelSet = read.metadata->getGridClass() == openvdb::GRID_LEVEL_SET;
    extent.empty = read.activeBox.empty();
    // A trilinear sample blends the voxels around it, so a voxel reaches one
    // voxel further on each side.
    extent.worldBounds = extent.empty ? BBox() : worldBox(xform, read.activeBox, 1.0);
}

/// One open of a grid file: the metadata and active box of grid @a grid,
/// and with @a whole the grid itself. A failure to read either is in the
/// result, whatever the reason.
GridRead readGridOnce(const std::string& file, const std::string& grid, bool whole)
{
    if (whole) return readGrid(file, grid, kTreeBox);
    GridParts parts;
    parts.activeBox = true;
    return readGrid(file, grid, parts);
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
    extent.file = file;
    extent.grid = grid;
    const GridRead read = readGridOnce(file, grid, false);
    if (!read.metadata) {
        error = read.error;
        return false;
    }
    setExtent(read, extent);
    return true;
}

RegionSource regionSource(const ShaderSummary& summary, const SceneSettings& scene, int frame)
{
    RegionSource source;
    source.bounds = scene.bounds;
    for (const ReaderSource& reader : summary.bounding) source.grids.push_back(extentSource(reader, frame));
    source.scalarDensity = summary.scalarDensity;
    source.emptySpace = scene.options.skipEmptySpace ? summary.emptySpace
                                                     : EmptySpaceSkipping::unless("options.skip_empty_space is off");
    if (source.emptySpace.skip) source.density = source.grids.front();
    return source;
}

namespace {

/// The region of @a source; with @a mapping and where empty space may be
/// skipped, with the density grid's map.
/// A note on the density grid @a grid (@a extent) whose background is not
/// finite, or nothing.
std::string backgroundNote(const openvdb::GridBase& grid, const GridExtent& extent)
{
    const ValueRange range = valueRangeOf(grid);
    if (!range.background || std::isfinite(*range.background)) return {};
    const double b = *range.background;
    return extent.file + ": the background of grid '" + extent.grid + "' is " +
           std::string(std::isnan(b) ? "nan" : b > 0 ? "inf" : "-inf") +
           ": every point outside its active voxels reads it, and the pixels whose rays cross such points may "
           "come out transparent or wrong";
}

VolumeRegion regionOf(const RegionSource& source, bool mapping)
{
    VolumeRegion region;
    // The density grid to map is read whole in the open that reads its
    // extent; the other grids' metadata only.
    mapping = mapping && source.emptySpace.skip;
    bool densityRead = false;
    openvdb::GridBase::Ptr densityGrid;
    std::string densityError;
    for (GridExtent e : source.grids) {
        const bool isDensity =
            mapping && !densityRead && e.file == source.density.file && e.grid == source.density.grid;
        densityRead = densityRead || isDensity;
        const GridRead read = readGridOnce(e.file, e.grid, isDensity);
        if (isDensity) {
            densityGrid = read.whole;
            densityError = read.wholeError;
        }
        // A file that can't be read is the reader's to report, as a warning
        // when it initialises; it adds nothing to the volume.
        if (!read.metadata) continue;
        setExtent(read, e);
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

    if (!mapping) {
        region.emptySpace = source.emptySpace.skip ? EmptySpaceSkipping::unless("its map is not read")
                                                   : source.emptySpace;
        return region;
    }
    if (!densityRead) {
        // Not among the grids that bound the volume: read for the map alone.
        GridParts parts;
        parts.whole = true;
        const GridRead read = readGrid(source.density.file, source.density.grid, parts);
        densityGrid = read.whole;
        densityError = read.wholeError;
    }
    if (densityGrid) region.densityNote = backgroundNote(*densityGrid, source.density);
    std::string why = densityError;
    region.occupancy = mapDensity(densityGrid, source.density, region.bounds, why);
    region.emptySpace = region.occupancy ? EmptySpaceSkipping() : EmptySpaceSkipping{false, why};
    return region;
}

} // namespace

VolumeRegion VolumeRegion::wholeBox(const BBox& bounds)
{
    VolumeRegion region;
    region.bounds = bounds;
    region.empty = false;
    return region;
}

bool VolumeRegion::clip(const Ray& ray, Interval& span) const
{
    if (empty) return false;
    span = Interval{0.0, std::numeric_limits<double>::infinity()};
    return clipToBox(bounds.min(), bounds.max(), ray.origin, ray.dir, span);
}

VolumeRegion readRegion(const RegionSource& source)
{
    return regionOf(source, true);
}

VolumeRegion readRegionMetadata(const RegionSource& source)
{
    return regionOf(source, false);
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
