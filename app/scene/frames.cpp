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

std::string readFramesOption(const std::string& text, std::optional<std::vector<int>>& selection)
{
    selection.reset();
    std::vector<int> frames;
    if (text.empty()) return {};
    if (!parseFrames(text, frames)) return "frames '" + text + "': expected N, A-B with A <= B, or a list of them (1-3,7)";
    selection = std::move(frames);
    return {};
}

std::string frameListText(const std::vector<int>& frames, std::size_t maxRuns)
{
    std::string text;
    std::size_t runs = 0;
    for (std::size_t i = 0; i < frames.size();) {
        std::size_t j = i;
        while (j + 1 < frames.size() && long(frames[j + 1]) == long(frames[j]) + 1) ++j;
        if (runs++ == maxRuns) return text + ",...";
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

FramePlan planFrames(int first, int last, const std::optional<std::vector<int>>& selection,
                     const std::vector<int>& onDisk)
{
    FramePlan plan;
    if (selection) plan.asked = *selection;
    else
        for (long f = first; f <= last; ++f) plan.asked.push_back(int(f));
    if (onDisk.empty()) {
        plan.frames = plan.asked;
        return plan;
    }
    // A gap in a sequence is told of, not rendered blank.
    plan.frames = sequenceFrames(plan.asked, onDisk, plan.missing);
    if (plan.frames.empty())
        plan.problem = "no file of frames " + frameListText(plan.asked, kRunsShown) + " on disk (frames on disk: " +
                       frameListText(onDisk, kRunsShown) + ")";
    return plan;
}

FrameNumber frameNumberIn(const std::string& name)
{
    FrameNumber number;
    const std::size_t last = name.find_last_of("0123456789");
    if (last == std::string::npos) return number;
    number.end = last + 1;
    number.begin = last;
    while (number.begin > 0 && std::isdigit(static_cast<unsigned char>(name[number.begin - 1]))) --number.begin;
    if (number.digits() <= 18) number.value = std::stoull(name.substr(number.begin, number.digits()));
    return number;
}

namespace {

/// The frame number of @a name when nothing but @a extension follows it.
std::optional<FrameNumber> numberBefore(const std::string& name, const std::string& extension)
{
    const FrameNumber number = frameNumberIn(name);
    if (!number.found() || name.compare(number.end, std::string::npos, extension) != 0) return std::nullopt;
    return number;
}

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
    const std::filesystem::path path(input);
    std::string stem = path.stem().string();
    const std::string name = path.filename().string();
    const std::optional<FrameNumber> number = numberBefore(name, path.extension().string());
    if (isVdbFile(input) && number) {
        // A sequence member's own frame number goes: the output has its own.
        std::size_t end = number->begin;
        while (end > 0 && (name[end - 1] == '.' || name[end - 1] == '_' || name[end - 1] == '-')) --end;
        if (end > 0) stem = name.substr(0, end);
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
    seq.fileName = file.stem().string();
    const std::string name = file.filename().string(), extension = file.extension().string();
    const std::optional<FrameNumber> number = numberBefore(name, extension);
    // The frame token takes one digit of width; a number of ten digits or
    // more is not a frame number.
    if (!isVdbFile(name) || !number || number->digits() > 9) return seq;
    const std::string prefix = name.substr(0, number->begin);

    std::vector<int> frames;
    std::error_code ec;
    for (std::filesystem::directory_iterator it(seq.directory, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string other = it->path().filename().string();
        const std::optional<FrameNumber> n = numberBefore(other, extension);
        if (!n || n->begin != prefix.size() || n->digits() != number->digits() || other.compare(0, n->begin, prefix) != 0)
            continue;
        // A width of one digit is no padding: "smoke.7" and "smoke.12" alike
        // are unpadded numbers, but this looks only at as many digits.
        frames.push_back(int(*n->value));
    }
    // A numbered file alone is a sequence of one frame: its number is the
    // frame it renders and names its image with.
    if (frames.empty()) return seq;
    std::sort(frames.begin(), frames.end());
    seq.frames = frames;
    seq.frame = int(*number->value);
    seq.fileName = prefix + "$F" + (number->digits() > 1 ? std::to_string(number->digits()) : "");
    return seq;
}

} // namespace vdbshade::app
