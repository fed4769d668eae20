// The built plug-in as a renderer meets it: its dynamic symbol table and the
// node table that NodeLoader answers.

#include "test_support.h"

#include <dlfcn.h>

#include <climits>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>

using namespace vdbshade;

namespace {

// A unique_ptr to void cannot use the default deleter, so the handle needs its own. It is called
// only for a handle that is not null.
struct DlCloser
{
    void operator()(void* h) const { dlclose(h); }
};

// Loads the library directly and not through the host, so the raw answers of the loader can be
// examined. Each test gets a fresh handle, closed when its fixture is destroyed.
class NodeTable : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // RTLD_NOW resolves every function at once, so a missing symbol fails here with a message
        // and not at some later call. RTLD_LOCAL keeps the library's symbols from serving other
        // libraries.
        mHandle.reset(dlopen(test::pluginPath().c_str(), RTLD_NOW | RTLD_LOCAL));
        ASSERT_NE(mHandle, nullptr) << dlerror();
        void* sym = dlsym(mHandle.get(), NODE_LOADER_SYMBOL);
        ASSERT_NE(sym, nullptr);
        // C++ does not guarantee a cast from an object pointer to a function pointer, so the bytes
        // of the address are copied instead.
        std::memcpy(&loader, &sym, sizeof loader);
    }

    NodeEntry entryFor(int32_t index)
    {
        NodeEntry e;
        // Filled with a pattern so that a field the loader forgets to write shows up as rubbish
        // and not as a plausible zero.
        std::memset(&e, 0xAB, sizeof e);
        EXPECT_EQ(loader(index, &e), 1) << "index " << index;
        return e;
    }

    std::unique_ptr<void, DlCloser> mHandle;
    // Points into the library, so it may be called only while mHandle is open.
    NodeLoaderFunc loader = nullptr;
};

} // namespace

TEST(PluginExports, OnlyNodeLoaderIsDefined)
{
    // Lists only dynamic symbols that the library defines itself, leaving out those it imports.
    // The quotes let the path contain spaces.
    const std::string cmd = "nm -D --defined-only '" + test::pluginPath() + "'";
    FILE* pipe = popen(cmd.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::vector<std::string> symbols;
    char line[1024];
    while (std::fgets(line, sizeof line, pipe)) {
        std::string s(line);
        while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
        // The name is the last column of a line such as "0000 T NodeLoader". If there is no space,
        // rfind gives npos, which wraps to 0 when 1 is added, and the whole line is kept.
        symbols.push_back(s.substr(s.rfind(' ') + 1));
    }
    // The exit status is known only once the pipe is closed. Checking it separates a failed nm
    // from a library with no symbols.
    ASSERT_EQ(pclose(pipe), 0) << cmd;
    EXPECT_EQ(symbols, std::vector<std::string>{"NodeLoader"});
}

TEST_F(NodeTable, AnswersTheFiveNodesWithTheirOutputTypes)
{
    // The position in the table is the index passed to the loader, so the order of the rows is
    // part of what is tested.
    struct Row
    {
        const char* name;
        uint8_t outputType;
    } rows[] = {
        {"VDBVolumeShaderSimple_ai", 5}, {"VDBGridReaderScalar_ai", 4}, {"VDBGridReaderVec3_ai", 7},
        {"VDBGridReaderInt_ai", 1},      {"VDBBlackbody_ai", 5},
    };
    for (int32_t i = 0; i < 5; ++i) {
        // Each index answers the same every time, in any order.
        for (int rep = 0; rep < 2; ++rep) {
            const NodeEntry e = entryFor(i);
            EXPECT_STREQ(e.name, rows[i].name);
            EXPECT_EQ(e.outputType, rows[i].outputType) << rows[i].name;
            EXPECT_EQ(e.nodeType, 16);
            EXPECT_STREQ(e.version, "4.1.3.0");
            // ASSERT and not EXPECT, because the lines below follow these pointers.
            ASSERT_NE(e.methods, nullptr);
            const CommonMethods* c = e.methods->commonMethods;
            ASSERT_NE(c, nullptr);
            ASSERT_NE(e.methods->shaderMethods, nullptr);
            // Every slot must hold a function, even where the node has nothing to do, so a caller
            // need not test for null.
            EXPECT_TRUE(c->Parameters && c->Initialize && c->Update && c->Finish &&
                        e.methods->shaderMethods->Evaluate)
                << rows[i].name << " has a null slot";
        }
    }
}

TEST_F(NodeTable, OtherIndicesAreRefusedAndLeaveTheEntryAlone)
{
    // 5 is the first index after the table; the negative ones would pass a check that looked only
    // at the upper end.
    for (int32_t index : {5, 6, -1, 1000, INT32_MIN, INT32_MAX}) {
        NodeEntry e, untouched;
        std::memset(&e, 0xAB, sizeof e);
        // Copied and compared as raw bytes, padding included, so even a partial write before the
        // refusal is noticed.
        std::memcpy(&untouched, &e, sizeof e);
        EXPECT_EQ(loader(index, &e), 0) << index;
        EXPECT_EQ(std::memcmp(&e, &untouched, sizeof e), 0) << index;
    }
}

TEST_F(NodeTable, EmptySlotsHoldTheDoNothingMethod)
{
    const NodeEntry shader = entryFor(0);
    const CommonMethods* vs = shader.methods->commonMethods;
    // Initialize and Finish share a signature, so they hold the same function.
    EXPECT_EQ(vs->Initialize, vs->Finish);
    for (int32_t reader = 1; reader <= 3; ++reader) {
        // The method table is still used after the temporary entry is gone, which works because
        // the entry only points to it.
        const CommonMethods* r = entryFor(reader).methods->commonMethods;
        EXPECT_EQ(r->Update, vs->Update) << "reader " << reader;
        EXPECT_NE(r->Initialize, vs->Initialize) << "reader " << reader;
        EXPECT_NE(r->Finish, vs->Finish) << "reader " << reader;
        // The three readers share one function to declare their parameters, so a change to it
        // reaches all of them.
        EXPECT_EQ(r->Parameters, entryFor(1).methods->commonMethods->Parameters);
    }
    const CommonMethods* bb = entryFor(4).methods->commonMethods;
    // The blackbody node does its own work in Update, unlike the readers, whose Update is the
    // empty method.
    EXPECT_NE(bb->Update, vs->Update);
    EXPECT_NE(bb->Initialize, vs->Initialize);
    // The do-nothing method does nothing, whatever it is given.
    vs->Initialize(nullptr);
    vs->Update(nullptr, nullptr);
    vs->Finish(nullptr);
}

TEST(PluginThroughHost, DeclaresEveryNodesParametersWithDefaults)
{
    host::Universe u;
    u.loadPlugin(test::pluginPath());
    ASSERT_EQ(u.nodeTypes().size(), 5u);

    // Rows of one node must stand in the order in which the node declares its parameters. The
    // default is written as formatValue prints it, a colour as three numbers with spaces.
    struct Param
    {
        const char* node;
        const char* name;
        const char* type;
        std::string def;
    } params[] = {
        {"VDBVolumeShaderSimple_ai", "Density", "float", "1"},
        {"VDBVolumeShaderSimple_ai", "LightAbsorptionColor", "rgb", "1 1 1"},
        {"VDBVolumeShaderSimple_ai", "BeautyAbsorptionColor", "rgb", "1 1 1"},
        {"VDBVolumeShaderSimple_ai", "DiffuseColor", "rgb", "0 0 0"},
        {"VDBVolumeShaderSimple_ai", "AmbientColor", "rgb", "0 0 0"},
        {"VDBVolumeShaderSimple_ai", "ScatteringPhase", "float", "0"},
        {"VDBVolumeShaderSimple_ai", "DensityBeautyMult", "float", "1"},
        {"VDBVolumeShaderSimple_ai", "DensityLightMult", "float", "1"},
        {"VDBVolumeShaderSimple_ai", "DiffuseMult", "float", "1"},
        {"VDBVolumeShaderSimple_ai", "AmbientMult", "float", "1"},
        {"VDBGridReaderScalar_ai", "CurrentFrame", "int", "1"},
        {"VDBGridReaderScalar_ai", "FilePath", "string", ""},
        {"VDBGridReaderScalar_ai", "FileName", "string", ""},
        {"VDBGridReaderScalar_ai", "GridName", "string", ""},
        {"VDBBlackbody_ai", "temperature", "float", "0"},
        {"VDBBlackbody_ai", "eyeAdoptation", "float", "3"},
        {"VDBBlackbody_ai", "physicalIntensity", "float", "0.1"},
        {"VDBBlackbody_ai", "clampOut", "bool", "true"},
        {"VDBBlackbody_ai", "clampOutValue", "rgb", "1 1 1"},
    };
    // Counts the rows met so far for each node, starting at 0. "Density" is thus compared with
    // parameter 0 of the volume shader and "LightAbsorptionColor" with parameter 1.
    std::map<std::string, int> seen;
    for (const Param& p : params) {
        const host::NodeType* t = u.nodeType(p.node);
        ASSERT_NE(t, nullptr) << p.node;
        const int index = seen[p.node]++;
        // Stops before the lookup below could go past the end when a node declares fewer
        // parameters than the table lists.
        ASSERT_LT(std::size_t(index), t->params.size()) << p.node;
        const host::ParamDecl& d = t->params[index];
        EXPECT_EQ(d.name, p.name) << p.node << " parameter " << index;
        EXPECT_STREQ(host::typeName(uint8_t(d.type)), p.type) << p.name;
        EXPECT_EQ(host::formatValue(d.type, d.defaultValue), p.def) << p.name;
    }
    // The loop checks only the listed rows, so a parameter added at the end of a node would go
    // unnoticed without these totals.
    EXPECT_EQ(u.nodeType("VDBVolumeShaderSimple_ai")->params.size(), 10u);
    EXPECT_EQ(u.nodeType("VDBBlackbody_ai")->params.size(), 5u);
    for (const char* reader : {"VDBGridReaderVec3_ai", "VDBGridReaderInt_ai"})
        EXPECT_EQ(u.nodeType(reader)->params.size(), 4u);
}
