// The blackbody table against known entries, against physics, and over
// whole tables.
#include "blackbody_lut.h"
#include "lut_test_support.h"

#include <gtest/gtest.h>
#include <tbb/parallel_for.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace vdbshade::test {
namespace {

constexpr float kLargestFloat = std::numeric_limits<float>::max();
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

LutSettings Defaults() { return LutSettings{}; }

LutSettings With(float eyeAdoptation, float physicalIntensity, bool clampOut,
                 RGB clampOutValue = {1.0f, 1.0f, 1.0f})
{
    return LutSettings{eyeAdoptation, physicalIntensity, clampOut, clampOutValue};
}

// ---------------------------------------------------------------------------
// Known entries
// ---------------------------------------------------------------------------

// Known entries, also printed by reference/blackbody_reference.py --show.
// They are rounded to three to five significant digits, since pow, exp and
// powf may move the last bit of an entry between platforms; the tolerance is
// half a unit of the last digit given, and 0 demands the exact value. An
// empty channel is left unchecked; a NaN channel must be NaN.
struct EntryCase
{
    std::string name;
    LutSettings settings;
    int kelvin;
    std::optional<float> r, g, b;
    float tolerance;
};

void PrintTo(const EntryCase& c, std::ostream* os)
{
    *os << c.name << ": entry " << c.kelvin << " with " << c.settings;
}

const EntryCase kEntryCases[] = {
    // The node's defaults.
    {"defaults_0K_black", Defaults(), 0, 0.0f, 0.0f, 0.0f, 0.0f},
    {"defaults_1000K", Defaults(), 1000, 0.0965f, 0.0209f, 0.0f, 0.00005f},
    // B is negative before the power: powf(B, 1/3) is NaN, which becomes 0.
    {"defaults_1000K_negative_blue", Defaults(), 1000, std::nullopt, std::nullopt, 0.0f, 0.0f},
    {"defaults_2000K", Defaults(), 2000, 1.0f, 0.906f, 0.278f, 0.0005f},
    // The last entry below white; the tolerance keeps B below 1.
    {"defaults_2390K", Defaults(), 2390, 1.0f, 1.0f, 0.99995f, 0.000005f},
    {"defaults_2391K_white", Defaults(), 2391, 1.0f, 1.0f, 1.0f, 0.0f},
    // Open clamp, full T^4 law.
    {"open_full_intensity_1000K", With(3.0f, 1.0f, false), 1000, 0.965f, 0.209f, 0.0f, 0.0005f},
    {"open_full_intensity_6500K", With(3.0f, 1.0f, false), 6500, 1028.7f, 1071.4f, 1058.3f, 0.05f},
    // Exponent 1: the negative B survives the power and the clamp clears it.
    {"eye_adoptation_1_1000K", With(1.0f, 0.1f, true), 1000, std::nullopt, std::nullopt, 0.0f, 0.0f},
    // Exponent 2: the negative B comes out as its square times I.
    {"eye_adoptation_0_5_1000K", With(0.5f, 0.1f, true), 1000, std::nullopt, std::nullopt, 0.0000767f,
     0.00000005f},
    // Exponent +inf: magnitudes above 1 go to +inf, which the open clamp
    // turns into the largest float; those below 1 go to 0.
    {"eye_adoptation_0_open_1000K", With(0.0f, 0.1f, false), 1000, kLargestFloat, 0.0f, 0.0f, 0.0f},
    {"eye_adoptation_0_open_6500K", With(0.0f, 0.1f, false), 6500, 0.0f, 0.0f, 0.0f, 0.0f},
    // No T^4 law: every entry is scaled by sigma alone.
    {"no_physical_intensity_open_6500K", With(3.0f, 0.0f, false), 6500, 3.78e-8f, 3.93e-8f, 3.89e-8f,
     0.005e-8f},
    // A negative bound replaces every non-negative value, zero included,
    // while negative and NaN values still become 0.
    {"negative_red_bound_0K", With(3.0f, 0.1f, true, {-0.5f, 2.0f, 0.25f}), 0, -0.5f, 0.0f, 0.0f, 0.0f},
    {"negative_red_bound_1000K", With(3.0f, 0.1f, true, {-0.5f, 2.0f, 0.25f}), 1000, -0.5f, 0.0209f, 0.0f,
     0.00005f},
    {"negative_red_bound_6500K", With(3.0f, 0.1f, true, {-0.5f, 2.0f, 0.25f}), 6500, -0.5f, 2.0f, 0.25f,
     0.0f},
    // A NaN bound is used as it is: it replaces non-negative values.
    {"nan_red_bound_1000K", With(3.0f, 0.1f, true, {kNaN, 1.0f, 1.0f}), 1000, kNaN, 0.0209f, 0.0f, 0.00005f},
};

class BlackbodyEntry : public ::testing::TestWithParam<EntryCase>
{
};

void ExpectChannel(const char* channel, float actual, const std::optional<float>& expected, float tolerance)
{
    if (!expected)
        return;
    if (std::isnan(*expected)) {
        EXPECT_TRUE(std::isnan(actual)) << channel << " = " << actual << ", expected NaN";
        return;
    }
    EXPECT_NEAR(actual, *expected, tolerance) << channel;
}

TEST_P(BlackbodyEntry, MatchesKnownValue)
{
    const EntryCase& c = GetParam();
    const RGB entry = TableEntry(BuildTable(c.settings), c.kelvin);
    ExpectChannel("R", entry.r, c.r, c.tolerance);
    ExpectChannel("G", entry.g, c.g, c.tolerance);
    ExpectChannel("B", entry.b, c.b, c.tolerance);
}

std::string CaseName(const ::testing::TestParamInfo<EntryCase>& param) { return param.param.name; }

INSTANTIATE_TEST_SUITE_P(KnownEntries, BlackbodyEntry, ::testing::ValuesIn(kEntryCases), CaseName);

// ---------------------------------------------------------------------------
// Whole tables
// ---------------------------------------------------------------------------

TEST(BlackbodyLut, DefaultsStayNearlyBlackUpTo210K)
{
    const std::vector<float> table = BuildTable(Defaults());
    for (int t = 0; t <= 210; ++t) {
        const RGB e = TableEntry(table, t);
        for (float c : {e.r, e.g, e.b}) {
            EXPECT_GE(c, 0.0f) << "at " << t << " K";
            EXPECT_LE(c, 0.00022f) << "at " << t << " K";
        }
    }
}

TEST(BlackbodyLut, DefaultsAreExactlyWhiteFrom2391K)
{
    const std::vector<float> table = BuildTable(Defaults());
    int firstWhite = kBlackbodyLutSize;
    for (int t = kBlackbodyLutSize - 1; t >= 0; --t) {
        const RGB e = TableEntry(table, t);
        if (!(e.r == 1.0f && e.g == 1.0f && e.b == 1.0f))
            break;
        firstWhite = t;
    }
    EXPECT_EQ(firstWhite, 2391);
}

// Without clampOut only +inf is bounded: whatever the settings, nothing
// negative, NaN or infinite may reach the table.
TEST(BlackbodyLut, OpenClampLeavesNoNegativeNanOrInfinity)
{
    const LutSettings settings[] = {
        With(3.0f, 0.1f, false), With(3.0f, 1.0f, false), With(1.0f, 0.1f, false),
        With(0.5f, 0.1f, false), With(0.0f, 0.1f, false), With(-2.0f, 1.5f, false),
    };
    for (const LutSettings& s : settings) {
        const std::vector<float> table = BuildTable(s);
        int bad = 0;
        for (std::size_t i = 0; i < table.size(); ++i) {
            if (!(std::isfinite(table[i]) && table[i] >= 0.0f) && bad++ < 3)
                ADD_FAILURE() << "entry " << i / 3 << " channel " << i % 3 << " = " << table[i] << " with "
                              << s;
        }
        EXPECT_EQ(bad, 0) << s;
    }
}

// The fill writes every entry and reads none: neither what the block held
// before nor an earlier fill with other settings may show through.
TEST(BlackbodyLut, FillOverwritesEveryEntry)
{
    const std::vector<float> fresh = BuildTable(Defaults());

    std::vector<float> block(kBlackbodyLutFloats, kNaN);
    BuildBlackbodyLut(block.data(), 0.0f, 1.5f, false, RGB{-1.0f, -1.0f, -1.0f});
    BuildBlackbodyLut(block.data(), 3.0f, 0.1f, true, RGB{1.0f, 1.0f, 1.0f});
    EXPECT_EQ(std::memcmp(block.data(), fresh.data(), kBlackbodyLutBytes), 0);

    std::vector<float> garbage(kBlackbodyLutFloats, -123.0f);
    BuildBlackbodyLut(garbage.data(), 3.0f, 0.1f, true, RGB{1.0f, 1.0f, 1.0f});
    EXPECT_EQ(std::memcmp(garbage.data(), fresh.data(), kBlackbodyLutBytes), 0);
}

// The fill runs on its caller's thread and shares nothing: callers on
// several threads at once, and callers that are themselves tasks of a
// parallel loop (a render thread in a busy arena), must each get the whole
// table, the same as a fill alone.
TEST(BlackbodyLut, FillsFromManyThreadsAndFromInsideParallelTasks)
{
    const std::vector<float> alone = BuildTable(Defaults());
    constexpr int kCallers = 4;
    std::vector<std::vector<float>> tables(2 * kCallers, std::vector<float>(kBlackbodyLutFloats, kNaN));

    std::vector<std::thread> threads;
    for (int n = 0; n < kCallers; ++n)
        threads.emplace_back([&tables, n] { BuildBlackbodyLut(tables[n].data(), 3.0f, 0.1f, true, RGB{1, 1, 1}); });
    for (std::thread& t : threads) t.join();
    tbb::parallel_for(kCallers, 2 * kCallers,
                      [&tables](int n) { BuildBlackbodyLut(tables[n].data(), 3.0f, 0.1f, true, RGB{1, 1, 1}); });

    for (int n = 0; n < 2 * kCallers; ++n)
        EXPECT_EQ(std::memcmp(tables[n].data(), alone.data(), kBlackbodyLutBytes), 0)
            << (n < kCallers ? "thread " : "task ") << n % kCallers;
}

// ---------------------------------------------------------------------------
// Physics
// ---------------------------------------------------------------------------

// Stefan-Boltzmann: with physicalIntensity 1 an entry is scaled by
// sigma T^4 / 65536, with 0 by sigma, so their ratio is T^4 / 65536 for every
// channel, whatever its colour.
TEST(BlackbodyLut, FullIntensityFollowsTheT4Law)
{
    const std::vector<float> full = BuildTable(With(3.0f, 1.0f, false));
    const std::vector<float> none = BuildTable(With(3.0f, 0.0f, false));
    int compared = 0;
    for (int t = 500; t < kBlackbodyLutSize; t += 250) {
        const double t4Ratio = std::pow(double(t), 4.0) / 65536.0;
        for (int c = 0; c < 3; ++c) {
            const float f = full[3 * t + c], n = none[3 * t + c];
            if (n <= 0.0f)
                continue;
            EXPECT_NEAR(f / n / t4Ratio, 1.0, 1e-5) << "at " << t << " K, channel " << c;
            ++compared;
        }
    }
    EXPECT_GT(compared, 80);
}

// Wien's displacement law: the peak of the spectrum moves to shorter
// wavelengths as the temperature rises, so a hotter body is bluer, and less
// red. B/R and G/R must rise with the temperature across the table.
TEST(BlackbodyLut, HotterIsBluer)
{
    const std::vector<float> table = BuildTable(With(3.0f, 1.0f, false));
    double lastBlue = 0.0, lastGreen = 0.0;
    for (int t = 2000; t < kBlackbodyLutSize; t += 100) {
        const RGB e = TableEntry(table, t);
        ASSERT_GT(e.r, 0.0f) << "at " << t << " K";
        const double blue = double(e.b) / e.r, green = double(e.g) / e.r;
        EXPECT_GT(blue, lastBlue) << "B/R at " << t << " K";
        EXPECT_GT(green, lastGreen) << "G/R at " << t << " K";
        lastBlue = blue;
        lastGreen = green;
    }
    // Red-hot at the bottom, bluish white at the top.
    EXPECT_LT(TableEntry(table, 1500).b, TableEntry(table, 1500).r);
    EXPECT_GT(TableEntry(table, 9999).b, TableEntry(table, 9999).r);
}

// ---------------------------------------------------------------------------
// XyzToRgb
// ---------------------------------------------------------------------------

// The scaled matrix of the table's colour system, to six decimals; each
// unit vector of XYZ gives one column.
TEST(XyzToRgb, ScaledMatrixToSixDecimals)
{
    const double expected[3][3] = {
        {2.836364, -1.345455, -0.436364},
        {-1.016540, 1.967510, 0.043583},
        {0.053452, -0.195991, 1.015590},
    };
    const float unit[3][3] = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
    for (int column = 0; column < 3; ++column) {
        const RGB rgb = XyzToRgb(kBlackbodyColourSystem, kBlackbodyWhite, unit[column][0], unit[column][1],
                                 unit[column][2]);
        const float rows[3] = {rgb.r, rgb.g, rgb.b};
        for (int row = 0; row < 3; ++row)
            EXPECT_NEAR(rows[row], expected[row][column], 5e-7) << "row " << row << ", column " << column;
    }
}

int32_t UlpsBetween(float a, float b)
{
    int32_t ia, ib;
    std::memcpy(&ia, &a, sizeof ia);
    std::memcpy(&ib, &b, sizeof ib);
    return ia > ib ? ia - ib : ib - ia; // both positive here
}

TEST(XyzToRgb, WhitePointGivesEqualChannels)
{
    const float w = kBlackbodyWhite;
    const RGB rgb = XyzToRgb(kBlackbodyColourSystem, w, w, w, 1.0f - (w + w));
    for (float c : {rgb.r, rgb.g, rgb.b}) {
        ASSERT_GT(c, 0.0f);
        EXPECT_LE(UlpsBetween(c, w), 2) << c << " vs " << w;
    }
}

} // namespace
} // namespace vdbshade::test
