// Frame tokens and grid file paths.
//
// A reader node names its input with a directory, a file name pattern, a grid
// name pattern and a frame number. These two text operations turn them into
// the path of the .vdb file and the name of the grid. They touch no file, keep
// no state and never fail: every input gives a result.
#pragma once

#include <cstdint>
#include <string>

namespace vdbshade {

/// @brief Replaces the first frame token of @a name by @a frame.
///
/// The token is "$F" (capital F only; "$f" is ordinary text), optionally
/// followed by one decimal digit that gives the width of the number. Only the
/// first token is expanded; a later "$F", or a second digit, stays as text.
///
/// The number takes the token's place: "fire_$F3_hi" at frame 5 gives
/// "fire_005_hi". It is zero-padded to the width, the zeros going after the
/// minus sign of a negative frame, and the width counting that sign: frame -3
/// at width 4 gives "-003". A number as long as the width or longer is written
/// whole; widths 0 and 1 add no zeros.
///
/// @param name   the pattern. On return it has lost its token (the token's
///               characters are removed and nothing is put in their place, so
///               "fire_$F3_hi" becomes "fire__hi"); without a token it is left
///               as it was.
/// @param frame  the frame number.
/// @return the expanded text, or a copy of @a name when it has no token.
std::string ExpandFrameToken(std::string& name, int32_t frame);

/// @brief Builds the path of a grid file: @a directory, a separator,
/// @a fileName with its frame token expanded, then ".vdb".
///
/// The separator is '/' on POSIX, where a backslash in the directory is turned
/// into '/', and '\' on Windows, where a forward slash is turned into '\'.
/// Nothing else is normalised: doubled separators stay, spaces stay, slashes
/// in the file name stay, and ".vdb" is appended even after an existing ".vdb".
///
/// @param directory  rewritten in place: its separators made native and a final
///                   separator added when missing (an empty directory becomes
///                   the separator alone).
/// @param fileName   loses its frame token, as ExpandFrameToken leaves it.
/// @param frame      the frame number.
/// @return the file path.
std::string ComposeGridFilePath(std::string& directory, std::string& fileName, int32_t frame);

} // namespace vdbshade
