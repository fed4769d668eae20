#include "grid_bounds.h"

#include "frame_token.h"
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

const std::string& stringParam(const Node* node, const char* name)
{
    static const std::string none;
    const int i = paramIndex(node, name);
    return i < 0 ? none : node->strings[std::size_t(i)];
}

int intParam(const Node* node, const char* name)
{
    const int i = paramIndex(node, name);
    return i < 0 ? 0 : node->values[std::size_t(i)].i;
}

} // namespace

GridExtent readerGrid(const Node* reader)
{
    std::string directory = stringParam(reader, "FilePath");
    std::string fileName = stringParam(reader, "FileName");
    std::string gridName = stringParam(reader, "GridName");
    const int frame = intParam(reader, "CurrentFrame");
    GridExtent extent;
    extent.file = ComposeGridFilePath(directory, fileName, frame);
    extent.grid = ExpandFrameToken(gridName, frame);
    return extent;
}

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

} // namespace

bool readGridExtent(const std::string& file, const std::string& grid, GridExtent& extent, std::string& error)
{
    openvdb::initialize();
    extent.file = file;
    extent.grid = grid;
    error = checkVdbFileLengths(file);
    if (!error.empty()) return false;
    try {
        openvdb::io::File vdb(file);
        // Delayed loading: where the tree has to tell the bounds, its
        // topology is enough.
        vdb.open(/*delayLoad=*/true);
        openvdb::GridBase::Ptr meta = vdb.readGridMetadata(grid);
        openvdb::CoordBBox index;
        const auto lo = meta->getMetadata<openvdb::Vec3IMetadata>(openvdb::GridBase::META_FILE_BBOX_MIN);
        const auto hi = meta->getMetadata<openvdb::Vec3IMetadata>(openvdb::GridBase::META_FILE_BBOX_MAX);
        if (lo && hi) index = openvdb::CoordBBox(openvdb::Coord(lo->value()), openvdb::Coord(hi->value()));
        // Written without bounds metadata, or with bounds too wide to trust:
        // the tree itself has to tell.
        if (!(lo && hi) || (!index.empty() && !trusted(index)))
            index = vdb.readGrid(grid)->evalActiveVoxelBoundingBox();
        vdb.close();

        const openvdb::math::Transform& xform = meta->transform();
        const openvdb::Vec3d voxel = xform.voxelSize();
        extent.voxelSize = std::min({voxel.x(), voxel.y(), voxel.z()});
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
        return true;
    } catch (const std::exception& e) {
        // Whatever OpenVDB makes of a damaged file (std::bad_alloc from a
        // length it trusted included), the file adds nothing to the volume.
        error = shortened(e.what());
        return false;
    } catch (...) {
        error = "unknown error";
        return false;
    }
}

std::string emptySpaceObstacle(const Node* shader)
{
    if (!shader || shader->type->name != "VDBVolumeShaderSimple_ai")
        return "the shader is not a VDBVolumeShaderSimple_ai";
    const int density = paramIndex(shader, "Density");
    const Node* source = density < 0 ? nullptr : shader->links[std::size_t(density)];
    if (!source || source->type->name != "VDBGridReaderScalar_ai")
        return "its Density is not linked to a VDBGridReaderScalar_ai";
    const std::vector<host::ParamDecl>& params = shader->type->params;
    for (std::size_t i = 0; i < params.size(); ++i) {
        // The phase only shapes scattering, which is zero with the density.
        if (int(i) == density || params[i].name == "ScatteringPhase") continue;
        // Every other parameter multiplies the density; zero times it is
        // zero only when it is finite. The blackbody's colours and an
        // integer grid's values always are; a float or vector grid may hold
        // infinities or NaNs where the density is empty.
        if (const Node* factor = shader->links[i]) {
            if (factor->type->name == "VDBBlackbody_ai" || factor->type->name == "VDBGridReaderInt_ai") continue;
            return "its " + params[i].name + " is linked to a " + factor->type->name +
                   ", whose values may not be finite";
        }
        const ParamValue& v = shader->values[i];
        const bool finite = params[i].type == host::ParamType::Float
                                ? std::isfinite(v.flt)
                                : params[i].type != host::ParamType::RGB ||
                                      (std::isfinite(v.rgb.r) && std::isfinite(v.rgb.g) && std::isfinite(v.rgb.b));
        if (!finite) return "its " + params[i].name + " is not finite";
    }
    return {};
}

RegionSource regionSource(const SceneDesc& scene, const Node* shader)
{
    RegionSource source;
    source.bounds = scene.bounds;
    std::vector<const Node*> readers;
    const int density = paramIndex(shader, "Density");
    const Node* densitySource = density < 0 ? nullptr : shader->links[std::size_t(density)];
    if (densitySource && isGridReaderType(densitySource->type->name)) {
        readers.push_back(densitySource);
    } else {
        std::set<const Node*> seen;
        std::function<void(const Node*)> visit = [&](const Node* n) {
            if (!n || !seen.insert(n).second) return;
            if (isGridReaderType(n->type->name)) readers.push_back(n);
            for (const Node* next : n->links) visit(next);
        };
        visit(shader);
    }
    for (const Node* reader : readers) source.grids.push_back(readerGrid(reader));

    source.marchedWhole =
        scene.options.skipEmptySpace ? emptySpaceObstacle(shader) : "options.skip_empty_space is off";
    if (source.marchedWhole.empty()) source.density = readerGrid(densitySource);
    return source;
}

VolumeRegion readRegion(const RegionSource& source)
{
    VolumeRegion region;
    for (GridExtent e : source.grids) {
        std::string error;
        // A file that can't be read is the reader's to report, as a warning
        // when it initialises; it adds nothing to the volume.
        if (!readGridExtent(e.file, e.grid, e, error)) continue;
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
    if (region.marchedWhole.empty())
        region.occupancy = readOccupancy(source.density.file, source.density.grid, region.bounds, region.marchedWhole);
    return region;
}

VolumeRegion volumeRegion(const SceneDesc& scene, const Node* shader)
{
    return readRegion(regionSource(scene, shader));
}

} // namespace vdbshade::app
