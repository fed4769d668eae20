#include "session.h"

#include "grid_file.h"
#include "plugin_nodes.h"
#include "reader_advice.h"
#include "standard_nodes.h"
#include "terminal_text.h"

#include <cstdio>
#include <filesystem>

namespace vdbshade::app {

void SceneSession::checkGridFiles() const
{
    // A reader opening a FIFO would wait for a writer for ever; a device or a
    // folder is no grid either. A missing file is the reader's to report.
    for (const Node* n : mUniverse.nodes()) {
        if (!nodes::isGridReader(host::nodeTypeOf(n).name)) continue;
        const GridFileCheck check = checkGridFilePath(nodes::readerGrid(n).file);
        if (check.kind != GridFileKind::NotRegular) continue;
        std::string where = mScene.file.string();
        for (const NodeDesc& d : mScene.nodes)
            if (d.name == host::nodeName(n)) where = mScene.where(d.pointer);
        throw SceneError(where + ": node '" + host::nodeName(n) + "': the grid file " + check.problem);
    }
}

SceneSession::SceneSession(const std::string& pluginPath, const std::string& sceneFile,
                           const std::vector<ParamOverride>& overrides, CommandLog::Printer printer)
    : SceneSession(pluginPath, loadScene(sceneFile), overrides, std::move(printer))
{
}

SceneSession::SceneSession(const std::string& pluginPath, SceneDesc scene, const std::vector<ParamOverride>& overrides,
                           CommandLog::Printer printer)
    : mLog(std::move(printer)), mScene(std::move(scene))
{
    mUniverse.loadPlugin(pluginPath);
    host::addStandardNodes(mUniverse);
    buildScene(mScene, mUniverse, overrides);
    mFrameFiles = frameFileNames(mScene, mUniverse);
    // Through the log, so that they count as the set-up's warnings in the
    // summary and the exit status, as every warning printed does.
    for (const std::string& warning : fileNameWarnings(mScene, overrides))
        host::logMessage(host::Severity::Warning, warning);
}

std::vector<ReaderFile> SceneSession::readerFiles(int frame)
{
    setReaderFrames(mUniverse, frame, mFrameFiles);
    std::vector<ReaderFile> files;
    for (const Node* n : mUniverse.nodes()) {
        if (!nodes::isGridReader(host::nodeTypeOf(n).name)) continue;
        const nodes::ReaderGrid grid = nodes::readerGrid(n);
        files.push_back({host::nodeName(n), grid.file, grid.grid});
    }
    return files;
}

std::string SceneSession::frameFilesProblem(int frame)
{
    std::string problems;
    for (const ReaderFile& r : readerFiles(frame)) {
        const std::string problem = gridFileProblem(r.file); // names the file
        if (problem.empty() || problems.find(problem) != std::string::npos) continue;
        problems += (problems.empty() ? "" : "; ") + problem;
    }
    return problems;
}

const ShaderSummary& SceneSession::summary()
{
    if (!mSummary) {
        mSummary = summarizeShader(shader());
        // The readers' FileName is that of the frame last set: the summary
        // composes each frame's file itself.
        for (ReaderSource& reader : mSummary->bounding)
            for (const FrameFileNames& named : mFrameFiles)
                if (reader.node == host::nodeName(named.node)) {
                    reader.fileName = named.fileName;
                    reader.namedApart = named.names;
                }
    }
    return *mSummary;
}

bool SceneSession::startFrame(int frame, const std::function<void()>& framesSet)
{
    mUniverse.finishAll();
    setReaderFrames(mUniverse, frame, mFrameFiles);
    checkGridFiles();
    if (framesSet) framesSet();
    mLog.takeWarnedNodes(); // what Finish said is no load warning
    mUniverse.update();
    explainReaderWarnings(mLog.takeWarnedNodes());
    return !host::renderFailed();
}

void SceneSession::explainReaderWarnings(const std::vector<const Node*>& warned)
{
    for (const Node* n : warned) {
        const std::string& type = host::nodeTypeOf(n).name;
        if (!nodes::isGridReader(type)) continue;
        const nodes::ReaderGrid tried = nodes::readerGrid(n);
        if (!mExplained.insert(host::nodeName(n) + '\0' + tried.file).second) continue;
        mLog.note("node '" + host::nodeName(n) + "' (" + type + "): " + explainLoadFailure(type, tried.file, tried.grid));
    }
}

} // namespace vdbshade::app
