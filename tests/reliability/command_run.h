// The built vdbshade command run as a subprocess, as a farm script runs it.
#pragma once

#include <filesystem>
#include <string>

namespace vdbshade::test {

struct CommandOutcome
{
    bool exited = false; ///< false: killed by a signal
    int status = -1;     ///< exit status, or the signal
    std::string err;     ///< what it wrote to stderr
};

/// Runs "vdbshade ARGS" in the folder @a dir with stdout going to
/// @a stdoutFile (relative to @a dir; "stdout.txt" unless given).
CommandOutcome RunVdbshade(const std::filesystem::path& dir, const std::string& args,
                           const std::string& stdoutFile = "stdout.txt");

std::string ReadText(const std::filesystem::path& file);
void WriteText(const std::filesystem::path& file, const std::string& text);

} // namespace vdbshade::test
