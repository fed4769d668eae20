#include "frames.h"

#include "atomic_file.h"
#include "frame_token.h"
#include "image_io.h"
#include "starter_scene.h"

#include <cerrno>
#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <numeric>
#include <system_error>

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

std::string frameCountProblem(long first, long last)
{
    if (last - first < kMaxFrames) return {};
    return std::to_string(last - first + 1) + " frames, more than the " + std::to_string(kMaxFrames) +
           " one render takes";
}

bool parseFrames(const std::string& text, std::vector<int>& frames)
{
    frames.clear();
    long count = 0;
    std::size_t start = 0;
    for (;;) {
        const std::size_t comma = text.find(',', start);
        const std::string item = text.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        int first = 0, last = 0;
        // The dash between A and B is the first one that follows a digit.
        std::size_t dash = std::string::npos;
        for (std::size_t i = 1; i < item.size(); ++i)
            if (item[i] == '-' && item[i - 1] >= '0' && item[i - 1] <= '9') {
                dash = i;
                break;
            }
        if (dash == std::string::npos) {
            if (!parseInt(item, first)) return false;
            last = first;
        } else if (!parseInt(item.substr(0, dash), first) || !parseInt(item.substr(dash + 1), last)) {
            return false;
        }
        count += long(last) - first + 1;
        if (last < first || count > kMaxFrames) return false;
        for (long f = first; f <= last; ++f) frames.push_back(int(f));
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    std::sort(frames.begin(), frames.end());
    frames.erase(std::unique(frames.begin(), frames.end()), frames.end());
    return true;
}

std::string readFramesOption(const std::string& text, std::vector<int>& frames)
{
    if (text.empty() || parseFrames(text, frames)) return {};
    return "frames '" + text + "': expected N, A-B with A <= B, or a list of them (1-3,7)";
}

std::string frameListText(const std::vector<int>& frames)
{
    std::string text;
    for (std::size_t i = 0; i < frames.size();) {
        std::size_t j = i;
        while (j + 1 < frames.size() && long(frames[j + 1]) == long(frames[j]) + 1) ++j;
        text += (text.empty() ? "" : ",") + std::to_string(frames[i]);
        if (j > i) text += "-" + std::to_string(frames[j]);
        i = j + 1;
    }
    return text;
}

std::vector<int> sequenceFrames(const std::vector<int>& asked, const std::vector<int>& onDisk,
                                std::vector<int>& missing)
{
    missing.clear();
    long step = 0;
    for (std::size_t i = 1; i < onDisk.size(); ++i) step = std::gcd(step, long(onDisk[i]) - onDisk[i - 1]);
    std::vector<int> frames;
    for (const int f : asked) {
        if (std::binary_search(onDisk.begin(), onDisk.end(), f)) frames.push_back(f);
        else if (step == 0 || ((long(f) - onDisk.front()) % step == 0)) missing.push_back(f);
    }
    return frames;
}

namespace {

/// Where the file name of @a pattern starts: past its last '/'. A token in
/// a folder's name ("take#2/", "shot$F/") is part of the folder's name.
std::size_t fileNameStart(const std::string& pattern)
{
    const std::size_t slash = pattern.rfind('/');
    return slash == std::string::npos ? 0 : slash + 1;
}

} // namespace

bool hasFrameToken(const std::string& pattern)
{
    const std::size_t start = fileNameStart(pattern);
    return pattern.find("$F", start) != std::string::npos || pattern.find('#', start) != std::string::npos;
}

std::string expandOutputName(const std::string& pattern, int frame)
{
    const std::size_t start = fileNameStart(pattern);
    const std::string folder = pattern.substr(0, start);
    std::string name = pattern.substr(start);
    const std::size_t dollar = name.find("$F");
    const std::size_t hash = name.find('#');
    if (hash != std::string::npos && (dollar == std::string::npos || hash < dollar)) {
        // A run of '#' becomes the same token as "$F<run length>".
        std::size_t run = name.find_first_not_of('#', hash);
        if (run == std::string::npos) run = name.size();
        const std::size_t width = std::min<std::size_t>(run - hash, 9);
        name = name.substr(0, hash) + "$F" + std::to_string(width) + name.substr(run);
    }
    return folder + ExpandFrameToken(name, frame);
}

std::string defaultOutputName(const std::string& input)
{
    if (input.empty()) return "out/demo.$F4.png";
    std::string stem = std::filesystem::path(input).stem().string();
    if (isVdbFile(input)) {
        // A sequence member's own frame number goes: the output has its own.
        std::size_t end = stem.size();
        while (end > 0 && std::isdigit(static_cast<unsigned char>(stem[end - 1]))) --end;
        while (end > 0 && (stem[end - 1] == '.' || stem[end - 1] == '_' || stem[end - 1] == '-')) --end;
        if (end > 0) stem.resize(end);
    }
    return "out/" + stem + ".$F4.png";
}

std::string outputProblem(const std::string& pattern, const std::vector<int>& frames)
{
    ImageFormat format;
    if (!imageFormatOf(pattern, format)) return "-o " + pattern + ": the file name must end in .png or .exr";
    if (frames.size() > 1 && !hasFrameToken(pattern))
        return "-o " + pattern + ": several frames need a frame token in the file name ($F4 or ####)";
    // Caught here, not once the first frame has rendered.
    for (const int frame : {frames.empty() ? 1 : frames.front(), frames.empty() ? 1 : frames.back()})
        if (const std::string bad = atomicNameProblem(expandOutputName(pattern, frame)); !bad.empty())
            return "-o " + pattern + ": " + bad;
    return {};
}

FileSequence findSequence(const std::filesystem::path& file)
{
    FileSequence seq;
    seq.directory = file.has_parent_path() ? file.parent_path() : std::filesystem::path(".");
    const std::string stem = file.stem().string();
    seq.fileName = stem;
    std::size_t digits = 0;
    while (digits < stem.size() && std::isdigit(static_cast<unsigned char>(stem[stem.size() - 1 - digits]))) ++digits;
    // The frame token takes one digit of width; a number of ten digits or
    // more is not a frame number.
    if (digits == 0 || digits > 9 || file.extension() != ".vdb") return seq;
    const std::string prefix = stem.substr(0, stem.size() - digits);

    std::vector<int> frames;
    std::error_code ec;
    for (std::filesystem::directory_iterator it(seq.directory, ec), end; !ec && it != end; it.increment(ec)) {
        const std::filesystem::path& p = it->path();
        if (p.extension() != ".vdb") continue;
        const std::string s = p.stem().string();
        if (s.size() != prefix.size() + digits || s.compare(0, prefix.size(), prefix) != 0) continue;
        const std::string number = s.substr(prefix.size());
        if (!std::all_of(number.begin(), number.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)); }))
            continue;
        // A width of one digit is no padding: "smoke.7" and "smoke.12" alike
        // are unpadded numbers, but this looks only at as many digits.
        frames.push_back(std::stoi(number));
    }
    // A numbered file alone is a sequence of one frame: its number is the
    // frame it renders and names its image with.
    if (frames.empty()) return seq;
    std::sort(frames.begin(), frames.end());
    seq.frames = frames;
    seq.frame = std::stoi(stem.substr(prefix.size()));
    seq.fileName = prefix + "$F" + (digits > 1 ? std::to_string(digits) : "");
    return seq;
}

std::string describeFrames(const std::vector<int>& frames)
{
    std::string text;
    int runs = 0;
    for (std::size_t i = 0; i < frames.size();) {
        std::size_t j = i;
        while (j + 1 < frames.size() && frames[j + 1] == frames[j] + 1) ++j;
        if (++runs > 4) {
            text += ", ...";
            break;
        }
        text += (text.empty() ? "" : ", ") + std::to_string(frames[i]);
        if (j > i) text += "-" + std::to_string(frames[j]);
        i = j + 1;
    }
    return text;
}

} // namespace vdbshade::app
