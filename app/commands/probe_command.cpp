// vdbshade probe: one node of a scene evaluated at world points through the
// host, its links included, one line of numbers per point.
#include "commands.h"
#include "frames.h"
#include "session.h"
#include "terminal_text.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>

namespace vdbshade::app {

namespace {

bool parseFloat(const std::string& text, float& value)
{
    if (text.empty()) return false;
    errno = 0;
    char* end = nullptr;
    value = std::strtof(text.c_str(), &end);
    return !errno && *end == '\0';
}

/// "x,y,z", or "x y z" when @a spaces.
bool parsePoint(std::string text, bool spaces, Vector& p)
{
    if (spaces)
        for (char& c : text)
            if (c == '\t') c = ' ';
    std::vector<std::string> parts;
    std::string part;
    std::istringstream in(text);
    if (spaces) {
        while (in >> part) parts.push_back(part);
    } else {
        while (std::getline(in, part, ',')) parts.push_back(part);
        if (!text.empty() && text.back() == ',') parts.push_back("");
    }
    return parts.size() == 3 && parseFloat(parts[0], p.x) && parseFloat(parts[1], p.y) &&
           parseFloat(parts[2], p.z);
}

/// A points file line longer than this is not three numbers.
constexpr std::size_t kMaxPointLine = 4096;

/// Appends the points of a file, one "x y z" per line; blank lines and
/// lines starting with '#' are skipped. Reading stops at the first malformed
/// line (or one longer than kMaxPointLine: a device like /dev/zero never
/// ends its first). Answers a message, or nothing.
std::string readPoints(const std::string& file, std::vector<Vector>& points)
{
    std::error_code ec;
    if (std::filesystem::is_directory(file, ec)) return file + ": is a folder, not a points file";
    std::ifstream in(file);
    if (!in) return file + ": cannot read the points file";
    std::string line;
    for (int number = 1;; ++number) {
        line.clear();
        char c;
        while (in.get(c) && c != '\n' && line.size() <= kMaxPointLine) line += c;
        if (line.size() > kMaxPointLine)
            return file + ":" + std::to_string(number) + ": a line longer than " + std::to_string(kMaxPointLine) +
                   " characters, expected three numbers \"x y z\"";
        if (!in && line.empty()) break;
        const std::size_t first = line.find_first_not_of(" \t\r");
        if (first == std::string::npos || line[first] == '#') continue;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        Vector p;
        if (!parsePoint(line, true, p))
            return file + ":" + std::to_string(number) + ": expected three numbers \"x y z\", got \"" + line + "\"";
        points.push_back(p);
    }
    if (in.bad()) return file + ": cannot read the points file";
    return {};
}

void print(const float* values, int count)
{
    for (int i = 0; i < count; ++i) std::printf(i ? " %.9g" : "%.9g", double(values[i]));
    std::printf("\n");
}

/// Names of the numbers that probe prints for one point.
const char* probeColumns(bool closures, uint8_t outputType)
{
    if (closures)
        return "attenuation.r attenuation.g attenuation.b emission.r emission.g emission.b "
               "scattering.r scattering.g scattering.b phase";
    switch (outputType) {
    case TYPE_RGB: return "r g b";
    case TYPE_VECTOR: return "x y z";
    default: return "value";
    }
}

int usage(const std::string& message)
{
    return usageError("probe", message);
}

} // namespace

int probeCommand(const ProbeArgs& args)
{
    std::vector<Vector> points;
    for (const std::string& text : args.points) {
        Vector p;
        if (!parsePoint(text, false, p)) return usage("point '" + text + "': expected x,y,z (three numbers)");
        points.push_back(p);
    }
    if (!args.pointsFile.empty()) {
        const std::string problem = readPoints(args.pointsFile, points);
        if (!problem.empty()) return usage(problem);
    }
    if (points.empty()) return usage("no points: give x,y,z arguments or --points FILE");

    SceneSession session(args.plugin, args.scene, args.overrides);
    std::vector<int> frames{session.scene().options.frame};
    if (!args.frame.empty() && (!parseFrames(args.frame, frames) || frames.size() != 1))
        return usage("--frame " + args.frame + ": expected one frame number");
    const Node* node = session.universe().node(args.node);
    if (!node) {
        std::string names;
        for (const Node* n : session.universe().nodes()) names += (names.empty() ? "" : ", ") + host::nodeName(n);
        return usage(session.scene().file.string() + ": the scene has no node named '" + args.node +
                     "' (its nodes: " + names + ")");
    }
    // The load warnings of the readers are counted, for the exit status.
    session.log().setFrame(frames.front());
    if (!session.startFrame(frames.front())) {
        std::fprintf(stderr, "vdbshade probe: a node reported a fatal error\n");
        return kExitFailed;
    }

    const uint32_t rayType = args.shadow ? RAY_SHADOW : RAY_CAMERA;
    bool header = args.header || (!args.noHeader && ::isatty(STDOUT_FILENO));
    for (const Vector& p : points) {
        // Output that can't be written ends the probe (the command reports it).
        if (std::ferror(stdout)) break;
        ShaderGlobals sg = host::makeShaderGlobals(p, rayType);
        session.universe().evaluate(node, sg);
        if (header) { // what the node answered tells which columns it has
            std::printf("# %s\n", probeColumns(sg.closures != 0, host::nodeTypeOf(node).outputType));
            header = false;
        }
        if (sg.closures) {
            // A volume shader: its closures, unset ones as zeros.
            const RGB none{0, 0, 0};
            const RGB a = sg.closures & CLOSURE_ATTENUATION ? sg.volumeAttenuation : none;
            const RGB e = sg.closures & CLOSURE_EMISSION ? sg.volumeEmission : none;
            const RGB s = sg.closures & CLOSURE_SCATTERING ? sg.volumeScattering : none;
            const float values[10] = {a.r, a.g, a.b, e.r, e.g, e.b, s.r, s.g, s.b,
                                      sg.closures & CLOSURE_SCATTERING ? sg.volumePhase : 0.0f};
            print(values, 10);
        } else if (host::nodeTypeOf(node).outputType == TYPE_INT) {
            std::printf("%d\n", int(sg.result.i));
        } else if (host::nodeTypeOf(node).outputType == TYPE_FLOAT) {
            print(&sg.result.flt, 1);
        } else {
            const float values[3] = {sg.result.rgb.r, sg.result.rgb.g, sg.result.rgb.b};
            print(values, 3);
        }
    }
    session.universe().finishAll();
    if (host::renderFailed()) return kExitFailed;
    const WarningTally& tally = session.log().tally();
    if (tally.empty()) return kExitOk;
    // A reader that could not load its grid answers zeros: the numbers
    // printed are not the file's.
    std::fprintf(stderr, "vdbshade probe: values printed with warnings: %s\n", escapeControls(tally.summary()).c_str());
    return kExitWarnings;
}

} // namespace vdbshade::app
