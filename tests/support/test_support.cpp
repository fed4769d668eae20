/*
 * Gives tests file helpers, scratch folders that remove themselves, and a fixture that loads the
 * plugin into a fresh host universe for each test. SetUp notes the allocator's outstanding count
 * before loading anything, and TearDown compares against it once every node has finished.
 */
#include "test_support.h"

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <unistd.h>

namespace vdbshade::test {

std::string readFile(const std::filesystem::path& file)
{
    // A file that cannot be opened reads as an empty string.
    std::ifstream in(file, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

void writeText(const std::filesystem::path& file, const std::string& text)
{
    std::ofstream(file, std::ios::binary) << text;
}

std::string pluginPath()
{
    return VDBSHADE_PLUGIN_PATH;
}

std::filesystem::path realDataDir()
{
    std::filesystem::path dir = VDBSHADE_REAL_DATA_DIR;
    // The environment overrides the built-in folder; an empty path tells callers there is no data.
    if (const char* env = std::getenv("VDBSHADE_REAL_DATA_DIR")) dir = env;
    std::error_code ec;
    if (!std::filesystem::is_directory(dir, ec)) return {};
    return dir;
}

TempDir::TempDir()
{
    static std::atomic<int> counter{0};
    std::random_device rd;
    // The process id separates parallel runs and the counter separates folders within one.
    mPath = std::filesystem::temp_directory_path() /
            ("vdbshade-test-" + std::to_string(::getpid()) + "-" + std::to_string(counter++) + "-" +
             std::to_string(rd()));
    std::filesystem::create_directories(mPath);
}

TempDir::~TempDir()
{
    // With an error code, a failed removal does not throw out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(mPath, ec);
}

void PluginTest::SetUp()
{
    outstandingBefore = host::MemoryAccount::outstanding();
    host::resetRenderFailed();
    universe = std::make_unique<host::Universe>();
    universe->loadPlugin(pluginPath());
}

void PluginTest::TearDown()
{
    universe->finishAll();
    EXPECT_EQ(host::MemoryAccount::outstanding(), outstandingBefore)
        << "a node kept blocks of the renderer's allocator after Finish";
    universe.reset();
}

Node* PluginTest::create(const std::string& type, const std::string& name)
{
    return universe->createNode(type, name);
}

ShaderGlobals PluginTest::eval(const Node* node, Vector p, uint32_t rayType)
{
    ShaderGlobals sg = host::makeShaderGlobals(p, rayType);
    universe->evaluate(node, sg);
    return sg;
}

} // namespace vdbshade::test
