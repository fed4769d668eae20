// A scene built into a host universe, with the node plug-in loaded the way a
// renderer loads it: what the render and probe commands share.
#pragma once

#include "scene.h"
#include "volume_region.h"

#include "host.h"

#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace vdbshade::app {

class SceneSession
{
public:
    /// Receives each line that vdbshade adds after a node's message.
    using NoteSink = std::function<void(const std::string&)>;

    /// Loads the plug-in, reads the scene and builds its nodes, then applies
    /// the "NODE.PARAM=VALUE" overrides. Throws SceneError, or HostError
    /// when the plug-in can't be loaded. Mistakes in the readers' FileName
    /// that the scene shows by itself are printed as warnings.
    SceneSession(const std::string& pluginPath, const std::string& sceneFile,
                 const std::vector<std::string>& overrides);
    /// The same with a scene read already.
    SceneSession(const std::string& pluginPath, SceneDesc scene, const std::vector<std::string>& overrides);

    /// Starts a frame as a renderer does: finishes every node, sets every
    /// reader's CurrentFrame, and updates the universe (readers read their
    /// files as they initialise). @a framesSet, when given, runs between the
    /// last two: what it starts may go on while the readers load. Answers
    /// false when a node logged a fatal message. Throws SceneError, before
    /// any node opens it, when a reader's grid file at this frame exists but
    /// is not a regular file (a FIFO, a device, a folder).
    ///
    /// The nodes are initialised and updated one by one, so that activeNode()
    /// tells the log's sink whose message it gets. After a reader's load
    /// warning, a note on what is on disk goes to the note sink, once per
    /// node and file.
    bool startFrame(int frame, const std::function<void()>& framesSet = {});

    /// The node whose Initialize or Update runs, while startFrame runs them;
    /// null otherwise (and always on the render threads).
    const Node* activeNode() const { return mActive; }

    /// Where the notes go; by default to stderr, as "note: ...".
    void setNoteSink(NoteSink sink) { mNotes = std::move(sink); }

    const SceneDesc& scene() const { return mScene; }
    void setCamera(const Camera& camera) { mScene.camera = camera; }
    host::Universe& universe() { return mUniverse; }
    /// The node to render with (see shaderNode); throws SceneError.
    const Node* shader() const { return shaderNode(mScene, mUniverse); }

    /// A frame's region read before the frame starts (to frame the camera
    /// and look at the density), kept so that the frame's render need not
    /// read the files again.
    void keepRegion(int frame, VolumeRegion region)
    {
        mKeptFrame = frame;
        mKept = std::move(region);
    }
    /// The region kept for @a frame, once; nothing for any other frame.
    std::optional<VolumeRegion> takeRegion(int frame)
    {
        std::optional<VolumeRegion> kept;
        if (mKept && mKeptFrame == frame) kept.swap(mKept);
        mKept.reset();
        return kept;
    }

private:
    void note(const std::string& text) const;
    void checkGridFiles() const;

    host::Universe mUniverse;
    SceneDesc mScene;
    const Node* mActive = nullptr;
    NoteSink mNotes;
    std::set<std::string> mExplained; ///< node and file pairs already explained
    std::optional<VolumeRegion> mKept;
    int mKeptFrame = 0;
};

} // namespace vdbshade::app
