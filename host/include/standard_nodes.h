// The renderer's own small utility nodes, offered beside those of the
// plug-ins it loads: arithmetic that a scene needs to fit a grid's values
// to what a shading node expects (a 0-1 temperature field into kelvin, say).
//
//   range    -> float: input remapped from [input_min, input_max] onto
//               [output_min, output_max], optionally clamped to that range
//   multiply -> float: input1 * input2
//
// docs/nodes.md describes their parameters for users.
#pragma once

#include "host.h"

namespace vdbshade::host {

/// Node type names of the standard nodes.
inline constexpr const char* kRangeNodeType = "range";
inline constexpr const char* kMultiplyNodeType = "multiply";

/// What NodeType::plugin holds for the standard nodes.
inline constexpr const char* kStandardNodesOrigin = "vdbshade host (standard nodes)";

/// Registers the standard node types in @a universe. Throws HostError when
/// a type of one of their names is registered already.
VDBSHADE_HOST_API void addStandardNodes(Universe& universe);

/// The range node's arithmetic: (input - inMin) / (inMax - inMin) scaled
/// onto [outMin, outMax]. An empty input range is a step at inMin: 0 below
/// it, 1 from it on. With @a clamp, the result stays within the output
/// range, and a NaN input gives outMin.
VDBSHADE_HOST_API float remapRange(float input, float inMin, float inMax, float outMin, float outMax,
                                   bool clamp);

} // namespace vdbshade::host
