// Where a scene's volume lies, read cheaply from the grid files of its reader
// nodes: the bounding box and transform that OpenVDB keeps in a file's grid
// metadata, without reading any voxel data.
#pragma once

#include "scene.h"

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
};

/// Reads the extent of grid @a grid of the file @a file from its metadata
/// (or, for a file written without bounds metadata, from its tree). Answers
/// false, with @a error set, when the file or grid can't be read.
bool readGridExtent(const std::string& file, const std::string& grid, GridExtent& extent,
                    std::string& error);

/// The grid files that bound what @a shader renders: the reader linked to
/// its Density if there is one, otherwise every reader upstream of it, with
/// their file paths and grid names composed as the readers compose them at
/// the frame of their CurrentFrame parameter.
std::vector<GridExtent> shaderGridExtents(const Node* shader);

/// The volume of a frame: the scene's explicit bounds if it has them,
/// otherwise the union of the grid extents. Answers an empty box when
/// there is nothing to render.
struct VolumeRegion
{
    BBox bounds;
    bool empty = true;
    double voxelSize = 0; ///< 0 when no grid gave one
};
VolumeRegion volumeRegion(const SceneDesc& scene, const Node* shader);

} // namespace vdbshade::app
