// Optimisation flags must not change the table: the build at -O3
// -march=native (where a*b + c could become a fused multiply-add) must equal
// the default build bit for bit, for every setting of the golden digests.
#include "blackbody_lut.h"
#include "lut_test_support.h"
#include "march_native_lut.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

namespace vdbshade::test {
namespace {

TEST(BlackbodyLut, MarchNativeBuildEqualsDefaultBuild)
{
    for (const GoldenTable& golden : ReadGoldenTables()) {
        const LutSettings& s = golden.settings;
        const std::vector<float> portable = BuildTable(s);
        std::vector<float> native(kBlackbodyLutFloats);
        march_native::BuildBlackbodyLut(native.data(), s.eyeAdoptation, s.physicalIntensity, s.clampOut,
                                        s.clampOutValue);
        for (int i = 0; i < kBlackbodyLutFloats; ++i) {
            uint32_t a, b;
            std::memcpy(&a, &portable[i], sizeof a);
            std::memcpy(&b, &native[i], sizeof b);
            if (a != b) {
                ADD_FAILURE() << golden.name << ": first difference at entry " << i / 3 << " channel "
                              << i % 3 << ": " << portable[i] << " vs " << native[i] << " (-march=native)";
                break;
            }
        }
    }
}

} // namespace
} // namespace vdbshade::test
