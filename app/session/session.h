// A scene built into a host universe, with the node plug-in loaded the way a
// renderer loads it: what the render and probe commands share.
#pragma once

#include "command_log.h"
#include "scene.h"
#include "shader_summary.h"

#include "host.h"

#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace vdbshade::app {

/// A grid reader's file and grid at a frame, as the reader composes them.
struct ReaderFile
{
    std::string node;
    std::string file;
    std::string grid;
};

class SceneSession
{
public:
    /// Loads the plug-in, reads the scene and builds its nodes, then applies
    /// the overrides (NODE.PARAM=VALUE, as parseOverride reads them). Throws
    /// SceneError, or HostError when the plug-in can't be loaded. Mistakes in
    /// the readers' FileName that the scene shows by itself are printed as
    /// warnings. The log prints through @a printer (see CommandLog).
    SceneSession(const std::string& pluginPath, const std::string& sceneFile,
                 const std::vector<ParamOverride>& overrides, CommandLog::Printer printer = {});
    /// The same with a scene read already.
    SceneSession(const std::string& pluginPath, SceneDesc scene, const std::vector<ParamOverride>& overrides,
                 CommandLog::Printer printer = {});

    /// Starts a frame as a renderer does: finishes every node, sets every
    /// reader's CurrentFrame, and updates the universe (readers read their
    /// files as they initialise). @a framesSet, when given, runs between the
    /// last two: what it starts may go on while the readers load. Answers
    /// false when a node logged a fatal message. Throws SceneError, before
    /// any node opens it, when a reader's grid file at this frame exists but
    /// is not a regular file (a FIFO, a device, a folder).
    ///
    /// After a reader's load warning, a note on what is on disk follows,
    /// once per node and file.
    bool startFrame(int frame, const std::function<void()>& framesSet = {});

    /// The files and grids that the grid readers open at @a frame (their
    /// frame is set to it).
    std::vector<ReaderFile> readerFiles(int frame);

    /// What may keep the readers from reading their grids at @a frame,
    /// checked without reading them: a file that is not there or not a
    /// regular file, or length fields of the file that point past its end (a
    /// file cut short, a damaged count; see gridFileProblem, over the whole
    /// file, so that a file cut short in its last grid counts too); one
    /// clause per file, or empty. Damage inside the compressed
    /// data is found only by reading it.
    std::string frameFilesProblem(int frame);

    /// The log of the host's messages while the session lives.
    CommandLog& log() { return mLog; }

    const SceneDesc& scene() const { return mScene; }
    void setCamera(const Camera& camera) { mScene.camera = camera; }
    host::Universe& universe() { return mUniverse; }
    /// The node to render with (see shaderNode); throws SceneError.
    const Node* shader() const { return shaderNode(mScene, mUniverse); }
    /// What the render needs of the nodes behind the shader, made at the
    /// first call: the nodes are as the scene built them for the session's
    /// life, but for the readers' frames. Throws SceneError as shader().
    const ShaderSummary& summary();

private:
    void checkGridFiles() const;
    /// The notes on what is on disk after the load warnings of @a warned.
    void explainReaderWarnings(const std::vector<const Node*>& warned);

    CommandLog mLog; ///< first: it hears the plug-in load, and the universe's end
    host::Universe mUniverse;
    SceneDesc mScene;
    std::set<std::string> mExplained; ///< node and file pairs already explained
    std::optional<ShaderSummary> mSummary;
    std::vector<FrameFileNames> mFrameFiles; ///< readers whose file at some frames is named apart
};

} // namespace vdbshade::app
