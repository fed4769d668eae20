// The volume region of a frame and the empty-space policy: where a scene's
// volume lies, read from the grid files of its reader nodes (the bounding box
// and transform that OpenVDB keeps in a file's grid metadata), and, when
// empty space may be skipped, the map of where the density grid is non-zero.
// Each file is opened once per frame, without delayed loading: the density
// grid to map is read whole, and its extent comes from the same read.
#pragma once

#include "occupancy.h"
#include "scene_settings.h"
#include "shader_summary.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vdbshade::app {

/// One grid file's share of the volume.
struct GridExtent
{
    std::string file;
    std::string grid;
    BBox worldBounds;      ///< where trilinear samples of the grid can be non-zero
    bool empty = true;     ///< the grid has no active voxels
    double voxelSize = 0;  ///< smallest edge of a voxel, world units
    bool levelSet = false; ///< the grid's class says its values are distances
};

/// Reads the extent of grid @a grid of the file @a file from its metadata
/// (or, for a file written without bounds metadata or with bounds wider than
/// 2^20 voxels, from its tree's topology). Answers false, with @a error set
/// (at most a few hundred characters), when the file or grid can't be read,
/// whatever the reason; the length fields on the way to the grid are checked
/// against the file's size first, as the readers check them (see readGrid:
/// damage to another grid of the file does not stop this one).
bool readGridExtent(const std::string& file, const std::string& grid, GridExtent& extent,
                    std::string& error);

/// The volume of a frame: the scene's explicit bounds if it has them,
/// otherwise the union of the grid extents, and where in that box rays may
/// meet it. Answers an empty box when there is nothing to render.
struct VolumeRegion
{
    BBox bounds;
    bool empty = true;
    double voxelSize = 0; ///< 0 when no grid gave one
    /// Where in the box the density may be non-zero, when the render skips
    /// empty space; null when the whole box is marched.
    std::shared_ptr<const Occupancy> occupancy;
    /// Skipped exactly when occupancy is set; otherwise why not (nothing
    /// said of an empty region).
    EmptySpaceSkipping emptySpace{false, {}};
    /// What is amiss with the density grid that a render should note (a
    /// background that is not finite); empty when nothing is.
    std::string densityNote;
    /// The grid behind the shader's Density, when a scalar reader reads it
    /// and its class is level set: negative inside, which reads as no
    /// density at all.
    std::optional<GridExtent> levelSetDensity;

    /// The box @a bounds, marched whole.
    static VolumeRegion wholeBox(const BBox& bounds);

    /// The stretch of @a ray inside the box at t >= 0; false when it misses
    /// (always, when the region is empty).
    bool clip(const Ray& ray, Interval& span) const;

    /// Calls @a visit(Interval) for stretches of @a span (from clip) that
    /// hold every point where the volume may be non-zero, in order of their
    /// start, until @a visit answers false: @a span itself, or the stretches
    /// of the map.
    template <typename Visit>
    void forEachRun(const Ray& ray, const Interval& span, Visit&& visit) const
    {
        if (occupancy) occupancy->forEachRun(ray.origin, ray.dir, span, visit);
        else visit(span);
    }
};

/// What a frame's region is read from: the grid files that bound what a
/// shader renders at that frame (see ShaderSummary::bounding), and the grid
/// to map for skipping empty space, if any.
struct RegionSource
{
    std::vector<GridExtent> grids; ///< file and grid names; not read yet
    std::optional<BBox> bounds;    ///< the scene's explicit bounds
    GridExtent density;            ///< the grid to map, when emptySpace.skip
    EmptySpaceSkipping emptySpace; ///< whether to map density to skip empty space, or why not
    bool scalarDensity = false;    ///< grids holds only the scalar reader linked to Density
};
RegionSource regionSource(const ShaderSummary& summary, const SceneSettings& scene, int frame);

/// Reads the files of @a source (grid metadata, and the density grid when it
/// is to be mapped), each in one open. Touches no node, so it may run while
/// the universe updates.
VolumeRegion readRegion(const RegionSource& source);
/// The region of @a source from its grids' metadata alone, the density grid
/// not read for a map: a box to frame a camera on, not to render.
VolumeRegion readRegionMetadata(const RegionSource& source);

/// The region of @a shader's volume at @a frame (the scene's first frame
/// when not given), read at once: readRegion(regionSource(...)).
VolumeRegion volumeRegion(const SceneSettings& scene, const Node* shader, int frame);
VolumeRegion volumeRegion(const SceneSettings& scene, const Node* shader);

} // namespace vdbshade::app
