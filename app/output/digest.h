// A digest of text: what an image was made from, kept in its record so that
// a rerun can tell an image of other settings from its own.
#pragma once

#include <string>
#include <string_view>

namespace vdbshade::app {

/// The 128-bit FNV-1a hash of the bytes added, in 32 hex digits. It tells
/// apart what was made with other settings; it is no defence against a file
/// forged to match (nothing kept in a file is: a rerun still checks the
/// image whole before it keeps it).
class Digest
{
public:
    Digest& add(std::string_view bytes)
    {
        for (const char c : bytes) {
            mHash ^= static_cast<unsigned char>(c);
            mHash *= kPrime;
        }
        return *this;
    }

    std::string hex() const
    {
        static const char kHex[] = "0123456789abcdef";
        std::string text(32, '0');
        unsigned __int128 h = mHash;
        for (int i = 31; i >= 0; --i, h >>= 4) text[std::size_t(i)] = kHex[unsigned(h & 0xf)];
        return text;
    }

private:
    static constexpr unsigned __int128 kPrime = (static_cast<unsigned __int128>(1) << 88) + 0x13b;
    unsigned __int128 mHash = (static_cast<unsigned __int128>(0x6c62272e07bb0142ULL) << 64) | 0x62b821756295c58dULL;
};

} // namespace vdbshade::app
