// Runs the built vdbshade command as a user runs it, for the command tests.
#pragma once

#include "test_support.h"

#include <filesystem>
#include <string>
#include <vector>

namespace vdbshade::test {

struct Outcome
{
    int status = -1;
    std::string out;
    std::string err;
};

std::string readFile(const std::filesystem::path& file);

/// Runs the built vdbshade in @a dir with @a args (quoted by the caller where
/// needed); its output goes to stdout.txt and stderr.txt there too.
Outcome vdbshade(const TempDir& dir, const std::string& args);

/// Reads a PNG as 8-bit RGBA; empty when it can't.
std::vector<unsigned char> readPng(const std::filesystem::path& file, int& width, int& height);

} // namespace vdbshade::test
