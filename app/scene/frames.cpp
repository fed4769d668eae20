#include "frames.h"

#include "atomic_file.h"
#include "frame_token.h"
#include "image_io.h"
#include "starter_scene.h"

#include <cerrno>
#include <algorithm>
#include <map>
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

namespace {

/// The step of @a onDisk (ascending): the greatest common divisor of the
/// gaps between its frames; 0 with fewer than two.
long stepOf(const std::vector<int>& onDisk)
{
    long step = 0;
    for (std::size_t i = 1; i < onDisk.size(); ++i) step = std::gcd(step, long(onDisk[i]) - onDisk[i - 1]);
    return step;
}

} // namespace

bool oneStretch(int before, int after, long step, std::size_t filesOnDisk)
{
    if (step <= 0 || long(after) - before >= kMaxFrames) return false;
    const long lacking = (long(after) - before) / step - 1;
    return lacking <= long(filesOnDisk);
}

std::vector<int> sequenceFrames(const std::vector<int>& asked, const std::vector<int>& onDisk,
                                std::vector<int>& missing)
{
    missing.clear();
    const long step = stepOf(onDisk);
    std::vector<int> frames;
    for (const int f : asked) {
        const auto next = std::lower_bound(onDisk.begin(), onDisk.end(), f);
        if (next != onDisk.end() && *next == f) {
            frames.push_back(f);
            continue;
        }
        // Off the step, or past a gap too wide to be a hole: no file is
        // missing there.
        const bool onStep = step == 0 || (long(f) - onDisk.front()) % step == 0;
        const bool inHole = next != onDisk.begin() && next != onDisk.end() &&
                            oneStretch(*(next - 1), *next, step, onDisk.size());
        if (onStep && (inHole || step == 0 || next == onDisk.begin() || next == onDisk.end())) missing.push_back(f);
    }
    return frames;
}

FramePlan planFrames(int first, int last, const std::optional<std::vector<int>>& selection,
                     const std::vector<int>& onDisk)
{
    FramePlan plan;
    if (selection) {
        plan.asked = *selection;
    } else if (onDisk.empty()) {
        for (long f = first; f <= last; ++f) plan.asked.push_back(int(f));
    } else {
        // The sequence's own frames in the range, and its holes: never the
        // whole range, which a sparse sequence may stretch far.
        const long step = stepOf(onDisk);
        for (std::size_t i = 0; i < onDisk.size(); ++i) {
            if (onDisk[i] < first || onDisk[i] > last) continue;
            if (i > 0 && onDisk[i - 1] >= first && oneStretch(onDisk[i - 1], onDisk[i], step, onDisk.size()))
                for (long f = long(onDisk[i - 1]) + step; f < onDisk[i]; f += step) plan.asked.push_back(int(f));
            plan.asked.push_back(onDisk[i]);
        }
    }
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
    // The last token of the file name is the frame's: a '#' or "$F" before
    // it is the name's own ("a#b.$F4.png", the images of a#b.vdb).
    const std::size_t start = fileNameStart(pattern);
    const std::size_t dollar = pattern.rfind("$F");
    std::size_t hash = pattern.find_last_of('#');
    if (hash != std::string::npos) {
        while (hash > 0 && pattern[hash - 1] == '#') --hash;
    }
    const bool useHash = hash != std::string::npos && hash >= start && (dollar == std::string::npos || dollar < hash);
    const std::size_t at = useHash ? hash : dollar;
    if (at == std::string::npos || at < start) return pattern;
    std::string tail = pattern.substr(at);
    if (useHash) {
        // A run of '#' becomes the same token as "$F<run length>".
        std::size_t run = tail.find_first_not_of('#');
        if (run == std::string::npos) run = tail.size();
        tail = "$F" + std::to_string(std::min<std::size_t>(run, 9)) + tail.substr(run);
    }
    return pattern.substr(0, at) + ExpandFrameToken(tail, frame);
}

std::string defaultOutputName(const std::string& input)
{
    return "out/" + sequenceStem(input) + ".$F4.png";
}

std::string sequenceStem(const std::string& input)
{
    if (input.empty()) return "demo";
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
    return stem;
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

std::optional<SequenceMember> sequenceMemberOf(const std::string& name)
{
    const std::size_t dot = name.rfind('.');
    if (dot == std::string::npos || !isVdbFile(name)) return std::nullopt;
    const std::optional<FrameNumber> number = numberBefore(name, name.substr(dot));
    if (!number || !number->value) return std::nullopt;
    SequenceMember member;
    std::size_t begin = number->begin;
    // printf's "%04d" writes frame -3 as "-003": a minus after a separator
    // (or first) is the number's sign; after anything else it separates.
    const bool negative = begin > 0 && name[begin - 1] == '-' && (begin == 1 || name[begin - 2] == '.' || name[begin - 2] == '_');
    if (negative) --begin;
    const uint64_t limit = uint64_t(std::numeric_limits<int>::max());
    if (*number->value > limit) return std::nullopt; // no frame a reader can be set to
    member.prefix = name.substr(0, begin);
    member.text = name.substr(begin, number->end - begin);
    member.extension = name.substr(number->end);
    member.frame = negative ? -int(*number->value) : int(*number->value);
    return member;
}

std::string frameTokenOfWidth(int width)
{
    return width > 1 ? "$F" + std::to_string(width) : "$F";
}

bool composes(int width, const SequenceMember& member)
{
    std::string token = frameTokenOfWidth(width);
    return ExpandFrameToken(token, member.frame) == member.text;
}

namespace {

/// The width of the frame token that composes @a given's name and the most
/// of @a members' (the wider on a tie, as a padded sequence whose numbers
/// all outgrow a narrower padding is padded all the same).
int sequenceWidth(const SequenceMember& given, const std::vector<SequenceMember>& members)
{
    int best = -1;
    std::size_t bestCount = 0;
    for (int width = 0; width <= 9; ++width) {
        if (width == 1 || !composes(width, given)) continue;
        const std::size_t count =
            std::size_t(std::count_if(members.begin(), members.end(), [&](const SequenceMember& m) { return composes(width, m); }));
        if (best < 0 || count >= bestCount) {
            best = width;
            bestCount = count;
        }
    }
    return best;
}

/// Of @a frames (ascending, holding @a frame), the stretch that holds
/// @a frame: a gap too wide to be a hole (oneStretch) parts two stretches.
std::vector<int> stretchOf(const std::vector<int>& frames, int frame, std::vector<int>& apart)
{
    const long step = stepOf(frames);
    std::size_t begin = 0;
    const std::size_t at = std::size_t(std::lower_bound(frames.begin(), frames.end(), frame) - frames.begin());
    for (std::size_t i = 1; i <= at; ++i)
        if (!oneStretch(frames[i - 1], frames[i], step, frames.size())) begin = i;
    std::size_t end = at + 1;
    while (end < frames.size() && oneStretch(frames[end - 1], frames[end], step, frames.size())) ++end;
    apart.assign(frames.begin(), frames.begin() + std::ptrdiff_t(begin));
    apart.insert(apart.end(), frames.begin() + std::ptrdiff_t(end), frames.end());
    return std::vector<int>(frames.begin() + std::ptrdiff_t(begin), frames.begin() + std::ptrdiff_t(end));
}

} // namespace

namespace {

/// Whether no two of @a namesakes name the same frame.
bool eachFrameOnce(const std::vector<SequenceMember>& namesakes)
{
    std::vector<int> frames;
    for (const SequenceMember& m : namesakes) frames.push_back(m.frame);
    std::sort(frames.begin(), frames.end());
    return std::adjacent_find(frames.begin(), frames.end()) == frames.end();
}

/// findSequence, @a members being the numbered names in the folder.
FileSequence sequenceAmong(const std::filesystem::path& file, const std::vector<SequenceMember>& members)
{
    FileSequence seq;
    seq.directory = file.has_parent_path() ? file.parent_path() : std::filesystem::path(".");
    seq.fileName = file.stem().string();
    const std::optional<SequenceMember> given = sequenceMemberOf(file.filename().string());
    if (!given) return seq;
    std::vector<SequenceMember> namesakes;
    for (const SequenceMember& m : members)
        if (m.prefix == given->prefix && m.extension == given->extension) namesakes.push_back(m);
    // No token writes ten digits: the given name stands as it is, and its
    // namesakes are named apart.
    const int width = sequenceWidth(*given, namesakes);
    // Where each frame has one name, the namesakes are one sequence whatever
    // their padding (a tool's padding changed on the way); where a frame has
    // two, each numbering is a sequence of its own.
    const bool mixed = eachFrameOnce(namesakes);
    std::vector<int> frames{given->frame}; // listed among the members unless the folder can't be read
    std::map<int, std::string> apart;
    for (const SequenceMember& m : namesakes) {
        if (width >= 0 && composes(width, m))
            frames.push_back(m.frame);
        else if (mixed && m.frame != given->frame) {
            frames.push_back(m.frame);
            apart[m.frame] = m.prefix + m.text;
        }
    }
    std::sort(frames.begin(), frames.end());
    frames.erase(std::unique(frames.begin(), frames.end()), frames.end());
    if (width < 0 && frames.size() == 1) return seq; // ten digits, alone: no frame token names it
    // A numbered file alone is a sequence of one frame: its number is the
    // frame it renders and names its image with.
    seq.frames = stretchOf(frames, given->frame, seq.framesApart);
    for (const int frame : seq.frames)
        if (const auto it = apart.find(frame); it != apart.end()) seq.namedApart.insert(*it);
    seq.frame = given->frame;
    seq.fileName = width < 0 ? given->prefix + given->text : given->prefix + frameTokenOfWidth(width);
    return seq;
}

/// The names in @a directory, sorted; @a members the numbered ones.
std::vector<std::string> namesIn(const std::filesystem::path& directory, std::vector<SequenceMember>& members)
{
    std::vector<std::string> names;
    std::error_code ec;
    for (std::filesystem::directory_iterator it(directory, ec), end; !ec && it != end; it.increment(ec))
        names.push_back(it->path().filename().string());
    std::sort(names.begin(), names.end());
    for (const std::string& name : names)
        if (std::optional<SequenceMember> m = sequenceMemberOf(name)) members.push_back(std::move(*m));
    return names;
}

/// The width of the frame token that ends @a name's stem: "$F", "$F4",
/// a run of '#' ("####": 4) or printf's "%d", "%04d"; -1 when it holds
/// none. @a at is where the token starts.
int patternWidth(const std::string& stem, std::size_t& at)
{
    if ((at = stem.rfind("$F")) != std::string::npos) {
        if (at + 2 == stem.size()) return 0;
        if (at + 3 == stem.size() && std::isdigit(static_cast<unsigned char>(stem[at + 2]))) return stem[at + 2] - '0';
    }
    if (!stem.empty() && stem.back() == '#') {
        at = stem.find_last_not_of('#') + 1;
        return int(std::min<std::size_t>(stem.size() - at, 9));
    }
    if (stem.size() >= 2 && stem.back() == 'd' && (at = stem.rfind('%')) != std::string::npos) {
        const std::string width = stem.substr(at + 1, stem.size() - at - 2);
        if (width.empty()) return 0;
        if (width.size() == 2 && width[0] == '0' && std::isdigit(static_cast<unsigned char>(width[1])))
            return width[1] - '0';
    }
    return -1;
}

/// The files of @a pattern on disk, in frame order.
std::string patternFiles(const std::filesystem::path& pattern, int width, std::size_t at,
                         std::vector<std::filesystem::path>& files)
{
    const std::filesystem::path directory = pattern.has_parent_path() ? pattern.parent_path() : ".";
    const std::string prefix = pattern.stem().string().substr(0, at), extension = pattern.extension().string();
    std::vector<SequenceMember> members;
    namesIn(directory, members);
    std::vector<std::pair<int, std::string>> found;
    for (const SequenceMember& m : members)
        if (m.prefix == prefix && m.extension == extension && composes(width, m))
            found.emplace_back(m.frame, m.prefix + m.text + m.extension);
    std::sort(found.begin(), found.end());
    for (const auto& f : found) files.push_back(pattern.has_parent_path() ? directory / f.second : std::filesystem::path(f.second));
    if (files.empty()) return pattern.string() + ": no file of that sequence on disk";
    return {};
}

} // namespace

std::filesystem::path FileSequence::fileOf(int at) const
{
    if (const auto it = namedApart.find(at); it != namedApart.end()) return directory / (it->second + ".vdb");
    std::string name = fileName;
    return directory / (ExpandFrameToken(name, at) + ".vdb");
}

FileSequence findSequence(const std::filesystem::path& file)
{
    std::vector<SequenceMember> members;
    namesIn(file.has_parent_path() ? file.parent_path() : std::filesystem::path("."), members);
    return sequenceAmong(file, members);
}

std::vector<FolderSequence> sequencesIn(const std::filesystem::path& folder)
{
    std::vector<SequenceMember> members;
    const std::vector<std::string> names = namesIn(folder, members);
    std::vector<FolderSequence> found;
    std::vector<std::string> taken;
    for (const std::string& name : names) {
        if (!isVdbFile(name) || std::binary_search(taken.begin(), taken.end(), name)) continue;
        FolderSequence s{folder / name, sequenceAmong(folder / name, members)};
        for (const int frame : s.sequence.frames)
            taken.push_back(s.sequence.fileOf(frame).stem().string() + s.first.extension().string());
        std::sort(taken.begin(), taken.end());
        found.push_back(std::move(s));
    }
    return found;
}

std::string sequenceInput(const std::string& input, std::string& file)
{
    constexpr std::size_t kSequencesShown = 6;
    file = input;
    std::error_code ec;
    if (std::filesystem::is_directory(input, ec)) {
        const std::vector<FolderSequence> found = sequencesIn(input);
        if (found.size() == 1) {
            file = found.front().first.string();
            return {};
        }
        if (found.empty()) return {}; // no sequence: the folder is told of as the input it is
        std::string list;
        for (std::size_t i = 0; i < found.size(); ++i) {
            const FolderSequence& s = found[i];
            if (i == kSequencesShown) {
                list += ", ...";
                break;
            }
            list += (i ? ", " : "") + (s.sequence.isSequence()
                                           ? s.sequence.fileName + s.first.extension().string() + " (frames " +
                                                 frameListText(s.sequence.frames, kRunsShown) + ")"
                                           : s.first.filename().string());
        }
        return input + ": a folder of " + std::to_string(found.size()) + " sequences: " + list + "; give one of their files";
    }
    std::size_t at = 0;
    const std::filesystem::path path(input);
    const int width = isVdbFile(input) ? patternWidth(path.stem().string(), at) : -1;
    if (width < 0 || std::filesystem::exists(path, ec)) return {};
    std::vector<std::filesystem::path> files;
    if (std::string problem = patternFiles(path, width, at, files); !problem.empty()) return problem;
    file = files.front().string();
    return {};
}

} // namespace vdbshade::app
