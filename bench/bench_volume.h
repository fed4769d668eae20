// The benchmark volume: a noisy fog ball made with OpenVDB's tools, in three
// grids over one topology, written to a .vdb file when the benchmarks start.
#pragma once

#include <openvdb/openvdb.h>

#include <string>

namespace vdbshade::bench {

/// Names of the three grids in the file.
inline constexpr char kDensityGrid[] = "density";   ///< FloatGrid, 0 to 1
inline constexpr char kVelocityGrid[] = "velocity"; ///< Vec3SGrid, a swirl
inline constexpr char kMaterialGrid[] = "material"; ///< Int32Grid, density in 1/1000

/// Writes the volume to @a path: a ball of @a radiusVoxels voxels (96 gives
/// about 3.7 million active voxels per grid, 12 a few thousand), voxel size
/// 1/64, centred off the origin so that it spans several nodes of every
/// level. The density falls off towards the rim and is modulated by noise;
/// the interior is all leaves (no tiles), as a simulation cache is.
void WriteBenchVolume(const std::string& path, double radiusVoxels);

} // namespace vdbshade::bench
