// vdbshade probe: one node of a scene evaluated at world points through the
// host, its links included, one line of numbers per point.
#include "commands.h"
#include "frames.h"
#include "probe.h"
#include "session.h"
#include "shader_summary.h"
#include "terminal_text.h"
#include "work_time.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <system_error>

namespace vdbshade::app {

namespace {

/// A coordinate of a point. Unlike CLI11's reading of a float (through a
/// long double, out of range as infinity), a number beyond a float's range
/// is refused.
bool parseFloat(const std::string& text, float& value)
{
    if (text.empty()) return false;
    errno = 0;
    char* end = nullptr;
    value = std::strtof(text.c_str(), &end);
    return !errno && *end == '\0';
}

} // namespace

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

namespace {

/// A points file line longer than this is not three numbers.
constexpr std::size_t kMaxPointLine = 4096;

/// A points file, one "x y z" per line, read a line at a time: blank lines
/// and lines starting with '#' are skipped, and reading stops at the first
/// malformed line (or one longer than kMaxPointLine: a device like
/// /dev/zero never ends its first).
class PointsFile
{
public:
    /// Opens @a file; answers a message, or nothing.
    std::string open(const std::string& file)
    {
        mFile = file;
        std::error_code ec;
        if (std::filesystem::is_directory(file, ec)) return file + ": is a folder, not a points file";
        mIn.open(file);
        if (!mIn) return file + ": cannot read the points file";
        return {};
    }

    /// The next point into @a p; false at the end of the file, or at a line
    /// that holds no point, with @a problem saying which.
    bool next(Vector& p, std::string& problem)
    {
        for (;;) {
            ++mNumber;
            std::string line;
            char c;
            while (mIn.get(c) && c != '\n' && line.size() <= kMaxPointLine) line += c;
            const std::string where = mFile + ":" + std::to_string(mNumber) + ": ";
            if (line.size() > kMaxPointLine) {
                problem = where + "a line longer than " + std::to_string(kMaxPointLine) +
                          " characters, expected three numbers \"x y z\"";
                return false;
            }
            if (!mIn && line.empty()) {
                if (mIn.bad()) problem = mFile + ": cannot read the points file";
                return false;
            }
            const std::size_t first = line.find_first_not_of(" \t\r");
            if (first == std::string::npos || line[first] == '#') continue;
            if (line.back() == '\r') line.pop_back();
            if (parsePoint(line, true, p)) return true;
            problem = where + "expected three numbers \"x y z\", got \"" + line + "\"";
            return false;
        }
    }

    /// Whether reading the next line may wait for the file to be written
    /// (a pipe, a terminal): none of it has been read ahead.
    bool mayWait() { return mIn.rdbuf()->in_avail() <= 0; }

private:
    std::string mFile;
    std::ifstream mIn;
    long mNumber = 0; ///< of the line last read
};

/// Names of the numbers that probe gives for one point.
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

std::string frameToProbe(const ProbeRequest& args, const SceneDesc& scene, int& frame)
{
    std::optional<std::vector<int>> selection;
    if (args.frame) selection = std::vector<int>{*args.frame};
    const FramePlan plan = planFrames(scene.options.frame, scene.options.frame, selection, scene.framesOnDisk);
    if (!plan.problem.empty()) return plan.problem;
    frame = plan.frames.front();
    return {};
}

const Node* probedNode(SceneSession& session, const std::string& name, std::string& problem)
{
    if (const Node* node = session.universe().node(name)) return node;
    std::string names;
    for (const Node* n : session.universe().nodes()) names += (names.empty() ? "" : ", ") + host::nodeName(n);
    problem = session.scene().file.string() + ": the scene has no node named '" + name + "' (its nodes: " + names + ")";
    return nullptr;
}

std::string NodeProbe::at(const Vector& p, ProbeAnswer& answer)
{
    if (mPoints++ == 0)
        if (std::string problem = timeProblemAt(p); !problem.empty()) return problem;
    ShaderGlobals sg = host::makeShaderGlobals(p, mRayType);
    mSession.universe().evaluate(mNode, sg);
    const uint8_t type = host::nodeTypeOf(mNode).outputType;
    answer.columns = probeColumns(sg.closures != 0, type);
    answer.integer = !sg.closures && type == TYPE_INT;
    if (sg.closures) {
        // A volume shader: its closures, unset ones as zeros.
        const RGB none{0, 0, 0};
        const RGB a = sg.closures & CLOSURE_ATTENUATION ? sg.volumeAttenuation : none;
        const RGB e = sg.closures & CLOSURE_EMISSION ? sg.volumeEmission : none;
        const RGB s = sg.closures & CLOSURE_SCATTERING ? sg.volumeScattering : none;
        const float values[10] = {a.r, a.g, a.b, e.r, e.g, e.b, s.r, s.g, s.b,
                                  sg.closures & CLOSURE_SCATTERING ? sg.volumePhase : 0.0f};
        std::copy(values, values + 10, answer.values);
        answer.count = 10;
    } else if (answer.integer) {
        answer.values[0] = sg.result.i;
        answer.count = 1;
    } else if (type == TYPE_FLOAT) {
        answer.values[0] = sg.result.flt;
        answer.count = 1;
    } else {
        answer.values[0] = sg.result.rgb.r;
        answer.values[1] = sg.result.rgb.g;
        answer.values[2] = sg.result.rgb.b;
        answer.count = 3;
    }
    return {};
}

std::string NodeProbe::timeProblemAt(const Vector& p) const
{
    if (mArgs.noLimits) return {};
    TimedWork work;
    work.what = "one point";
    work.count = 1;
    work.noun = "point";
    work.nodesPerCount = nodesPerSample(mNode);
    work.rate = measureRate(mSession.universe(), mNode, {Vec3(p.x, p.y, p.z)}, mRayType, 1);
    return timeProblem(work, kPointTimeLimit, "link fewer paths to the same nodes below '" +
                                                  host::nodeName(mNode) + "', or pass --no-limits");
}

namespace {

/// One node of a started session evaluated at points, one line printed per
/// point as it is evaluated.
class Probe
{
public:
    Probe(SceneSession& session, const Node* node, const ProbeRequest& args)
        : mProbe(session, node, args), mHeader(args.header || (!args.noHeader && ::isatty(STDOUT_FILENO)))
    {
    }

    /// Evaluates the node at @a p and prints what it answers; answers what
    /// NodeProbe::at does.
    std::string at(const Vector& p)
    {
        ProbeAnswer answer;
        if (std::string problem = mProbe.at(p, answer); !problem.empty()) return problem;
        if (mHeader) { // what the node answered tells which columns it has
            std::printf("# %s\n", answer.columns);
            mHeader = false;
        }
        if (answer.integer) {
            std::printf("%d\n", int(answer.values[0]));
            return {};
        }
        for (int i = 0; i < answer.count; ++i) std::printf(i ? " %.9g" : "%.9g", answer.values[i]);
        std::printf("\n");
        return {};
    }

    long points() const { return mProbe.points(); }

private:
    NodeProbe mProbe;
    bool mHeader;
};

/// Each point printed as it is evaluated, those of the command line first;
/// the file's are read as they are wanted, so that a file of any size
/// takes the memory of one line, and the answers so far are flushed
/// whenever the file may keep the probe waiting. Output that can't be
/// written ends the probe (the command reports it). Answers what is wrong,
/// or nothing.
std::string probePoints(Probe& probe, const ProbeRequest& args, PointsFile& file)
{
    std::string problem;
    for (const Vector& p : args.points) {
        if (std::ferror(stdout)) break;
        if (problem = probe.at(p); !problem.empty()) break;
    }
    for (Vector p; problem.empty() && !args.pointsFile.empty() && !std::ferror(stdout);) {
        if (file.mayWait()) std::fflush(stdout);
        if (!file.next(p, problem)) break;
        problem = probe.at(p);
    }
    if (problem.empty() && probe.points() == 0) problem = args.pointsFile + ": no points in the file";
    return problem;
}

} // namespace

int probeCommand(const ProbeRequest& args)
{
    PointsFile file;
    if (!args.pointsFile.empty()) {
        if (const std::string problem = file.open(args.pointsFile); !problem.empty()) return usage(problem);
    } else if (args.points.empty()) {
        return usage("no points: give x,y,z arguments or --points FILE");
    }

    SceneSession session(args.plugin, args.scene, args.overrides);
    int frame = 0;
    if (const std::string bad = frameToProbe(args, session.scene(), frame); !bad.empty()) return usage(bad);
    std::string missing;
    const Node* node = probedNode(session, args.node, missing);
    if (!node) return usage(missing);
    // The load warnings of the readers are counted, for the exit status.
    session.log().setFrame(frame);
    if (!session.startFrame(frame)) {
        std::fprintf(stderr, "vdbshade probe: a node reported a fatal error\n");
        return kExitFailed;
    }
    Probe probe(session, node, args);
    if (const std::string problem = probePoints(probe, args, file); !problem.empty()) {
        session.universe().finishAll();
        std::fflush(stdout); // the points answered come first
        return usage(problem);
    }
    session.universe().finishAll();
    if (host::renderFailed()) return kExitFailed;
    const WarningTally& tally = session.log().tally();
    Finish finish;
    finish.warnings = !tally.empty();
    const int status = finishStatus(finish);
    // A reader that could not load its grid answers zeros: the numbers
    // printed are not the file's.
    if (finish.warnings)
        std::fprintf(stderr, "vdbshade probe: values printed with warnings: %s\n", escapeControls(tally.summary()).c_str());
    return status;
}

} // namespace vdbshade::app
