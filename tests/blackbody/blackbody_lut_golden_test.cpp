// The library's tables, bit for bit, against the digests of an independent
// computation (reference/blackbody_reference.py, see golden_digests.txt).
#include "lut_test_support.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace vdbshade::test {
namespace {

TEST(Sha256, KnownDigests)
{
    // Three bytes, the padding and the length fit in one 64-byte block, so this covers a single
    // compression.
    EXPECT_EQ(Sha256Hex("abc", 3), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    // At 56 bytes the padding byte takes the place where the length would start, so the length
    // spills into a second block and the state must carry over.
    const char* twoBlocks = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
    EXPECT_EQ(Sha256Hex(twoBlocks, std::strlen(twoBlocks)),
              "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
}

TEST(BlackbodyLut, MatchesIndependentReferenceBitForBit)
{
#if !defined(__GLIBC__)
    GTEST_SKIP() << "the golden digests were computed with glibc's pow, exp and powf, whose last "
                    "bits this platform's libm may not share";
#endif
    // ReadGoldenTables() itself fails the test when it yields no tables, so this loop can't pass
    // by running zero times.
    for (const GoldenTable& golden : ReadGoldenTables())
        EXPECT_EQ(TableSha256(BuildTable(golden.settings)), golden.sha256)
            << golden.name << ": " << golden.settings;
}

} // namespace
} // namespace vdbshade::test
