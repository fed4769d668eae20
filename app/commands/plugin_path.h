// Where vdbshade finds the node plug-in and the built-in default scene.
#pragma once

#include <string>

namespace vdbshade::app {

/// The plug-in beside this executable: <bindir>/../<libdir>/vdbshade/plugins,
/// the same in the build tree and in an installed tree.
std::string defaultPluginPath();

/// The built-in default scene: <bindir>/../<datadir>/vdbshade/scenes/default.json,
/// the same in the build tree and in an installed tree.
std::string defaultScenePath();

} // namespace vdbshade::app
