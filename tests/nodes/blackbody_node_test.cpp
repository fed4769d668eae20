// VDBBlackbody_ai through the host, from the dlopen-ed plug-in.

#include "blackbody_lut.h"
#include "test_support.h"

#include <openvdb/openvdb.h>

#include <cmath>
#include <limits>

using namespace vdbshade;
using host::Severity;

namespace {

// The expected colours, built by calling the library's table function directly. The default
// arguments are the node's own defaults, so a plain Table is what an untouched node should hold.
struct Table
{
    // Three floats per whole kelvin, 0 to 9999. The parentheses ask for that many zeros; braces
    // could be read as a list with one value.
    std::vector<float> v = std::vector<float>(kBlackbodyLutFloats);
    explicit Table(float eye = 3.0f, float intensity = 0.1f, bool clamp = true, RGB bound = RGB{1, 1, 1})
    {
        BuildBlackbodyLut(v.data(), eye, intensity, clamp, bound);
    }
    // Entry 2000 is at floats 6000 to 6002. The index isn't checked, so i must lie in 0 to 9999.
    RGB at(int i) const { return RGB{v[3 * i], v[3 * i + 1], v[3 * i + 2]}; }
};

// Exact on purpose: the node should hand out a table entry as it stands, without interpolating or
// rounding.
void expectEntry(const RGB& got, const RGB& want, const std::string& what)
{
    EXPECT_EQ(got.r, want.r) << what;
    EXPECT_EQ(got.g, want.g) << what;
    EXPECT_EQ(got.b, want.b) << what;
}

class BlackbodyNode : public test::PluginTest
{
protected:
    // Sets the temperature and evaluates with no update() between, so it relies on the node
    // reading temperature at each evaluation. The node must have had an Update before, or the
    // table is still black.
    RGB colourAt(const Node* n, float kelvin)
    {
        universe->setFloat(const_cast<Node*>(n), "temperature", kelvin);
        ShaderGlobals sg = host::makeShaderGlobals(Vector{0, 0, 0});
        universe->evaluate(n, sg);
        return sg.result.rgb;
    }
};

} // namespace

TEST_F(BlackbodyNode, TemperatureTruncatesToAnEntryIndex)
{
    Node* n = create("VDBBlackbody_ai", "bb");
    universe->update();
    const Table table;
    const float inf = std::numeric_limits<float>::infinity();
    // Fractions are cut off, not rounded: 9998.9 gives 9998. Below zero and NaN give entry 0,
    // above the table gives 9999. For NaN, the infinities and 1e12 a bare cast to int is undefined
    // in C++, so these cases need a range check ahead of it.
    const struct
    {
        float kelvin;
        int entry;
    } cases[] = {
        {0.0f, 0},        {-273.15f, 0},   {-0.5f, 0},      {-inf, 0},     {NAN, 0},
        {1000.9f, 1000},  {1000.0f, 1000}, {2000.5f, 2000}, {9998.9f, 9998}, {9999.0f, 9999},
        {9999.99f, 9999}, {12000, 9999},   {1e12f, 9999},   {inf, 9999},
    };
    for (const auto& c : cases)
        expectEntry(colourAt(n, c.kelvin), table.at(c.entry), "temperature " + std::to_string(c.kelvin));

    // The defaults as the table computes them.
    expectEntry(colourAt(n, 0.0f), RGB{0, 0, 0}, "0 K");
    expectEntry(colourAt(n, 2391.0f), RGB{1, 1, 1}, "2391 K");
    expectEntry(colourAt(n, 9000.0f), RGB{1, 1, 1}, "9000 K");
    // Rounded figures with matching tolerances. They don't come from Table, so they would catch a
    // change in the table function that alters both sides of the comparisons above.
    const RGB k2000 = colourAt(n, 2000.0f);
    EXPECT_NEAR(k2000.r, 1.0f, 5e-4);
    EXPECT_NEAR(k2000.g, 0.906f, 5e-4);
    EXPECT_NEAR(k2000.b, 0.278f, 5e-4);
    const RGB k1000 = colourAt(n, 1000.0f);
    EXPECT_NEAR(k1000.r, 0.0965f, 5e-5);
    EXPECT_NEAR(k1000.g, 0.0209f, 5e-5);
    EXPECT_EQ(k1000.b, 0.0f);
}

TEST_F(BlackbodyNode, ToneSettingsTakeEffectAtTheNextUpdate)
{
    Node* n = create("VDBBlackbody_ai", "bb");
    universe->update();
    // linear changes only the eye adaptation; unclamped keeps it at 3 but raises the intensity to
    // 1 and drops the upper bound.
    const Table defaults, linear(1.0f), unclamped(3.0f, 1.0f, false);

    universe->setFloat(n, "eyeAdoptation", 1.0f);
    // The table is rebuilt only in Update, so the new setting doesn't show yet.
    expectEntry(colourAt(n, 1500.0f), defaults.at(1500), "before the Update");
    universe->update();
    expectEntry(colourAt(n, 1500.0f), linear.at(1500), "after the Update");

    universe->setFloat(n, "eyeAdoptation", 3.0f);
    universe->setFloat(n, "physicalIntensity", 1.0f);
    universe->setBool(n, "clampOut", false);
    universe->update();
    expectEntry(colourAt(n, 6500.0f), unclamped.at(6500), "clampOut off");
    // Far above the bound of 1, which shows that clamping is really off.
    EXPECT_NEAR(colourAt(n, 6500.0f).r, 1028.7f, 0.05f);
}

TEST_F(BlackbodyNode, TableComesFromTheAllocatorAndIsBlackUntilTheFirstUpdate)
{
    Node* n = create("VDBBlackbody_ai", "bb");
    const std::size_t before = host::MemoryAccount::outstanding();
    // Calls the one method directly; update() would go on to run Update and fill the table.
    universe->callInitialize(n);
    ASSERT_EQ(host::MemoryAccount::outstanding(), before + 1);
    const std::vector<host::Allocation> blocks = host::MemoryAccount::blocks();
    bool found = false;
    // The block is found by its address: the node's local data is the table itself, not a
    // structure that points to it.
    for (const host::Allocation& a : blocks)
        if (a.block == host::nodeLocalData(n)) {
            found = true;
            // 10000 entries of three 4-byte floats.
            EXPECT_EQ(a.size, 120000u);
            EXPECT_EQ(a.file, "ai_blackbody.cpp");
            EXPECT_EQ(a.method, "Initialize");
        }
    EXPECT_TRUE(found);

    ShaderGlobals sg = host::makeShaderGlobals(Vector{0, 0, 0});
    universe->setFloat(n, "temperature", 3000.0f);
    universe->callEvaluate(n, sg);
    expectEntry(sg.result.rgb, RGB{0, 0, 0}, "before Update");

    universe->callFinish(n);
    // Finish also clears the pointer, so the second call below finds no block to give back twice.
    EXPECT_EQ(host::nodeLocalData(n), nullptr);
    EXPECT_EQ(host::MemoryAccount::outstanding(), before);
    universe->callFinish(n); // without a table: nothing more
    EXPECT_EQ(host::MemoryAccount::badFrees(), 0u);
}

TEST_F(BlackbodyNode, WithoutATableEveryUpdateLogsAndEvaluateWritesNothing)
{
    Node* n = create("VDBBlackbody_ai", "bb");
    // The next allocation is the table's, taken in Initialize when update() runs.
    host::MemoryAccount::failNextAllocations(1);
    universe->update();
    universe->callUpdate(n);
    universe->callUpdate(n);
    // One message from the Update within update() and one from each direct call. The total of
    // three below shows that Initialize itself says nothing.
    EXPECT_EQ(log.texts(Severity::Error), std::vector<std::string>(3, "[VDB][BB]: Unable to get LUT!"));
    EXPECT_EQ(log.messages().size(), 3u);

    ShaderGlobals sg = host::makeShaderGlobals(Vector{0, 0, 0});
    // Values no table entry would give, so a write of any colour, black included, would be
    // noticed.
    sg.result.rgb = RGB{-1, -2, -3};
    universe->setFloat(n, "temperature", 3000.0f);
    universe->callEvaluate(n, sg);
    expectEntry(sg.result.rgb, RGB{-1, -2, -3}, "result untouched");
}

TEST_F(BlackbodyNode, TemperatureGridLightsTheVolumeThroughLinks)
{
    // OpenVDB needs its grid types registered before it reads or writes files; calling this again
    // does no harm.
    openvdb::initialize();
    test::TempDir dir;
    auto temperature = openvdb::FloatGrid::create(0.0f);
    // Eight voxels along x, from 800 K at x = 0 to 3600 K at x = 7, all within the table.
    for (int i = 0; i < 8; ++i) temperature->tree().setValue(openvdb::Coord(i, 0, 0), 800.0f + 400.0f * float(i));
    temperature->setName("temperature");
    openvdb::io::File((dir.path() / "fire.0007.vdb").string()).write({temperature});

    Node* reader = create("VDBGridReaderScalar_ai", "heat");
    universe->setString(reader, "FilePath", dir.path().string());
    // $F4 stands for the frame number padded to four digits, so frame 7 finds fire.0007.vdb.
    universe->setString(reader, "FileName", "fire.$F4");
    universe->setString(reader, "GridName", "temperature");
    universe->setInt(reader, "CurrentFrame", 7);
    Node* bb = create("VDBBlackbody_ai", "bb");
    universe->link(bb, "temperature", reader);
    Node* shader = create("VDBVolumeShaderSimple_ai", "shader");
    universe->link(shader, "AmbientColor", bb);
    universe->setFloat(shader, "Density", 0.5f);
    universe->setFloat(shader, "AmbientMult", 4.0f);
    universe->update();
    ASSERT_TRUE(log.messages().empty());

    const Table table;
    for (float x : {0.0f, 1.0f, 2.5f, 3.25f, 6.0f}) {
        // The temperature is taken from the reader itself, so the check holds however it samples
        // between voxels.
        const float kelvin = eval(reader, Vector{x, 0, 0}).result.flt;
        const RGB c = table.at(int(kelvin));
        const RGB e = eval(shader, Vector{x, 0, 0}).volumeEmission;
        // Colour times Density times AmbientMult: a white entry gives 1 * 0.5 * 4 = 2 in each
        // channel.
        expectEntry(e, RGB{(c.r * 0.5f) * 4.0f, (c.g * 0.5f) * 4.0f, (c.b * 0.5f) * 4.0f},
                    "x = " + std::to_string(x));
    }
    // If the grid read as zero everywhere, the loop would still pass, comparing black with black.
    // At x = 5 the voxel holds 2800 K, so there must be light.
    EXPECT_GT(eval(shader, Vector{5, 0, 0}).volumeEmission.r, 0.0f) << "hot voxels glow";
}
