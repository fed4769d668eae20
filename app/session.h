// A scene built into a host universe, with the node plug-in loaded the way a
// renderer loads it: what the render and probe commands share.
#pragma once

#include "scene.h"

#include "host.h"

#include <functional>
#include <string>
#include <vector>

namespace vdbshade::app {

class SceneSession
{
public:
    /// Loads the plug-in, reads the scene and builds its nodes, then applies
    /// the "NODE.PARAM=VALUE" overrides. Throws SceneError, or HostError
    /// when the plug-in can't be loaded.
    SceneSession(const std::string& pluginPath, const std::string& sceneFile,
                 const std::vector<std::string>& overrides);
    /// The same with a scene read already.
    SceneSession(const std::string& pluginPath, SceneDesc scene, const std::vector<std::string>& overrides);

    /// Starts a frame as a renderer does: finishes every node, sets every
    /// reader's CurrentFrame, and updates the universe (readers read their
    /// files as they initialise). @a framesSet, when given, runs between the
    /// last two: what it starts may go on while the readers load. Answers
    /// false when a node logged a fatal message.
    bool startFrame(int frame, const std::function<void()>& framesSet = {});

    const SceneDesc& scene() const { return mScene; }
    void setCamera(const Camera& camera) { mScene.camera = camera; }
    host::Universe& universe() { return mUniverse; }
    /// The node to render with (see shaderNode); throws SceneError.
    const Node* shader() const { return shaderNode(mScene, mUniverse); }

private:
    host::Universe mUniverse;
    SceneDesc mScene;
};

} // namespace vdbshade::app
