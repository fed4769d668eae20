#include "frame_token.h"

#include <algorithm>

namespace vdbshade {

namespace {

#ifdef _WIN32
constexpr char kSeparator = '\\';
constexpr char kForeignSeparator = '/';
#else
constexpr char kSeparator = '/';
constexpr char kForeignSeparator = '\\';
#endif

constexpr char kGridFileExtension[] = ".vdb";

/// Decimal text of @a frame, zero-padded after its sign to @a width
/// characters (the sign counts).
std::string FormatFrame(int32_t frame, std::size_t width)
{
    // Widened before the sign is dropped: -INT32_MIN does not fit an int32_t.
    const int64_t wide = frame;
    const std::string digits = std::to_string(wide < 0 ? -wide : wide);
    const std::string sign = wide < 0 ? "-" : "";
    const std::size_t length = sign.size() + digits.size();
    const std::size_t padding = length < width ? width - length : 0;
    return sign + std::string(padding, '0') + digits;
}

} // namespace

std::string ExpandFrameToken(std::string& name, int32_t frame)
{
    const std::size_t at = name.find("$F");
    if (at == std::string::npos) return name;

    // "$F", or "$F" and one width digit.
    std::size_t tokenLength = 2;
    std::size_t width = 0;
    const std::size_t next = at + 2;
    if (next < name.size() && name[next] >= '0' && name[next] <= '9') {
        width = static_cast<std::size_t>(name[next] - '0');
        tokenLength = 3;
    }

    name.erase(at, tokenLength);
    std::string expanded = name;
    expanded.insert(at, FormatFrame(frame, width));
    return expanded;
}

std::string ComposeGridFilePath(std::string& directory, std::string& fileName, int32_t frame)
{
    std::replace(directory.begin(), directory.end(), kForeignSeparator, kSeparator);
    if (directory.empty() || directory.back() != kSeparator) directory += kSeparator;
    return directory + ExpandFrameToken(fileName, frame) + kGridFileExtension;
}

} // namespace vdbshade
