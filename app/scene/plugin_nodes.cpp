/*
 * Turns a reader node's parameters into the file and grid it opens, and splits a folder into the
 * FilePath and FileName that reach it. readerGrid fetches the parameters by name and hands them to
 * composeReaderGrid, where the frame is put into path and grid name. The type and parameter tests
 * compare whole names, and nothing here keeps state between calls.
 */
#include "plugin_nodes.h"

#include "frame_token.h"

namespace vdbshade::app::nodes {

const std::string& stringParam(const Node* node, const char* name)
{
    // Static because the function returns a reference, which must outlive the call when the
    // parameter is absent.
    static const std::string none;
    int i = -1;
    return host::paramDecl(node, name, &i) ? host::paramString(node, i) : none;
}

int intParam(const Node* node, const char* name)
{
    int i = -1;
    return host::paramDecl(node, name, &i) ? host::paramValue(node, i).i : 0;
}

bool isGridReader(std::string_view type)
{
    return type == kScalarReader || type == kVec3Reader || type == kIntReader;
}

bool scalesAttenuation(std::string_view param)
{
    return param == kBeautyAbsorptionColor || param == kDensityBeautyMult || param == kLightAbsorptionColor ||
           param == kDensityLightMult;
}

bool outputAlwaysFinite(std::string_view type)
{
    return type == kBlackbody || type == kIntReader;
}

ReaderPath readerPathOf(const std::string& folder, const std::string& fileName)
{
    const std::size_t backslash = folder.find('\\');
    if (backslash == std::string::npos) return {folder, fileName, {}};
    // The search runs backwards from the first '\', so it finds the start of the name holding it:
    // "/vol/a\b/c/" splits into "/vol" and "a\b/c".
    const std::size_t slash = folder.rfind('/', backslash);
    ReaderPath path;
    path.filePath = slash == std::string::npos ? "." : slash == 0 ? "/" : folder.substr(0, slash);
    path.moved = folder.substr(slash == std::string::npos ? 0 : slash + 1);
    while (!path.moved.empty() && path.moved.back() == '/') path.moved.pop_back();
    path.fileName = path.moved + "/" + fileName;
    return path;
}

ReaderGrid composeReaderGrid(std::string directory, std::string fileName, std::string gridName, int frame)
{
    // Taken by value: the composition rewrites its arguments, as the
    // reader's own does.
    ReaderGrid grid;
    grid.file = ComposeGridFilePath(directory, fileName, frame);
    grid.grid = ExpandFrameToken(gridName, frame);
    return grid;
}

std::string fileNameAtFrame(const std::string& fileName, const std::map<int, std::string>& apart, int frame)
{
    const auto named = apart.find(frame);
    if (named == apart.end()) return fileName;
    // The folder part stays, since readerPathOf may have moved folders into FileName:
    // "a\b/smoke.$F4" with "x.0007" for frame 7 gives "a\b/x.0007".
    const std::size_t folder = fileName.rfind('/');
    return (folder == std::string::npos ? std::string() : fileName.substr(0, folder + 1)) + named->second;
}

ReaderGrid readerGrid(const Node* reader)
{
    return composeReaderGrid(stringParam(reader, kFilePath), stringParam(reader, kFileName),
                             stringParam(reader, kGridName), intParam(reader, kCurrentFrame));
}

} // namespace vdbshade::app::nodes
