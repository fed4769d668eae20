// Helpers shared by the test programs.
#pragma once

#include "host.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace vdbshade::test {

/// Path of the built node plug-in.
std::string pluginPath();

/// Folder of real .vdb files made by other tools, or empty when it is not
/// there (as in a user's clone).
std::filesystem::path realDataDir();

/// The whole of @a file; empty when it can't be read.
std::string readFile(const std::filesystem::path& file);
/// Writes @a text to @a file.
void writeText(const std::filesystem::path& file, const std::string& text);

/// Skips the current test, with a message, when the real data is absent;
/// otherwise gives the path of one of its files.
#define VDBSHADE_REAL_FILE_OR_SKIP(var, file)                                          \
    const std::filesystem::path var = ::vdbshade::test::realDataDir() / (file);         \
    if (::vdbshade::test::realDataDir().empty() || !std::filesystem::exists(var))      \
        GTEST_SKIP() << "real data file " << (file) << " not found (folder "            \
                     << VDBSHADE_REAL_DATA_DIR << "); skipped"

/// A fresh temporary folder, removed with its contents at the end.
class TempDir
{
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return mPath; }
    std::filesystem::path operator/(const std::string& name) const { return mPath / name; }

private:
    std::filesystem::path mPath;
};

/// A universe with the node plug-in loaded, whose messages are captured.
/// At the end of each test it finishes every node and checks that the
/// renderer's allocator has every block back.
class PluginTest : public ::testing::Test
{
protected:
    void SetUp() override;
    void TearDown() override;

    Node* create(const std::string& type, const std::string& name);
    /// Evaluates a Ready node at a point.
    ShaderGlobals eval(const Node* node, Vector p, uint32_t rayType = RAY_CAMERA);

    host::LogCapture log;
    std::unique_ptr<host::Universe> universe;
    std::size_t outstandingBefore = 0;
};

} // namespace vdbshade::test
