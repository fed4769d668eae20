#include "session.h"

#include "grid_bounds.h"

#include <filesystem>

namespace vdbshade::app {

namespace {

/// What a path that exists but is no regular file is, for messages.
const char* kindOf(const std::filesystem::file_status& status)
{
    switch (status.type()) {
    case std::filesystem::file_type::directory: return "a folder";
    case std::filesystem::file_type::fifo: return "a FIFO";
    case std::filesystem::file_type::block:
    case std::filesystem::file_type::character: return "a device";
    case std::filesystem::file_type::socket: return "a socket";
    default: return "of another kind";
    }
}

} // namespace

void SceneSession::checkGridFiles() const
{
    // A reader opening a FIFO would wait for a writer for ever; a device or a
    // folder is no grid either. A missing file is the reader's to report.
    for (const Node* n : mUniverse.nodes()) {
        if (!isGridReaderType(n->type->name)) continue;
        const std::string file = readerGrid(n).file;
        std::error_code ec;
        const std::filesystem::file_status status = std::filesystem::status(file, ec);
        if (ec || !std::filesystem::exists(status) || std::filesystem::is_regular_file(status)) continue;
        std::string where = mScene.file.string();
        for (const NodeDesc& d : mScene.nodes)
            if (d.name == n->name) where = mScene.where(d.pointer);
        throw SceneError(where + ": node '" + n->name + "': the grid file " + file + " is " + kindOf(status) +
                         ", not a regular file");
    }
}

SceneSession::SceneSession(const std::string& pluginPath, const std::string& sceneFile,
                           const std::vector<std::string>& overrides)
{
    std::vector<ParamOverride> parsed;
    for (const std::string& o : overrides) parsed.push_back(parseOverride(o));
    mScene = loadScene(sceneFile);
    mUniverse.loadPlugin(pluginPath);
    buildScene(mScene, mUniverse, parsed);
}

bool SceneSession::startFrame(int frame, const std::function<void()>& framesSet)
{
    mUniverse.finishAll();
    setReaderFrames(mUniverse, frame);
    checkGridFiles();
    if (framesSet) framesSet();
    mUniverse.update();
    return !host::renderFailed();
}

} // namespace vdbshade::app
