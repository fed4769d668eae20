// Node methods called as a renderer should not call them: out of order,
// twice on one file at once, and many times over. Nothing may crash or leak;
// a reader without local data answers zero, the blackbody node without its
// table leaves the result alone and is black before its first Update.

#include "small_grids.h"
#include "test_support.h"

#include <cstring>

using namespace vdbshade;
using host::Severity;

namespace {

constexpr const char* kScalar = "VDBGridReaderScalar_ai";
constexpr const char* kVec3 = "VDBGridReaderVec3_ai";
constexpr const char* kInt = "VDBGridReaderInt_ai";
constexpr const char* kBlackbody = "VDBBlackbody_ai";
constexpr const char* kShader = "VDBVolumeShaderSimple_ai";

/// What an Evaluate without local data does.
enum class Without {
    Zero,      ///< writes a zero result
    Untouched, ///< leaves the result as it was
    Closures,  ///< sets its closures as usual and writes no result: it keeps no local data
};

struct OutOfOrderCase
{
    const char* type;
    Without evaluateWithoutData;
    const char* updateWithoutInitialize; ///< the error it logs, or null
};

void PrintTo(const OutOfOrderCase& c, std::ostream* os)
{
    *os << c.type;
}

class Lifecycle : public test::PluginTest
{
protected:
    void SetUp() override
    {
        test::PluginTest::SetUp();
        files = test::WriteSmallGridFiles(dir.path());
    }

    /// A node of @a type; a reader reads "mixed.vdb", its grid of the
    /// reader's value type.
    Node* make(const std::string& type, const std::string& name, const std::string& fileName = "mixed")
    {
        Node* n = create(type, name);
        if (type == kScalar || type == kVec3 || type == kInt) {
            universe->setString(n, "FilePath", dir.path().string());
            universe->setString(n, "FileName", fileName);
            universe->setString(n, "GridName", type == kScalar ? "density" : type == kVec3 ? "vel" : "flags");
        }
        if (type == kBlackbody) universe->setFloat(n, "temperature", 2000.0f);
        return n;
    }

    /// Evaluates through the node's method, whatever its state, on a result
    /// filled with a pattern.
    ShaderGlobals callEvaluate(Node* n, Vector p = Vector{0.3f, -0.2f, 0.1f})
    {
        ShaderGlobals sg = host::makeShaderGlobals(p);
        std::memset(&sg.result, 0x5a, sizeof sg.result);
        universe->callEvaluate(n, sg);
        return sg;
    }

    static bool sameResult(const ShaderGlobals& a, const ShaderGlobals& b)
    {
        return std::memcmp(&a.result, &b.result, sizeof a.result) == 0;
    }

    test::TempDir dir;
    std::vector<test::SmallGridFile> files;
};

class OutOfOrder : public Lifecycle, public ::testing::WithParamInterface<OutOfOrderCase>
{};

TEST_P(OutOfOrder, CallsWithoutInitializeNeitherCrashNorLeak)
{
    const OutOfOrderCase& c = GetParam();
    Node* n = make(c.type, "n");
    const std::size_t before = host::MemoryAccount::outstanding();

    universe->callFinish(n); // Finish before any Initialize
    EXPECT_EQ(host::nodeLocalData(n), nullptr);
    EXPECT_TRUE(log.messages().empty());

    universe->callUpdate(n); // Update without Initialize
    if (c.updateWithoutInitialize) {
        EXPECT_EQ(log.texts(Severity::Error), std::vector<std::string>{c.updateWithoutInitialize});
    }
    EXPECT_EQ(log.messages().size(), c.updateWithoutInitialize ? 1u : 0u);

    const ShaderGlobals sg = callEvaluate(n); // Evaluate without local data
    ShaderGlobals untouched = host::makeShaderGlobals(sg.position);
    std::memset(&untouched.result, 0x5a, sizeof untouched.result);
    switch (c.evaluateWithoutData) {
    case Without::Zero: {
        const ShaderResult zero{};
        const std::size_t written = c.type == std::string(kVec3) ? sizeof(Vector) : sizeof(float);
        EXPECT_EQ(std::memcmp(&sg.result, &zero, written), 0);
        break;
    }
    case Without::Untouched: EXPECT_TRUE(sameResult(sg, untouched)); break;
    case Without::Closures:
        EXPECT_TRUE(sameResult(sg, untouched));
        EXPECT_EQ(sg.closures, unsigned(CLOSURE_ATTENUATION | CLOSURE_EMISSION | CLOSURE_SCATTERING));
        break;
    }
    universe->callFinish(n);
    EXPECT_EQ(host::MemoryAccount::outstanding(), before);
    EXPECT_EQ(host::MemoryAccount::badFrees(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    EveryNodeType, OutOfOrder,
    ::testing::Values(OutOfOrderCase{kScalar, Without::Zero, nullptr}, OutOfOrderCase{kVec3, Without::Zero, nullptr},
                      OutOfOrderCase{kInt, Without::Zero, nullptr},
                      OutOfOrderCase{kBlackbody, Without::Untouched, "[VDB][BB]: Unable to get LUT!"},
                      OutOfOrderCase{kShader, Without::Closures, nullptr}),
    [](const ::testing::TestParamInfo<OutOfOrderCase>& p) { return std::string(p.param.type); });

TEST_F(Lifecycle, EvaluateBeforeUpdate)
{
    // A reader has its grid from Initialize; the blackbody table is black.
    Node* reader = make(kScalar, "reader");
    Node* bb = make(kBlackbody, "bb");
    universe->callInitialize(reader);
    universe->callInitialize(bb);
    const ShaderGlobals early = callEvaluate(reader);
    const ShaderGlobals black = callEvaluate(bb);
    EXPECT_EQ(black.result.rgb.r, 0.0f);
    EXPECT_EQ(black.result.rgb.g, 0.0f);
    EXPECT_EQ(black.result.rgb.b, 0.0f);

    universe->update();
    EXPECT_TRUE(sameResult(early, callEvaluate(reader)));
    EXPECT_GT(callEvaluate(bb).result.rgb.r, 0.0f);
    EXPECT_TRUE(log.messages().empty());
}

TEST_F(Lifecycle, TwoReadersOfOneFileAtOnceAreIndependent)
{
    Node* a = make(kScalar, "a");
    Node* b = make(kScalar, "b");
    universe->update();
    ASSERT_TRUE(log.messages().empty());
    const std::vector<Vector> points = {{0.3f, -0.2f, 0.1f}, {1.1f, 0.4f, -1.3f}, {-1.7f, -2.2f, 0.9f}};
    std::vector<ShaderGlobals> fromB;
    for (const Vector& p : points) {
        fromB.push_back(callEvaluate(b, p));
        EXPECT_TRUE(sameResult(callEvaluate(a, p), fromB.back()));
    }
    EXPECT_NE(fromB[0].result.flt, 0.0f);

    // One's Finish and a new Initialize leave the other's grid alone.
    universe->finish(a);
    for (std::size_t k = 0; k < points.size(); ++k) EXPECT_TRUE(sameResult(callEvaluate(b, points[k]), fromB[k]));
    universe->update();
    universe->finish(b);
    for (std::size_t k = 0; k < points.size(); ++k) EXPECT_TRUE(sameResult(callEvaluate(a, points[k]), fromB[k]));
}

TEST_F(Lifecycle, TwoHundredInitializeFinishCycles)
{
    constexpr int kCycles = 200;
    Node* loads = make(kVec3, "loads");
    Node* fails = make(kInt, "fails", "nothere");
    Node* bb = make(kBlackbody, "bb");
    const std::size_t before = host::MemoryAccount::outstanding();
    const std::size_t allocationsBefore = host::MemoryAccount::totalAllocations();
    const Vector p{1.1f, 0.4f, -1.3f};
    universe->update();
    const ShaderGlobals first = callEvaluate(loads, p);
    const ShaderGlobals firstColour = callEvaluate(bb, p);
    universe->finishAll();

    for (int cycle = 1; cycle < kCycles; ++cycle) {
        universe->update();
        ASSERT_TRUE(sameResult(callEvaluate(loads, p), first)) << "cycle " << cycle;
        ASSERT_TRUE(sameResult(callEvaluate(bb, p), firstColour)) << "cycle " << cycle;
        ASSERT_EQ(callEvaluate(fails, p).result.i, 0) << "cycle " << cycle;
        universe->finishAll();
        ASSERT_EQ(host::MemoryAccount::outstanding(), before) << "cycle " << cycle;
    }
    // One slot or table per node and cycle, each given back; the failing
    // reader warns once per Initialize.
    EXPECT_EQ(host::MemoryAccount::totalAllocations() - allocationsBefore, std::size_t(3 * kCycles));
    EXPECT_EQ(host::MemoryAccount::badFrees(), 0u);
    EXPECT_EQ(log.count(Severity::Warning), std::size_t(kCycles));
    EXPECT_EQ(log.messages().size(), std::size_t(kCycles));
}

} // namespace
