// Text from files and other programs (grid names, OpenVDB's messages, folder
// entries, scene strings) made safe to print on a terminal.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace vdbshade::app {

/// @a text with every byte that a terminal would act on written out as
/// "\xNN": the C0 controls (ESC, CR, BEL, newline, tab ...), DEL, the C1
/// controls in their UTF-8 form, and bytes that are not part of a well-formed
/// UTF-8 sequence (a lone 0x9b is a control introducer on some terminals).
/// Printable ASCII and well-formed UTF-8 come out unchanged.
std::string escapeControls(std::string_view text);

/// Whether @a text is well-formed UTF-8 (what a JSON file can hold as text).
bool isUtf8(std::string_view text);

/// The Levenshtein distance between @a a and @a b, on at most @a most bytes
/// of each: how near a mistyped name is to a known one.
std::size_t editDistance(std::string_view a, std::string_view b, std::size_t most = 128);

/// @a text cut to @a limit bytes, with a note of how much was cut: messages
/// from OpenVDB may quote a damaged file's names of any length.
std::string shortened(const std::string& text, std::size_t limit = 300);

} // namespace vdbshade::app
