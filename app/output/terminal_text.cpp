/*
 * Makes text fit to print and compares short words, working on bytes throughout. escapeControls
 * and isUtf8 both walk the text with an index and share utf8Length, which judges one multi-byte
 * sequence and answers 0 for a malformed one. The first then writes the offending byte as a hex
 * escape and carries on, while the second stops with false. editDistance and shortened stand apart
 * and know nothing of UTF-8.
 */
#include "terminal_text.h"

#include <algorithm>
#include <cstdint>
#include <vector>

namespace vdbshade::app {

namespace {

void appendEscaped(std::string& out, unsigned char byte)
{
    static const char kHex[] = "0123456789abcdef";
    out += "\\x";
    out += kHex[byte >> 4];
    out += kHex[byte & 0xf];
}

/// Length of the well-formed UTF-8 sequence at @a i (2 to 4), or 0.
std::size_t utf8Length(std::string_view s, std::size_t i)
{
    // The caller must pass an index inside the text, as the lead byte is read unchecked. The cast
    // keeps bytes from 0x80 up from turning negative where char is signed.
    const auto at = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned char lead = at(i);
    std::size_t length = 0;
    unsigned char low = 0x80, high = 0xbf; // allowed range of the second byte
    // 0xc0 and 0xc1 are left out because they could only begin overlong forms of ASCII.
    if (lead >= 0xc2 && lead <= 0xdf) length = 2;
    else if (lead >= 0xe0 && lead <= 0xef) {
        length = 3;
        if (lead == 0xe0) low = 0xa0;        // no overlong forms
        else if (lead == 0xed) high = 0x9f;  // no surrogates
    } else if (lead >= 0xf0 && lead <= 0xf4) {
        length = 4;
        if (lead == 0xf0) low = 0x90;
        else if (lead == 0xf4) high = 0x8f;  // nothing above U+10FFFF
    } else {
        return 0;
    }
    // Must precede the reads below, which would otherwise run past the end of a cut-off sequence.
    if (i + length > s.size()) return 0;
    if (at(i + 1) < low || at(i + 1) > high) return 0;
    for (std::size_t k = 2; k < length; ++k)
        if (at(i + k) < 0x80 || at(i + k) > 0xbf) return 0;
    return length;
}

} // namespace

std::string escapeControls(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c >= 0x20 && c < 0x7f) {
            out += char(c);
            ++i;
            continue;
        }
        const std::size_t length = c >= 0x80 ? utf8Length(text, i) : 0;
        // U+0080 to U+009F, the C1 controls, are 0xc2 0x80 to 0xc2 0x9f.
        const bool c1 = length == 2 && c == 0xc2 && static_cast<unsigned char>(text[i + 1]) < 0xa0;
        // Only one byte is consumed, so valid text after a stray byte survives. For a C1 control
        // such as 0xc2 0x85, the next round finds 0x85 alone, which can't lead a sequence, and the
        // output is "\xc2\x85". Newline, tab and 0x7f also land here, with length 0.
        if (length == 0 || c1) {
            appendEscaped(out, c);
            ++i;
            continue;
        }
        out.append(text.substr(i, length));
        i += length;
    }
    return out;
}

bool isUtf8(std::string_view text)
{
    for (std::size_t i = 0; i < text.size();) {
        if (static_cast<unsigned char>(text[i]) < 0x80) {
            ++i;
            continue;
        }
        const std::size_t length = utf8Length(text, i);
        if (length == 0) return false;
        i += length;
    }
    return true;
}

std::size_t editDistance(std::string_view a, std::string_view b, std::size_t most)
{
    // Bytes past the first most of each text are ignored, which bounds the work and the result.
    const std::size_t n = std::min(a.size(), most), m = std::min(b.size(), most);
    // One row of the Levenshtein table is enough, overwritten for each byte of a. For "png"
    // against "pgn" it goes from 0 1 2 3 to 3 2 1 2, so the answer is 2.
    std::vector<std::size_t> row(m + 1);
    for (std::size_t j = 0; j <= m; ++j) row[j] = j;
    for (std::size_t i = 1; i <= n; ++i) {
        std::size_t diagonal = row[0];
        row[0] = i;
        for (std::size_t j = 1; j <= m; ++j) {
            // Saved before being overwritten, since the next column needs the previous row's value
            // as its diagonal.
            const std::size_t above = row[j];
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
            diagonal = above;
        }
    }
    return row[m];
}

std::string shortened(const std::string& text, std::size_t limit)
{
    if (text.size() <= limit) return text;
    // The limit covers only the kept bytes, not the note: "abcdefghij" with limit 4 gives "abcd...
    // (6 more bytes)".
    return text.substr(0, limit) + "... (" + std::to_string(text.size() - limit) + " more bytes)";
}

} // namespace vdbshade::app
