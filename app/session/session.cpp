#include "session.h"

#include "plugin_nodes.h"
#include "reader_advice.h"
#include "standard_nodes.h"
#include "terminal_text.h"

#include <cstdio>
#include <filesystem>

namespace vdbshade::app {

namespace {

/// While it lives, notes whether a warning was logged, and passes
/// every message on to the sink it replaced.
class WarningWatch
{
public:
    WarningWatch()
    {
        mPrevious = host::setLogSink([this](host::Severity severity, const std::string& text, const Node* node) {
            if (severity == host::Severity::Warning) mWarned = true;
            if (mPrevious) mPrevious(severity, text, node);
            else std::fprintf(stderr, "%s: %s\n", host::severityName(severity), escapeControls(text).c_str());
        });
    }
    ~WarningWatch() { host::setLogSink(std::move(mPrevious)); }
    WarningWatch(const WarningWatch&) = delete;
    WarningWatch& operator=(const WarningWatch&) = delete;

    /// Whether a warning came since the last call.
    bool takeWarned()
    {
        const bool warned = mWarned;
        mWarned = false;
        return warned;
    }

private:
    host::LogSink mPrevious;
    bool mWarned = false; ///< set under the log's lock, read between node methods
};

/// Sets the active node for the length of one node method.
class ActiveNode
{
public:
    ActiveNode(const Node*& slot, const Node* node) : mSlot(slot) { mSlot = node; }
    ~ActiveNode() { mSlot = nullptr; }
    ActiveNode(const ActiveNode&) = delete;
    ActiveNode& operator=(const ActiveNode&) = delete;

private:
    const Node*& mSlot;
};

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
        if (!nodes::isGridReader(host::nodeTypeOf(n).name)) continue;
        const std::string file = nodes::readerGrid(n).file;
        std::error_code ec;
        const std::filesystem::file_status status = std::filesystem::status(file, ec);
        if (ec || !std::filesystem::exists(status) || std::filesystem::is_regular_file(status)) continue;
        std::string where = mScene.file.string();
        for (const NodeDesc& d : mScene.nodes)
            if (d.name == host::nodeName(n)) where = mScene.where(d.pointer);
        throw SceneError(where + ": node '" + host::nodeName(n) + "': the grid file " + file + " is " + kindOf(status) +
                         ", not a regular file");
    }
}

SceneSession::SceneSession(const std::string& pluginPath, const std::string& sceneFile,
                           const std::vector<std::string>& overrides)
    : SceneSession(pluginPath, loadScene(sceneFile), overrides)
{
}

SceneSession::SceneSession(const std::string& pluginPath, SceneDesc scene, const std::vector<std::string>& overrides)
    : mScene(std::move(scene))
{
    std::vector<ParamOverride> parsed;
    for (const std::string& o : overrides) parsed.push_back(parseOverride(o));
    mUniverse.loadPlugin(pluginPath);
    host::addStandardNodes(mUniverse);
    buildScene(mScene, mUniverse, parsed);
    for (const std::string& warning : fileNameWarnings(mScene, parsed))
        std::fprintf(stderr, "vdbshade: warning: %s\n", escapeControls(warning).c_str());
}

void SceneSession::note(const std::string& text) const
{
    if (mNotes) mNotes(text);
    else std::fprintf(stderr, "note: %s\n", escapeControls(text).c_str());
}

bool SceneSession::startFrame(int frame, const std::function<void()>& framesSet)
{
    mUniverse.finishAll();
    setReaderFrames(mUniverse, frame);
    checkGridFiles();
    if (framesSet) framesSet();
    {
        // What update() does, a node at a time: every node is Created after
        // finishAll, so each is initialised, then each updated.
        WarningWatch watch;
        const std::vector<Node*> nodes = mUniverse.nodes();
        for (Node* n : nodes) {
            {
                ActiveNode active(mActive, n);
                mUniverse.callInitialize(n);
            }
            const std::string& type = host::nodeTypeOf(n).name;
            if (!watch.takeWarned() || !nodes::isGridReader(type)) continue;
            const nodes::ReaderGrid tried = nodes::readerGrid(n);
            if (!mExplained.insert(host::nodeName(n) + '\0' + tried.file).second) continue;
            note("node '" + host::nodeName(n) + "' (" + type + "): " + explainLoadFailure(type, tried.file, tried.grid));
        }
        for (Node* n : nodes) {
            ActiveNode active(mActive, n);
            mUniverse.callUpdate(n);
        }
    }
    mUniverse.update(); // every node is Ready already; kept for what the host may add to it
    return !host::renderFailed();
}

} // namespace vdbshade::app
