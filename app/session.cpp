/*
 * Builds a scene into a host universe once, then restarts that universe for each frame. Both
 * constructors end in the same set-up, and startFrame relies on the nodes it created.
 */
#include "session.h"

#include "standard_nodes.h"

namespace vdbshade::app {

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
    // Plug-in and standard nodes come first, since buildScene creates nodes of their types.
    mUniverse.loadPlugin(pluginPath);
    host::addStandardNodes(mUniverse);
    buildScene(mScene, mUniverse, parsed);
}

bool SceneSession::startFrame(int frame, const std::function<void()>& framesSet)
{
    mUniverse.finishAll();
    // Must precede update, where the readers load the file of their current frame.
    setReaderFrames(mUniverse, frame);
    if (framesSet) framesSet();
    mUniverse.update();
    return !host::renderFailed();
}

} // namespace vdbshade::app
