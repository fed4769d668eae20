// What the render core needs to know of the nodes behind a shader, read from
// the host once per scene: the grid readers whose files bound the volume,
// whether the density's grid may be mapped to skip empty space, and how many
// nodes one shader sample evaluates. Between frames only the readers'
// CurrentFrame changes, and the summary composes their files for any frame.
#pragma once

#include "plugin_nodes.h"

#include "host.h"

#include <map>
#include <string>
#include <utility>
#include <vector>

namespace vdbshade::app {

/// A grid reader's file and grid, as its parameters give them before the
/// frame is put in.
struct ReaderSource
{
    std::string node;
    std::string directory; ///< FilePath
    std::string fileName;  ///< FileName, with any frame token
    std::string gridName;  ///< GridName, with any frame token
    /// The frames whose file is named apart (NodeDesc::frameFiles).
    std::map<int, std::string> namedApart;

    /// The file and grid the reader opens at @a frame, composed as the
    /// reader composes them.
    nodes::ReaderGrid at(int frame) const;
};

/// Whether a frame's march skips the volume's empty space (through a map of
/// where its density grid is non-zero), and when it does not, why.
struct EmptySpaceSkipping
{
    bool skip = true;
    std::string why; ///< why the whole box is marched, when it is

    /// Skipped unless @a obstacle says why not.
    static EmptySpaceSkipping unless(std::string obstacle)
    {
        return EmptySpaceSkipping{obstacle.empty(), std::move(obstacle)};
    }
};

struct ShaderSummary
{
    /// The readers whose grids bound what the shader renders: the one
    /// linked to its Density if there is one, otherwise every reader
    /// upstream of it.
    std::vector<ReaderSource> bounding;
    /// bounding holds only the scalar reader linked to Density.
    bool scalarDensity = false;
    /// Whether the march may skip empty space, or why not (see
    /// emptySpaceObstacle); when it may, bounding.front() is the density's
    /// grid to map.
    EmptySpaceSkipping emptySpace;
    /// Node evaluations of one shader evaluation (see nodesPerSample).
    double nodesPerSample = 1;
};

/// The summary of @a shader's nodes, as the universe holds them now. The
/// universe's chains of links must be bounded (they are once a scene is
/// built).
ShaderSummary summarizeShader(const Node* shader);

/// Why the march can't skip the empty space of what @a shader renders, or
/// an empty text when it can. It can when the shader is a
/// VDBVolumeShaderSimple_ai whose Density is linked to a
/// VDBGridReaderScalar_ai and whose parameters that scale the density into
/// an attenuation are finite (see nodes::scalesAttenuation): values that
/// are, or links from nodes whose outputs always are (the blackbody, the
/// integer reader). Every attenuation is then the density times a finite
/// factor, zero where the grid is zero, and the emission and scattering
/// there are zero or NaN, which the march takes as no light, whatever their
/// colours and multipliers (a colour grid linked to DiffuseColor keeps the
/// skipping). (The grid's own conditions, a zero background and an affine
/// transform, are checked when its map is built.)
std::string emptySpaceObstacle(const Node* shader);

/// Node evaluations of one evaluation of @a shader with every link followed:
/// the shader and, through its links, every node below it once per path that
/// reaches it (each link is evaluated each time it is asked, as a renderer
/// does). Linear in the nodes and links below it.
double nodesPerSample(const Node* shader);

/// A node whose evaluations tell how fast @a node's graph evaluates, each
/// of them evaluating at most @a maxNodes nodes (when maxNodes >= 1), so
/// that timing it takes bounded time: @a node itself when one evaluation of
/// it evaluates no more, otherwise the first node within the limit found
/// down the links that reach the most paths. Answers @a nodes, the node
/// evaluations of one evaluation of the node answered.
const Node* boundedEvaluation(const Node* node, double maxNodes, double& nodes);

} // namespace vdbshade::app
