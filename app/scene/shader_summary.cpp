#include "shader_summary.h"

#include <cmath>
#include <functional>
#include <set>
#include <unordered_map>

namespace vdbshade::app {

namespace {

/// The node linked to the shader's Density, or null.
const Node* densitySource(const Node* shader)
{
    int density = -1;
    host::paramDecl(shader, nodes::kDensity, &density);
    return density < 0 ? nullptr : host::paramLink(shader, density);
}

ReaderSource sourceOf(const Node* reader)
{
    return ReaderSource{host::nodeName(reader), nodes::stringParam(reader, nodes::kFilePath),
                        nodes::stringParam(reader, nodes::kFileName), nodes::stringParam(reader, nodes::kGridName), {}};
}

/// Whether parameter @a index of the shader holds a finite value.
bool finiteValue(const Node* shader, std::size_t index)
{
    const host::ParamDecl& decl = host::nodeTypeOf(shader).params[index];
    const ParamValue& v = host::paramValue(shader, int(index));
    if (decl.type == host::ParamType::Float) return std::isfinite(v.flt);
    return decl.type != host::ParamType::RGB ||
           (std::isfinite(v.rgb.r) && std::isfinite(v.rgb.g) && std::isfinite(v.rgb.b));
}

} // namespace

nodes::ReaderGrid ReaderSource::at(int frame) const
{
    return nodes::composeReaderGrid(directory, nodes::fileNameAtFrame(fileName, namedApart, frame), gridName, frame);
}

std::string emptySpaceObstacle(const Node* shader)
{
    if (!shader || host::nodeTypeOf(shader).name != nodes::kVolumeShader)
        return std::string("the shader is not a ") + nodes::kVolumeShader;
    const Node* source = densitySource(shader);
    if (!source || host::nodeTypeOf(source).name != nodes::kScalarReader)
        return std::string("its ") + nodes::kDensity + " is not linked to a " + nodes::kScalarReader;
    const std::vector<host::ParamDecl>& params = host::nodeTypeOf(shader).params;
    for (std::size_t i = 0; i < params.size(); ++i) {
        if (!nodes::scalesAttenuation(params[i].name)) continue;
        // The parameter multiplies the density into an attenuation; zero
        // times it is zero only when it is finite.
        if (const Node* factor = host::paramLink(shader, int(i))) {
            const std::string& factorType = host::nodeTypeOf(factor).name;
            if (nodes::outputAlwaysFinite(factorType)) continue;
            return "its " + params[i].name + " is linked to a " + factorType + ", whose values may not be finite";
        }
        if (!finiteValue(shader, i)) return "its " + params[i].name + " is not finite";
    }
    return {};
}

namespace {

/// Node evaluations of one evaluation of each node below @a top, itself
/// included: the node and, through its links, every node below it once per
/// path that reaches it. Each node is counted once: the recursion is as deep
/// as the longest chain of links, which the host bounds.
std::unordered_map<const Node*, double> pathCounts(const Node* top)
{
    std::unordered_map<const Node*, double> below;
    std::function<double(const Node*)> count = [&](const Node* n) {
        const auto known = below.find(n);
        if (known != below.end()) return known->second;
        double paths = 1;
        const int params = int(host::nodeTypeOf(n).params.size());
        for (int i = 0; i < params; ++i)
            if (const Node* l = host::paramLink(n, i)) paths += count(l);
        below.emplace(n, paths);
        return paths;
    };
    if (top) count(top);
    return below;
}

} // namespace

double nodesPerSample(const Node* shader)
{
    return shader ? pathCounts(shader).at(shader) : 1.0;
}

const Node* boundedEvaluation(const Node* node, double maxNodes, double& nodes)
{
    const std::unordered_map<const Node*, double> counts = pathCounts(node);
    nodes = counts.at(node);
    // Down the links of most paths: each step leaves a node of fewer.
    while (nodes > maxNodes) {
        const Node* next = nullptr;
        double most = 0;
        const int params = int(host::nodeTypeOf(node).params.size());
        for (int i = 0; i < params; ++i)
            if (const Node* l = host::paramLink(node, i); l && counts.at(l) > most) {
                next = l;
                most = counts.at(l);
            }
        if (!next) break; // a node without links counts one
        node = next;
        nodes = most;
    }
    return node;
}

ShaderSummary summarizeShader(const Node* shader)
{
    ShaderSummary summary;
    const Node* density = shader ? densitySource(shader) : nullptr;
    if (density && nodes::isGridReader(host::nodeTypeOf(density).name)) {
        summary.bounding.push_back(sourceOf(density));
        summary.scalarDensity = host::nodeTypeOf(density).name == nodes::kScalarReader;
    } else {
        // Every reader upstream, each once.
        std::set<const Node*> seen;
        std::function<void(const Node*)> visit = [&](const Node* n) {
            if (!n || !seen.insert(n).second) return;
            if (nodes::isGridReader(host::nodeTypeOf(n).name)) summary.bounding.push_back(sourceOf(n));
            const int params = int(host::nodeTypeOf(n).params.size());
            for (int i = 0; i < params; ++i) visit(host::paramLink(n, i));
        };
        visit(shader);
    }
    summary.emptySpace = EmptySpaceSkipping::unless(emptySpaceObstacle(shader));
    summary.nodesPerSample = nodesPerSample(shader);
    return summary;
}

} // namespace vdbshade::app
