// The renderer stand-in on its own: plug-in loading, parameters, links, the
// node lifecycle, the log and the memory account, driven with small fixture
// plug-ins.

#include "test_support.h"

#include <fstream>
#include <thread>

using namespace vdbshade;
using host::HostError;
using host::Severity;

namespace {

// Builds the path of a test plug-in from its bare name: "fixture_recorder" becomes
// FIXTURE_DIR/fixture_recorder.so. It doesn't check that the file exists; a wrong name shows up
// only as a load error.
std::string fixture(const std::string& name)
{
    return std::string(FIXTURE_DIR) + "/" + name + ".so";
}

// Gives each test a universe with the recorder plug-in loaded, and afterwards checks that the test
// left the memory account where it found it. A test that takes a block itself must therefore give
// it back before it ends.
class HostTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // Taken before the plug-in loads, so that a block taken from here on and never returned
        // shows up in TearDown.
        before = host::MemoryAccount::outstanding();
        // The flag belongs to the process, not to the universe, so a fatal message from an earlier
        // test would still be set here.
        host::resetRenderFailed();
        universe.loadPlugin(fixture("fixture_recorder"));
    }
    void TearDown() override
    {
        // Nodes keep their blocks until Finish, so the balance can only be compared after this.
        // Nodes that a test has already finished are skipped.
        universe.finishAll();
        EXPECT_EQ(host::MemoryAccount::outstanding(), before);
    }

    // Declared before the universe, so it is built first and destroyed last: what the nodes say
    // while the universe goes away is still captured.
    host::LogCapture log;
    host::Universe universe;
    std::size_t before = 0;
};

} // namespace

// --- loading ---------------------------------------------------------------

struct LoadCase
{
    const char* name;
    std::string path;
    const char* expected; // part of the error text
};

// googletest finds this by argument lookup and prints the case's name; without it a failing case
// would be shown as raw bytes.
void PrintTo(const LoadCase& c, std::ostream* os)
{
    *os << c.name;
}

// Not derived from HostTest: its universe must start with no plug-in, or the final check for an
// empty type list could not hold.
class PluginLoadError : public ::testing::TestWithParam<LoadCase>
{};

TEST_P(PluginLoadError, IsReportedAndRegistersNothing)
{
    const LoadCase& c = GetParam();
    host::Universe u;
    try {
        u.loadPlugin(c.path);
        // FAIL() records the failure and returns from the test. It throws nothing here, so the
        // handler below sees only the host's own error.
        FAIL() << "loaded " << c.path;
    } catch (const HostError& e) {
        EXPECT_NE(std::string(e.what()).find(c.expected), std::string::npos) << e.what();
        EXPECT_NE(std::string(e.what()).find(c.path), std::string::npos)
            << "the error names the file: " << e.what();
    }
    // Reached only after a refused load. The plug-in must leave no node type behind, even one it
    // had announced before the fault was found, as with the name that is announced twice.
    EXPECT_TRUE(u.nodeTypes().empty());
}

// The lambda makes the case name the last part of the test name, so names must be unique and hold
// only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Host, PluginLoadError,
    ::testing::Values(
        LoadCase{"missing_file", "/nonexistent/dir/plugin.so", "cannot load plug-in"},
        LoadCase{"text_file", std::string(HOST_TEST_SOURCE_DIR) + "/CMakeLists.txt",
                 "cannot load plug-in"},
        LoadCase{"no_entry", fixture("fixture_not_a_plugin"), "has no NodeLoader entry"},
        LoadCase{"wrong_version", fixture("fixture_bad_version"),
                 "interface version \"4.0.12.1\", this renderer implements \"4.1.3.0\""},
        LoadCase{"duplicate_name", fixture("fixture_duplicate"), "announces this name twice"},
        LoadCase{"empty_method_slot", fixture("fixture_empty_slot"), "a method slot is empty"},
        LoadCase{"parameter_declared_twice", fixture("fixture_bad_params"),
                 "parameter 'Value' declared twice"}),
    [](const ::testing::TestParamInfo<LoadCase>& p) { return std::string(p.param.name); });

TEST_F(HostTest, SecondPluginWithTheSameNodeNamesIsRefused)
{
    // SetUp has already loaded this plug-in once, so this second load is the one that must fail.
    try {
        universe.loadPlugin(fixture("fixture_recorder"));
        FAIL();
    } catch (const HostError& e) {
        EXPECT_NE(std::string(e.what()).find("already registered"), std::string::npos) << e.what();
    }
    // The four recorder types of the first load are still there: the refused load neither added to
    // them nor took any away.
    EXPECT_EQ(universe.nodeTypes().size(), 4u);
}

TEST_F(HostTest, ParametersAreDeclaredOnceInOrderWithDefaults)
{
    // No node is created here: the declarations are already known once the plug-in is loaded.
    const host::NodeType* t = universe.nodeType("RecorderFloat_ai");
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->outputType, TYPE_FLOAT);
    // Stops the test on a wrong count, since the lines below index the list directly. The order
    // matters elsewhere too: other tests reach Value as index 0 and Colour as index 1.
    ASSERT_EQ(t->params.size(), 5u);
    const char* names[] = {"Value", "Colour", "Count", "Flag", "Label"};
    for (int i = 0; i < 5; ++i) EXPECT_EQ(t->params[i].name, names[i]);
    EXPECT_EQ(t->params[0].defaultValue.flt, 0.5f);
    EXPECT_EQ(t->params[2].defaultValue.i, 7);
    EXPECT_EQ(t->params[3].defaultValue.b, 1);
    EXPECT_EQ(t->params[4].defaultString, "none");
    EXPECT_EQ(universe.nodeType("RecorderVector_ai")->outputType, TYPE_VECTOR);
}

// --- parameters ------------------------------------------------------------

TEST_F(HostTest, ParameterErrorsNameNodeParameterAndTypes)
{
    Node* n = universe.createNode("RecorderFloat_ai", "a");
    // Each call is wrapped in a function so that it throws inside the loop's try block, not while
    // the array is built. Linking n to its own "Nope" would also be a cycle; the text expected
    // there shows that the parameter is looked up first.
    struct Case
    {
        std::function<void()> call;
        const char* expected;
    } cases[] = {
        // Every lookup by name says the same.
        {[&] { universe.setFloat(n, "Nope", 1.0f); }, "node 'a' (RecorderFloat_ai) has no parameter 'Nope'"},
        {[&] { universe.resetParam(n, "Nope"); }, "node 'a' (RecorderFloat_ai) has no parameter 'Nope'"},
        {[&] { universe.unlink(n, "Nope"); }, "node 'a' (RecorderFloat_ai) has no parameter 'Nope'"},
        {[&] { universe.link(n, "Nope", n); }, "node 'a' (RecorderFloat_ai) has no parameter 'Nope'"},
        {[&] { universe.setFloat(n, 9, 1.0f); }, "node 'a' (RecorderFloat_ai) has no parameter number 9"},
        {[&] { universe.link(n, -1, n); }, "node 'a' (RecorderFloat_ai) has no parameter number -1"},
        {[&] { universe.setString(n, "Value", "x"); }, "parameter 'Value' of node 'a' is float, not string"},
        {[&] { universe.setRGB(n, "Count", RGB{1, 2, 3}); }, "parameter 'Count' of node 'a' is int, not rgb"},
        {[&] { universe.setBool(n, "Label", true); }, "parameter 'Label' of node 'a' is string, not bool"},
        {[&] { universe.createNode("NoSuch_ai", "b"); }, "unknown node type 'NoSuch_ai' (known: RecorderFloat_ai"},
        {[&] { universe.createNode("RecorderRGB_ai", "a"); }, "a node named 'a' already exists"},
    };
    for (const Case& c : cases) {
        try {
            c.call();
            // Unlike FAIL(), this doesn't return, so one call that wrongly succeeds doesn't hide
            // the cases after it.
            ADD_FAILURE() << "no error for: " << c.expected;
        } catch (const HostError& e) {
            EXPECT_NE(std::string(e.what()).find(c.expected), std::string::npos) << e.what();
        }
    }
    // An int is a valid float value.
    universe.setInt(n, "Value", 3);
    // The int is converted when it is set: the float field holds 3.0, not the bit pattern of the
    // integer 3.
    EXPECT_EQ(host::paramValue(n, 0).flt, 3.0f);
}

// --- lifecycle -------------------------------------------------------------

TEST_F(HostTest, LifecycleRunsInitializeUpdateEvaluateFinishInOrder)
{
    Node* n = universe.createNode("RecorderFloat_ai", "a");
    universe.setString(n, "Label", "a");
    universe.setRGB(n, "Colour", RGB{1, 2, 3});
    universe.setInt(n, "Count", 4);
    universe.setBool(n, "Flag", false);

    ShaderGlobals sg = host::makeShaderGlobals(Vector{1, 0, 0});
    universe.evaluate(n, sg); // not Ready: nothing happens
    // Fresh shader globals start with a zero result. Had the node run, this would read 1.5, as it
    // does once update() has been called.
    EXPECT_EQ(sg.result.flt, 0.0f);

    universe.update();
    universe.update(); // nothing changed: no second Update
    // Two calls of update() give one Initialize and one Update. The numbers are Value 0.5 (its
    // default), Colour 1 2 3, Count 4 and Flag 0.
    EXPECT_EQ(log.texts(Severity::Warning),
              (std::vector<std::string>{"Initialize a", "Update a 0.5 1 2 3 4 0"}));

    sg = host::makeShaderGlobals(Vector{1, 0, 0});
    universe.evaluate(n, sg);
    // The recorder returns Value plus the x of the position: 0.5 + 1.
    EXPECT_EQ(sg.result.flt, 1.5f);

    log.clear();
    universe.setFloat(n, "Value", 2.0f);
    universe.update();
    // A changed parameter brings another Update but no second Initialize.
    EXPECT_EQ(log.texts(Severity::Warning), (std::vector<std::string>{"Update a 2 1 2 3 4 0"}));

    log.clear();
    universe.finishAll();
    universe.finishAll(); // already finished: Finish is not called twice
    EXPECT_EQ(log.texts(Severity::Warning), (std::vector<std::string>{"Finish a"}));

    // A finished node is initialised again by the next update.
    log.clear();
    universe.update();
    // Parameter values outlive Finish: Value is still 2. The Update runs although no parameter
    // changed since the last one, because a newly initialised node needs it.
    EXPECT_EQ(log.texts(Severity::Warning),
              (std::vector<std::string>{"Initialize a", "Update a 2 1 2 3 4 0"}));
}

// --- links -----------------------------------------------------------------

TEST_F(HostTest, LinkedParametersEvaluateTheSourceAtTheSamePoint)
{
    Node* f = universe.createNode("RecorderFloat_ai", "f");
    Node* g = universe.createNode("RecorderFloat_ai", "g");
    Node* c = universe.createNode("RecorderRGB_ai", "c");
    Node* v = universe.createNode("RecorderVector_ai", "v");
    universe.setFloat(f, "Value", 10.0f);
    universe.link(g, "Value", f); // g = (10 + x) + x
    universe.link(c, "Colour", g); // float spread to three channels
    universe.update();

    ShaderGlobals sg = host::makeShaderGlobals(Vector{0.25f, 0, 0});
    universe.evaluate(g, sg);
    // At x = 0.25, f gives 10 + 0.25 = 10.25 and g adds 0.25 again. These values are exact in
    // binary, so plain equality is enough.
    EXPECT_EQ(sg.result.flt, 10.5f);
    // Starts from fresh globals, so the result left by g can't pass for the result of c.
    sg = host::makeShaderGlobals(Vector{0.25f, 0, 0});
    universe.evaluate(c, sg);
    EXPECT_EQ(sg.result.rgb.r, 10.5f);
    EXPECT_EQ(sg.result.rgb.g, 10.5f);
    EXPECT_EQ(sg.result.rgb.b, 10.5f);

    // Links over the existing link from g without unlinking first: the newer source takes its
    // place.
    universe.link(c, "Colour", v); // vector feeds rgb channel by channel
    universe.update();
    sg = host::makeShaderGlobals(Vector{1, 2, 3});
    universe.evaluate(c, sg);
    EXPECT_EQ(sg.result.rgb.r, 1.0f);
    EXPECT_EQ(sg.result.rgb.g, 2.0f);
    EXPECT_EQ(sg.result.rgb.b, 3.0f);

    // Setting a value replaces the link.
    universe.setRGB(c, "Colour", RGB{4, 5, 6});
    universe.update();
    sg = host::makeShaderGlobals(Vector{1, 2, 3});
    universe.evaluate(c, sg);
    // The set colour's green is 5; had the link to v survived, it would be the position's y, 2.
    EXPECT_EQ(sg.result.rgb.g, 5.0f);
}

// A linked node is evaluated on a shading point of its own: the caller's ray
// type and position, no result and no closures; what it sets stays there.
TEST_F(HostTest, ALinkedNodeGetsTheRayButNotTheCallersResultOrClosures)
{
    Node* probe = universe.createNode("RecorderArrival_ai", "probe"); // 100 ray + 10 closures + result
    Node* f = universe.createNode("RecorderFloat_ai", "f");            // Value + position.x
    Node* c = universe.createNode("RecorderRGB_ai", "c");              // Colour
    universe.link(f, "Value", probe);
    universe.link(c, "Colour", probe);
    universe.update();

    // Makes a caller that already carries a result of 7 and an attenuation closure. Either one
    // leaking into the linked probe would change its number, by 7 or by 10 * CLOSURE_ATTENUATION.
    const auto caller = [](uint32_t rayType) {
        ShaderGlobals sg = host::makeShaderGlobals(Vector{0.25f, 0, 0}, rayType);
        sg.result.flt = 7.0f;
        AiShaderGlobalsSetVolumeAttenuation(&sg, RGB{4, 5, 6});
        return sg;
    };
    // The probe itself reports what it finds.
    ShaderGlobals sg = caller(RAY_SHADOW);
    universe.evaluate(probe, sg);
    // Evaluated directly, the probe works on the caller's own globals and so sees all three: 200
    // for the shadow ray, then the closure flag, then the 7.
    EXPECT_EQ(sg.result.flt, 200.0f + 10.0f * CLOSURE_ATTENUATION + 7.0f);

    for (const uint32_t ray : {uint32_t(RAY_CAMERA), uint32_t(RAY_SHADOW)}) {
        sg = caller(ray);
        universe.evaluate(f, sg);
        // Through the link only the ray part arrives; the 0.25 is f's own x. The two ray types
        // show that it is passed on and not fixed.
        EXPECT_EQ(sg.result.flt, 100.0f * float(ray) + 0.25f) << ray;
        sg = caller(ray);
        universe.evaluate(c, sg);
        EXPECT_EQ(sg.result.rgb.b, 100.0f * float(ray)) << ray;
        // The caller's closures come through the linked evaluation unchanged: attenuation is still
        // the only flag, with its green at 5, and no emission has appeared.
        EXPECT_EQ(sg.closures, unsigned(CLOSURE_ATTENUATION)) << ray;
        EXPECT_EQ(sg.volumeAttenuation.g, 5.0f) << ray;
        EXPECT_EQ(sg.volumeEmission.r, 0.0f) << ray;
    }

    // A source that is not ready is not run: the parameter reads zero.
    universe.finish(probe);
    sg = caller(RAY_CAMERA);
    universe.evaluate(f, sg);
    // Zero plus x. The parameter doesn't fall back to its default of 0.5, which would give 0.75
    // here.
    EXPECT_EQ(sg.result.flt, 0.25f);
}

// What a node asks of the wrong parameter is logged, and it gets zero.
TEST_F(HostTest, EvaluatingAParameterThatIsNotThereLogsAndGivesZero)
{
    Node* n = universe.createNode("RecorderFloat_ai", "n"); // Value, Colour, Count, Flag, Label
    universe.setFloat(n, "Value", 3.0f);
    universe.setRGB(n, "Colour", RGB{1, 2, 3});
    universe.update();
    ShaderGlobals sg = host::makeShaderGlobals(Vector{0, 0, 0});
    // Proper requests first: they show that the globals and the node work, so the zeros below come
    // from the bad index or type and from nothing else.
    ASSERT_EQ(AiShaderEvalParamFuncFlt(&sg, n, 0), 3.0f);
    ASSERT_EQ(AiShaderEvalParamFuncRGB(&sg, n, 1).g, 2.0f);

    struct Case
    {
        const Node* node;
        int32_t index;
        bool rgb;
        const char* message;
    };
    // Index 1 is an rgb and 2 an int: neither is converted when a float is asked for. Index 5 is
    // one past the last parameter. The negative ones, down to the lowest int32, must be caught
    // before the list is indexed, and a null node is reported with an empty name.
    const Case cases[] = {
        {n, 1, false, "AiShaderEvalParamFuncFlt: node 'n' has no float parameter at index 1"},
        {n, 2, false, "AiShaderEvalParamFuncFlt: node 'n' has no float parameter at index 2"},
        {n, 0, true, "AiShaderEvalParamFuncRGB: node 'n' has no rgb parameter at index 0"},
        {n, 5, false, "AiShaderEvalParamFuncFlt: node 'n' has no float parameter at index 5"},
        {n, -1, true, "AiShaderEvalParamFuncRGB: node 'n' has no rgb parameter at index -1"},
        {n, INT32_MIN, false,
         "AiShaderEvalParamFuncFlt: node 'n' has no float parameter at index -2147483648"},
        {nullptr, 0, false, "AiShaderEvalParamFuncFlt: node '' has no float parameter at index 0"},
    };
    for (const Case& c : cases) {
        // Cleared for each case, so the comparison below proves that one request logs exactly one
        // error.
        log.clear();
        if (c.rgb) {
            const RGB v = AiShaderEvalParamFuncRGB(&sg, c.node, c.index);
            EXPECT_TRUE(v.r == 0.0f && v.g == 0.0f && v.b == 0.0f) << c.message;
        } else {
            EXPECT_EQ(AiShaderEvalParamFuncFlt(&sg, c.node, c.index), 0.0f) << c.message;
        }
        EXPECT_EQ(log.texts(Severity::Error), std::vector<std::string>{c.message});
    }
}

TEST_F(HostTest, LinkErrorsWrongTypeAndCycles)
{
    Node* a = universe.createNode("RecorderFloat_ai", "a");
    Node* b = universe.createNode("RecorderFloat_ai", "b");
    Node* c = universe.createNode("RecorderRGB_ai", "c");
    // This link must exist before the cases run: it is what makes linking a to b close a cycle.
    universe.link(b, "Value", a);
    struct Case
    {
        std::function<void()> call;
        const char* expected;
    } cases[] = {
        {[&] { universe.link(a, "Value", c); },
         "cannot link 'c' (rgb output) to parameter 'Value' of node 'a' (float): it takes a float or int output"},
        {[&] { universe.link(a, "Label", b); }, "(string): it takes nothing: it cannot be linked"},
        {[&] { universe.link(a, "Value", b); }, "would make a cycle: a <- b <- a"},
        {[&] { universe.link(a, "Value", a); }, "would make a cycle"},
        {[&] { universe.link(a, "Nope", b); }, "has no parameter 'Nope'"},
    };
    for (const Case& k : cases) {
        try {
            k.call();
            ADD_FAILURE() << "no error for: " << k.expected;
        } catch (const HostError& e) {
            EXPECT_NE(std::string(e.what()).find(k.expected), std::string::npos) << e.what();
            // LinkDepthError is itself a HostError, so the handler would accept it too. A cycle is
            // also a chain without end, and this makes sure it is reported as a cycle.
            EXPECT_EQ(dynamic_cast<const host::LinkDepthError*>(&e), nullptr) << "not a depth error: " << e.what();
        }
    }
    // None of the refused links was stored, so a still has its plain value.
    EXPECT_EQ(host::paramLink(a, 0), nullptr);
}

// A graph where every node links twice to the next has 2^n paths; the cycle
// check visits each node once, so this links in no time.
TEST_F(HostTest, LinkChecksVisitEachNodeOnceWhateverThePathsThroughIt)
{
    // With 60 nodes and two links at each of 59 steps there are 2^59 paths from n0 to n59, far too
    // many to walk one by one.
    std::vector<Node*> nodes;
    for (int i = 0; i < 60; ++i) nodes.push_back(universe.createNode("RecorderFloat_ai", "n" + std::to_string(i)));
    for (int i = 58; i >= 0; --i) { // each link's source already heads the rest
        universe.link(nodes[i], "Value", nodes[i + 1]);
        universe.link(nodes[i], "Colour", nodes[i + 1]);
    }
    try {
        // The closing link: n59 is the far end of the graph and n0 its top, so the search has to
        // go through all of it before it meets n59 again.
        universe.link(nodes[59], "Value", nodes[0]);
        ADD_FAILURE() << "no cycle reported";
    } catch (const HostError& e) {
        EXPECT_NE(std::string(e.what()).find("would make a cycle: n59 <- n0 <- n1 <- n2"), std::string::npos)
            << e.what();
    }
    EXPECT_EQ(host::paramLink(nodes[59], 0), nullptr);
}

// A chain of links is evaluated on the stack, one call per link: deeper than
// kMaxLinkDepth it is refused, whichever way it was built, naming the node at
// its top, and up to it it evaluates.
TEST_F(HostTest, LinkChainsDeeperThanTheLimitAreRefused)
{
    // Forty times the limit of 1000 links, so a check or an evaluation that went one call deeper
    // per link would go very deep here.
    const int n = 40000;
    std::vector<Node*> nodes;
    for (int i = 0; i < n; ++i) nodes.push_back(universe.createNode("RecorderFloat_ai", "n" + std::to_string(i)));
    // From the top down every link looks short when it is made: the whole
    // graph's check finds the chain, and update() refuses it before any
    // node starts.
    for (int i = 0; i + 1 < n; ++i) universe.link(nodes[i], "Value", nodes[i + 1]);
    // Both ways in must refuse the graph with the same error: the explicit check, and update(),
    // which must do so before it touches a node.
    for (const auto& check : {std::function<void()>([&] { universe.checkLinkDepth(); }),
                              std::function<void()>([&] { universe.update(); })}) {
        try {
            check();
            ADD_FAILURE() << "no error for a chain of " << n << " nodes";
        } catch (const host::LinkDepthError& e) {
            EXPECT_STREQ(e.what(), "node 'n0' heads a chain of more than 1000 links");
            EXPECT_EQ(e.head(), nodes[0]);
        }
    }
    // The recorder logs a warning from Initialize, so no warnings means that no node started. The
    // front() call is safe on an empty list, because googletest evaluates the streamed text only
    // when the check fails.
    EXPECT_EQ(log.count(Severity::Warning), 0u) << "a node was initialised: " << log.texts(Severity::Warning).front();
    for (int i = 0; i + 1 < n; ++i) universe.unlink(nodes[i], "Value");

    // From the bottom up, the link that makes it too deep is refused; its
    // target would have headed the chain.
    int refusedAt = -1;
    // Stops at the first refusal. Linking node i to node i + 1 gives i a chain of n - 1 - i links,
    // starting with one link at i = n - 2.
    for (int i = n - 2; i >= 0 && refusedAt < 0; --i) {
        try {
            universe.link(nodes[i], "Value", nodes[i + 1]);
        } catch (const host::LinkDepthError& e) {
            refusedAt = i;
            EXPECT_EQ(e.what(), "linking 'n" + std::to_string(i + 1) + "' to 'n" + std::to_string(i) +
                                    ".Value' would make a chain of more than 1000 links");
            EXPECT_EQ(e.head(), nodes[std::size_t(i)]);
        }
    }
    // The first chain over the limit has kMaxLinkDepth + 1 links, so n - 1 - i = 1001 and i =
    // 40000 - 1002 = 38998.
    EXPECT_EQ(refusedAt, n - 2 - host::kMaxLinkDepth);
    EXPECT_EQ(host::paramLink(nodes[std::size_t(refusedAt)], 0), nullptr);

    // Exactly the limit: updates and evaluates through every link.
    const Node* top = nodes[std::size_t(refusedAt + 1)];
    // The refused link left nothing behind, so the node below it heads exactly 1000 links and
    // update() accepts the graph.
    universe.update();
    ShaderGlobals sg = host::makeShaderGlobals(Vector{1, 0, 0});
    universe.evaluate(top, sg);
    // 1000 links join 1001 nodes, each adding x = 1, and the last one starts from its default
    // Value of 0.5: 1001.5 in all.
    EXPECT_EQ(sg.result.flt, 0.5f + float(host::kMaxLinkDepth + 1)); // Value + x at each node
}

// Each universe reports only its own nodes' blocks, though nodes of another
// universe, alive on the same thread, have the same names.
TEST(HostUniverse, ReportsOnlyItsOwnLeaks)
{
    host::LogCapture log;
    const std::size_t before = host::MemoryAccount::outstanding();
    // On the heap so that it can be destroyed while the second universe and its node are still
    // alive.
    auto first = std::make_unique<host::Universe>();
    host::Universe second;
    for (host::Universe* u : {first.get(), &second}) {
        u->loadPlugin(fixture("fixture_recorder"));
        u->createNode("RecorderFloat_ai", "same");
        u->update();
    }
    // A recorder node takes one block in Initialize and keeps it, so two updated nodes account for
    // two blocks.
    EXPECT_EQ(host::MemoryAccount::outstanding(), before + 2);
    first.reset();
    EXPECT_EQ(host::MemoryAccount::outstanding(), before + 1);
    // The second node's block is still out, under the same node name. If leaks were matched by
    // name alone, the first universe would have reported it as its own.
    EXPECT_EQ(log.count(Severity::Error), 0u);
    for (const host::Allocation& a : host::MemoryAccount::blocks())
        if (a.node == "same") {
            // The block that is left carries the serial of the second universe, which tells it
            // apart from the first one's.
            EXPECT_EQ(a.universe, second.serial());
        }
}

TEST_F(HostTest, EvaluateFromManyThreadsGivesTheSingleThreadedValues)
{
    Node* f = universe.createNode("RecorderFloat_ai", "f");
    Node* g = universe.createNode("RecorderFloat_ai", "g");
    universe.link(g, "Value", f);
    universe.update();

    constexpr int kPoints = 2000;
    // Worked out on this thread before any other starts; the workers only read it.
    std::vector<float> expected(kPoints);
    for (int i = 0; i < kPoints; ++i) {
        ShaderGlobals sg = host::makeShaderGlobals(Vector{i * 0.01f, 0, 0});
        universe.evaluate(g, sg);
        expected[i] = sg.result.flt;
    }
    // hardware_concurrency() may return 0, hence the lower bound of 2. The extra two make more
    // threads than processors, so they also get interrupted in mid-evaluation: 8 processors give
    // 10 threads, an unknown number gives 4.
    const int threads = int(std::max(2u, std::thread::hardware_concurrency())) + 2;
    // One counter per thread, written by that thread alone and read after the join, so no lock or
    // atomic is needed.
    std::vector<int> mismatches(threads, 0);
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t) {
        // t is captured by value because the loop goes on changing it while the threads run.
        pool.emplace_back([&, t] {
            for (int rep = 0; rep < 20; ++rep)
                for (int i = 0; i < kPoints; ++i) {
                    ShaderGlobals sg = host::makeShaderGlobals(Vector{i * 0.01f, 0, 0});
                    universe.evaluate(g, sg);
                    // Compared exactly: the same x through the same nodes must give the same bits,
                    // whatever other threads are doing.
                    if (sg.result.flt != expected[i]) ++mismatches[t];
                }
        });
    }
    for (auto& th : pool) th.join();
    for (int t = 0; t < threads; ++t) EXPECT_EQ(mismatches[t], 0) << "thread " << t;
}

// --- log and memory account ------------------------------------------------

TEST_F(HostTest, MessagesAreLoggedVerbatimWithTheirSeverity)
{
    // The text holds printf directives on purpose. If it were used as a format string, %s would
    // read an argument that isn't there and %n would write through one.
    AiMsgWarning("100% done, %s %n %d");
    AiMsgError("error text");
    // An error alone doesn't fail the render; only the fatal message below sets the flag.
    EXPECT_FALSE(host::renderFailed());
    AiMsgFatal("fatal text");
    EXPECT_TRUE(host::renderFailed());
    const std::vector<host::LogMessage> m = log.messages();
    ASSERT_EQ(m.size(), 3u);
    EXPECT_EQ(m[0].severity, Severity::Warning);
    EXPECT_EQ(m[0].text, "100% done, %s %n %d");
    EXPECT_EQ(m[1].severity, Severity::Error);
    EXPECT_EQ(m[2].severity, Severity::Fatal);
    EXPECT_EQ(m[2].text, "fatal text");
    host::resetRenderFailed();
}

// The sink hears who speaks: the node whose Initialize, Update or Finish the
// host is running, and no node for the host's own messages, for messages
// from Evaluate, or once a node's method has returned.
TEST_F(HostTest, TheSinkIsToldWhichNodeSpeaks)
{
    Node* a = universe.createNode("RecorderFloat_ai", "a");
    Node* b = universe.createNode("RecorderFloat_ai", "b");
    universe.setString(a, "Label", "a");
    universe.setString(b, "Label", "b");
    universe.setInt(b, "Count", -1); // b reports its evaluations
    // Both nodes are initialised before either is updated, as the expected list shows.
    universe.update();
    ShaderGlobals sg = host::makeShaderGlobals(Vector{0, 0, 0});
    universe.evaluate(b, sg);
    universe.finish(a);
    host::logMessage(Severity::Info, "from the host");
    AiMsgWarning("from no method");

    std::vector<std::pair<std::string, const Node*>> heard;
    // Messages of every severity are kept in one list in the order they were logged, so the
    // comparison checks the order as well as the speaker.
    for (const host::LogMessage& m : log.messages()) heard.emplace_back(m.text, m.node);
    const std::vector<std::pair<std::string, const Node*>> expected = {
        {"Initialize a", a},
        {"Initialize b", b},
        {"Update a 0.5 0.1 0.2 0.3 7 1", a},
        {"Update b 0.5 0.1 0.2 0.3 -1 1", b},
        {"Evaluate b", nullptr},
        {"Finish a", a},
        {"from the host", nullptr},
        {"from no method", nullptr},
    };
    EXPECT_EQ(heard, expected);
}

// A node calls AiMsg* from its error paths, out of memory among them: a
// sink that fails (here by throwing bad_alloc, as a copy of the text would)
// must not throw into the node, and the message still reaches stderr.
TEST_F(HostTest, AFailingSinkThrowsNothingIntoTheNode)
{
    // setLogSink hands back the sink it replaces, here the one of the fixture's LogCapture, which
    // is kept so that it can be put back.
    host::LogSink capture = host::setLogSink([](Severity, const std::string&, const Node*) { throw std::bad_alloc(); });
    testing::internal::CaptureStderr();
    EXPECT_NO_THROW(AiMsgWarning("no memory for this copy"));
    EXPECT_NO_THROW(AiMsgFatal("nor for this one"));
    const std::string err = testing::internal::GetCapturedStderr();
    // Put back before the checks, so that the rest of the test and TearDown are captured again.
    host::setLogSink(std::move(capture));
    EXPECT_NE(err.find("warning: no memory for this copy"), std::string::npos) << err;
    EXPECT_NE(err.find("fatal: nor for this one"), std::string::npos) << err;
    // The fatal flag is set even though the sink threw on that very message.
    EXPECT_TRUE(host::renderFailed());
    host::resetRenderFailed();
}

TEST_F(HostTest, AccountReportsLeaksAndDoubleFrees)
{
    void* block = AiMalloc_func(24, "unit.cpp", 12, "Initialize");
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(host::MemoryAccount::outstanding(), before + 1);
    // The return value counts the blocks still out; each is also logged as an error, which the
    // lines below read.
    EXPECT_EQ(host::MemoryAccount::reportLeaks(), before + 1);
    const std::vector<std::string> errors = log.texts(Severity::Error);
    ASSERT_FALSE(errors.empty());
    EXPECT_NE(errors.back().find("24 bytes taken at unit.cpp:12 in Initialize"), std::string::npos)
        << errors.back();

    // The count of bad frees only grows, so the test compares it with its value just before.
    const std::size_t badBefore = host::MemoryAccount::badFrees();
    AiFree_func(block, "unit.cpp", 40, "Finish");
    // The second return of the same block must be recognised from the account's records and must
    // not reach the real allocator again.
    AiFree_func(block, "unit.cpp", 41, "Finish");
    EXPECT_EQ(host::MemoryAccount::badFrees(), badBefore + 1);
    EXPECT_NE(log.texts(Severity::Error).back().find("given back twice (at unit.cpp:41 in Finish)"),
              std::string::npos);
    // The bad free didn't lower the balance a second time.
    EXPECT_EQ(host::MemoryAccount::outstanding(), before);

    // Exactly one allocation fails: the next call gets null and the one after it succeeds.
    host::MemoryAccount::failNextAllocations(1);
    EXPECT_EQ(AiMalloc_func(8, "unit.cpp", 50, "Initialize"), nullptr);
    void* again = AiMalloc_func(8, "unit.cpp", 51, "Initialize");
    EXPECT_NE(again, nullptr);
    AiFree_func(again, "unit.cpp", 52, "Finish");
}

TEST(HostUniverse, DestroyingAUniverseReportsItsNodesLeaks)
{
    host::LogCapture log;
    const std::size_t before = host::MemoryAccount::outstanding();
    {
        host::Universe u;
        u.loadPlugin(fixture("fixture_recorder"));
        Node* n = u.createNode("RecorderFloat_ai", "leaky");
        u.update();
        // Take the node's block away before Finish runs, as a node that
        // forgot to give it back would.
        AiNodeSetLocalData(n, nullptr);
    }
    EXPECT_EQ(host::MemoryAccount::outstanding(), before + 1);
    bool reported = false;
    // The line number after the colon is left out of the match, so edits to the fixture's source
    // don't break this.
    for (const std::string& e : log.texts(Severity::Error))
        reported |= e.find("memory leak: 16 bytes taken at fixture_plugin.cpp:") != std::string::npos &&
                    e.find("in Initialize by node 'leaky'") != std::string::npos;
    EXPECT_TRUE(reported);
    // The node's own pointer was cleared, so the account is the one place that still knows the
    // address. Giving the block back keeps the balance right for later tests.
    for (const host::Allocation& a : host::MemoryAccount::blocks())
        if (a.node == "leaky") AiFree_func(const_cast<void*>(a.block), "host_test.cpp", __LINE__, "cleanup");
    EXPECT_EQ(host::MemoryAccount::outstanding(), before);
}
