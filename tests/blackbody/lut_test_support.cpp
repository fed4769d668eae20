/*
 * Turns fill settings into tables and tables into digests, so that tests can compare whole tables
 * with stored results. ReadGoldenTables() parses the digest file into settings with their expected
 * hashes, BuildTable() fills a table from such settings, and TableSha256() serialises that table
 * to bytes and passes them through Sha256Hex(). Each hash uses its own Sha256 object, so nothing
 * is shared between calls. Problems with the digest file are reported as non-fatal test failures,
 * and reading goes on with whatever lines are usable.
 */
#include "lut_test_support.h"

#include "blackbody_lut.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iomanip>
#include <sstream>

namespace vdbshade::test {

std::ostream& operator<<(std::ostream& os, const LutSettings& settings)
{
    return os << "eyeAdoptation " << settings.eyeAdoptation << ", physicalIntensity "
              << settings.physicalIntensity << ", clampOut " << settings.clampOut
              << ", clampOutValue (" << settings.clampOutValue.r << ", " << settings.clampOutValue.g
              << ", " << settings.clampOutValue.b << ")";
}

std::vector<float> BuildTable(const LutSettings& settings)
{
    std::vector<float> table(kBlackbodyLutFloats);
    BuildBlackbodyLut(table.data(), settings.eyeAdoptation, settings.physicalIntensity,
                      settings.clampOut, settings.clampOutValue);
    return table;
}

RGB TableEntry(const std::vector<float>& table, int kelvin)
{
    // Entries lie one per kelvin with their channels side by side, so with three channels entry
    // 1000 starts at float 3000. The index isn't checked: kelvin must lie between 0 and the
    // table's last entry.
    const float* entry = table.data() + kBlackbodyLutChannels * kelvin;
    return RGB{entry[0], entry[1], entry[2]};
}

std::vector<GoldenTable> ReadGoldenTables()
{
    std::vector<GoldenTable> tables;
    std::ifstream in(VDBSHADE_BLACKBODY_GOLDEN_DIGESTS);
    if (!in) {
        ADD_FAILURE() << "cannot read " << VDBSHADE_BLACKBODY_GOLDEN_DIGESTS;
        return tables;
    }
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#')
            continue;
        // name eyeAdoptation physicalIntensity clampOut clampR clampG clampB sha256;
        // the numbers are read with strtof, as the nearest floats to the text.
        std::istringstream fields(line);
        GoldenTable golden;
        // The numbers are held as text first because strtof also accepts spellings such as inf and
        // nan, which stream extraction into a float rejects.
        std::string eye, intensity, clampOut, r, g, b;
        fields >> golden.name >> eye >> intensity >> clampOut >> r >> g >> b >> golden.sha256;
        // A missing field puts the stream in a failed state; the length test catches a truncated
        // digest, since 32 bytes make 64 hex digits. A bad line fails the test but doesn't hide
        // the lines after it.
        if (!fields || golden.sha256.size() != 64) {
            ADD_FAILURE() << "malformed golden digest line: " << line;
            continue;
        }
        golden.settings.eyeAdoptation = std::strtof(eye.c_str(), nullptr);
        golden.settings.physicalIntensity = std::strtof(intensity.c_str(), nullptr);
        // Just the text "1" switches the clamp on; any other word reads as false.
        golden.settings.clampOut = clampOut == "1";
        golden.settings.clampOutValue = RGB{std::strtof(r.c_str(), nullptr),
                                            std::strtof(g.c_str(), nullptr),
                                            std::strtof(b.c_str(), nullptr)};
        tables.push_back(golden);
    }
    // Without this, a file holding nothing but comments would give the callers' loops nothing to
    // compare, and they would pass.
    if (tables.empty())
        ADD_FAILURE() << "no digests in " << VDBSHADE_BLACKBODY_GOLDEN_DIGESTS;
    return tables;
}

namespace {

// SHA-256 (FIPS 180-4).
class Sha256
{
public:
    // Input may arrive in pieces of any size. A block is compressed as soon as it fills, so
    // between calls mBlockSize stays in 0 to 63 and there is always room for the next byte.
    void update(const unsigned char* data, std::size_t size)
    {
        for (std::size_t i = 0; i < size; ++i) {
            mBlock[mBlockSize++] = data[i];
            if (mBlockSize == 64) {
                compress();
                mBlockSize = 0;
            }
        }
        mTotalBytes += size;
    }

    // Padding goes through update() and changes the state, so an object gives one digest and can't
    // be continued or asked again.
    std::string hexDigest()
    {
        // Taken before padding, because update() also adds the padding bytes to mTotalBytes.
        const uint64_t totalBits = mTotalBytes * 8;
        const unsigned char pad = 0x80;
        update(&pad, 1);
        const unsigned char zero = 0;
        // Stops with 8 bytes left in the block for the length. For "abc", 3 bytes and the pad byte
        // make 4, and 52 zeros follow; if the pad byte lands beyond 56, the zeros run through the
        // block's end and on to 56 in the next.
        while (mBlockSize != 56)
            update(&zero, 1);
        unsigned char length[8];
        for (int i = 0; i < 8; ++i)
            length[i] = static_cast<unsigned char>(totalBits >> (56 - 8 * i));
        // These 8 bytes, most significant first, complete the block and so trigger the last
        // compress().
        update(length, 8);

        std::ostringstream hex;
        // The width applies to one output only, so it is set again for each word; without the zero
        // fill a word with leading zeros would shorten the digest.
        for (uint32_t word : mState)
            hex << std::hex << std::setw(8) << std::setfill('0') << word;
        return hex.str();
    }

private:
    // n must be 1 to 31, as a shift by 32 is undefined for a 32-bit value.
    static uint32_t rotr(uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

    void compress()
    {
        static const uint32_t k[64] = {
            0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
            0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
            0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
            0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
            0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
            0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
            0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
            0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};
        uint32_t w[64];
        // Words are assembled from bytes, most significant first, so the result doesn't depend on
        // the machine's byte order.
        for (int i = 0; i < 16; ++i)
            w[i] = uint32_t(mBlock[4 * i]) << 24 | uint32_t(mBlock[4 * i + 1]) << 16 |
                   uint32_t(mBlock[4 * i + 2]) << 8 | uint32_t(mBlock[4 * i + 3]);
        for (int i = 16; i < 64; ++i) {
            const uint32_t s0 = rotr(w[i - 15], 7) ^ rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
            const uint32_t s1 = rotr(w[i - 2], 17) ^ rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
            w[i] = w[i - 16] + s0 + w[i - 7] + s1;
        }
        // The rounds work on a copy, since the old state is needed again for the addition at the
        // end.
        std::array<uint32_t, 8> v = mState;
        for (int i = 0; i < 64; ++i) {
            const uint32_t s1 = rotr(v[4], 6) ^ rotr(v[4], 11) ^ rotr(v[4], 25);
            const uint32_t choose = (v[4] & v[5]) ^ (~v[4] & v[6]);
            const uint32_t t1 = v[7] + s1 + choose + k[i] + w[i];
            const uint32_t s0 = rotr(v[0], 2) ^ rotr(v[0], 13) ^ rotr(v[0], 22);
            const uint32_t majority = (v[0] & v[1]) ^ (v[0] & v[2]) ^ (v[1] & v[2]);
            const uint32_t t2 = s0 + majority;
            // The whole right-hand side is evaluated into a temporary array before the assignment,
            // so each element still reads the previous round's values.
            v = {t1 + t2, v[0], v[1], v[2], v[3] + t1, v[4], v[5], v[6]};
        }
        for (int i = 0; i < 8; ++i)
            mState[i] += v[i];
    }

    std::array<uint32_t, 8> mState = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                      0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
    unsigned char mBlock[64] = {};
    std::size_t mBlockSize = 0;
    uint64_t mTotalBytes = 0;
};

} // namespace

std::string Sha256Hex(const void* data, std::size_t size)
{
    Sha256 sha;
    sha.update(static_cast<const unsigned char*>(data), size);
    return sha.hexDigest();
}

std::string TableSha256(const std::vector<float>& table)
{
    std::vector<unsigned char> bytes;
    bytes.reserve(table.size() * 4);
    for (float value : table) {
        uint32_t bits;
        std::memcpy(&bits, &value, sizeof bits);
        // Least significant byte first: 1.0f has the bits 0x3f800000 and gives 00 00 80 3f. Since
        // the bits are hashed, 0.0f and -0.0f give different digests although they compare equal.
        for (int i = 0; i < 4; ++i)
            bytes.push_back(static_cast<unsigned char>(bits >> (8 * i)));
    }
    return Sha256Hex(bytes.data(), bytes.size());
}

} // namespace vdbshade::test
