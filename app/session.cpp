#include "session.h"

namespace vdbshade::app {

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
    if (framesSet) framesSet();
    mUniverse.update();
    return !host::renderFailed();
}

} // namespace vdbshade::app
