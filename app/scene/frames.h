// Frame numbers on the command line and in output file names.
#pragma once

#include <string>
#include <vector>

namespace vdbshade::app {

/// The most frames one render takes: a longer sequence, on the command line
/// or in a scene, is surely a typing error.
inline constexpr long kMaxFrames = 1000000;

/// Parses "N" or "A-B" (A <= B; either may be negative, "-5--2") into the
/// frames it names (at most kMaxFrames). Answers false on anything else.
bool parseFrames(const std::string& text, std::vector<int>& frames);

/// Whether @a pattern holds a frame token: "$F" (with an optional width
/// digit, as the grid readers take it) or a run of '#'.
bool hasFrameToken(const std::string& pattern);

/// @a pattern with its first frame token replaced by @a frame: "$F4" and
/// "####" give four digits, zero-padded ("out.$F4.png" at frame 12 gives
/// "out.0012.png"); "$F" gives the number as it is.
std::string expandOutputName(const std::string& pattern, int frame);

} // namespace vdbshade::app
