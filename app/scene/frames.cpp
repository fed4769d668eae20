#include "frames.h"

#include "frame_token.h"

#include <cerrno>
#include <algorithm>
#include <cstdlib>
#include <limits>

namespace vdbshade::app {

namespace {

bool parseInt(const std::string& text, int& value)
{
    if (text.empty()) return false;
    errno = 0;
    char* end = nullptr;
    const long v = std::strtol(text.c_str(), &end, 10);
    if (errno || *end || v < std::numeric_limits<int>::min() || v > std::numeric_limits<int>::max())
        return false;
    value = int(v);
    return true;
}

} // namespace

bool parseFrames(const std::string& text, std::vector<int>& frames)
{
    frames.clear();
    int first = 0, last = 0;
    // The dash between A and B is the first one that follows a digit.
    std::size_t dash = std::string::npos;
    for (std::size_t i = 1; i < text.size(); ++i)
        if (text[i] == '-' && text[i - 1] >= '0' && text[i - 1] <= '9') {
            dash = i;
            break;
        }
    if (dash == std::string::npos) {
        if (!parseInt(text, first)) return false;
        last = first;
    } else if (!parseInt(text.substr(0, dash), first) || !parseInt(text.substr(dash + 1), last)) {
        return false;
    }
    if (last < first || long(last) - long(first) >= kMaxFrames) return false;
    for (long f = first; f <= last; ++f) frames.push_back(int(f));
    return true;
}

bool hasFrameToken(const std::string& pattern)
{
    return pattern.find("$F") != std::string::npos || pattern.find('#') != std::string::npos;
}

std::string expandOutputName(const std::string& pattern, int frame)
{
    const std::size_t dollar = pattern.find("$F");
    const std::size_t hash = pattern.find('#');
    if (hash != std::string::npos && (dollar == std::string::npos || hash < dollar)) {
        // A run of '#' becomes the same token as "$F<run length>".
        std::size_t run = pattern.find_first_not_of('#', hash);
        if (run == std::string::npos) run = pattern.size();
        const std::size_t width = std::min<std::size_t>(run - hash, 9);
        std::string name = pattern.substr(0, hash) + "$F" + std::to_string(width) + pattern.substr(run);
        return ExpandFrameToken(name, frame);
    }
    std::string name = pattern;
    return ExpandFrameToken(name, frame);
}

} // namespace vdbshade::app
