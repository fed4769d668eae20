// The built vdbshade command run as a user or a farm script runs it: in a
// folder, with its output in files there, judged by its exit status.
#pragma once

#include "test_support.h"

#include <filesystem>
#include <string>
#include <vector>

namespace vdbshade::test {

struct Outcome
{
    bool exited = false; ///< false: killed by a signal
    int status = -1;     ///< the exit status, or -1 when killed
    int signal = 0;      ///< the signal that killed it
    std::string out;     ///< what it wrote to stdout, when that is a file
    std::string err;     ///< what it wrote to stderr
};

/// Runs "vdbshade ARGS" (quoted by the caller where needed) in the folder
/// @a dir; stdout goes to @a stdoutFile there (relative to @a dir), stderr
/// to stderr.txt.
Outcome vdbshade(const std::filesystem::path& dir, const std::string& args,
                 const std::string& stdoutFile = "stdout.txt");
inline Outcome vdbshade(const TempDir& dir, const std::string& args) { return vdbshade(dir.path(), args); }

/// Reads a PNG as 8-bit RGBA; empty when it can't.
std::vector<unsigned char> readPng(const std::filesystem::path& file, int& width, int& height);

} // namespace vdbshade::test
