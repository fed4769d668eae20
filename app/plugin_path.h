// Where vdbshade finds the node plug-in.
#pragma once

#include <string>

namespace vdbshade::app {

/// The plug-in beside this executable: <bindir>/../<libdir>/vdbshade/plugins,
/// the same in the build tree and in an installed tree.
std::string defaultPluginPath();

} // namespace vdbshade::app
