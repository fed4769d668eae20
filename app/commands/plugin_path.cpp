/*
 * Joins both default paths to the running executable's folder, without checking that the files
 * exist.
 */
#include "plugin_path.h"

#include <filesystem>
#include <system_error>

namespace vdbshade::app {

namespace {

/// The folder of this executable.
std::filesystem::path executableDir()
{
    std::error_code ec;
    const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    // An unreadable link falls back to the working directory.
    return ec ? std::filesystem::current_path() : exe.parent_path();
}

} // namespace

std::string defaultPluginPath()
{
    // Folds "bin/../lib" to "lib" as text, so symlinks aren't resolved.
    return (executableDir() / VDBSHADE_PLUGIN_RELDIR / VDBSHADE_PLUGIN_FILE).lexically_normal().string();
}

std::string defaultScenePath()
{
    return (executableDir() / VDBSHADE_SCENE_RELDIR / "default.json").lexically_normal().string();
}

} // namespace vdbshade::app
