/*
 * Derives the plug-in's path from Linux's link to the running executable.
 */
#include "plugin_path.h"

#include <filesystem>
#include <system_error>

namespace vdbshade::app {

std::string defaultPluginPath()
{
    std::error_code ec;
    const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    const std::filesystem::path dir = ec ? std::filesystem::current_path() : exe.parent_path();
    // Folds any ".." by text alone; the file need not exist.
    return (dir / VDBSHADE_PLUGIN_RELDIR / VDBSHADE_PLUGIN_FILE).lexically_normal().string();
}

} // namespace vdbshade::app
