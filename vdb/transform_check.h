// Whether a grid's transform can place its voxels in the world and find them
// again. OpenVDB reads a map's numbers as they are stored: a voxel of size 0,
// NaN, infinity, or 1e-30 (smaller than any map it makes) reads without
// complaint, and fails later, far from the file, where the map is inverted
// (an ArithmeticError naming neither file nor grid), or maps every point of
// the world onto one voxel.
#pragma once

#include <openvdb/math/Transform.h>

#include <string>

namespace vdbshade {

/// The shortest voxel edge taken: OpenVDB's own tolerance, within which its
/// scale maps refuse a scale as zero.
inline constexpr double kShortestVoxelEdge = 1e-15;

/// What makes @a xform degenerate, or an empty text: a voxel edge that is
/// not finite or is no longer than kShortestVoxelEdge, or a map whose
/// inverse does not undo it at the corners of the voxel at the index origin
/// (a stored inverse that disagrees with the map, a world position that is
/// not finite).
std::string TransformProblem(const openvdb::math::Transform& xform);

/// The words that name a degenerate transform in the readers' warning.
inline constexpr char kDegenerateTransform[] = "a degenerate transform";

/// "<file>: grid '<name>': a degenerate transform: <problem>" when the
/// transform @a xform of grid @a gridName (as asked for) of @a file is
/// degenerate; an empty text otherwise. The reader nodes and the command say
/// it in the same words.
std::string CheckGridTransform(const std::string& file, const std::string& gridName,
                               const openvdb::math::Transform& xform);

} // namespace vdbshade
