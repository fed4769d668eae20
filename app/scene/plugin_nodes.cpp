#include "plugin_nodes.h"

#include "frame_token.h"

namespace vdbshade::app::nodes {

namespace {

const std::string& stringParam(const Node* node, const char* name)
{
    static const std::string none;
    int i = -1;
    return host::paramDecl(node, name, &i) ? host::paramString(node, i) : none;
}

int intParam(const Node* node, const char* name)
{
    int i = -1;
    return host::paramDecl(node, name, &i) ? host::paramValue(node, i).i : 0;
}

} // namespace

bool isGridReader(std::string_view type)
{
    return type == kScalarReader || type == kVec3Reader || type == kIntReader;
}

bool scalesDensity(std::string_view param)
{
    return param != kDensity && param != kScatteringPhase;
}

bool outputAlwaysFinite(std::string_view type)
{
    return type == kBlackbody || type == kIntReader;
}

ReaderGrid readerGrid(const Node* reader)
{
    // Copies: the composition rewrites its arguments, as the reader's own does.
    std::string directory = stringParam(reader, kFilePath);
    std::string fileName = stringParam(reader, kFileName);
    std::string gridName = stringParam(reader, kGridName);
    const int frame = intParam(reader, kCurrentFrame);
    ReaderGrid grid;
    grid.file = ComposeGridFilePath(directory, fileName, frame);
    grid.grid = ExpandFrameToken(gridName, frame);
    return grid;
}

} // namespace vdbshade::app::nodes
