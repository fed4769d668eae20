#include "work_time.h"

#include "shader_summary.h"

#include <tbb/info.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>

namespace vdbshade::app {

namespace {

/// Evaluations timed, at most, and the processor time they may take: the
/// timing ends at whichever comes first, or when this much time has passed
/// on the clock, on a machine too busy to give the timing its share.
constexpr long kTimedEvaluations = 4096;
constexpr double kTimingSeconds = 0.03;
constexpr double kTimingWallSeconds = 0.3;
/// Node evaluations of one timed evaluation, at most: about a millisecond.
constexpr double kMaxTimedNodes = 1e4;

/// The processor time of the calling thread, in seconds.
double threadSeconds()
{
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

/// "7.1 M" for 7.1e6.
std::string rate(double perSecond)
{
    char buf[32];
    if (perSecond >= 1e6) std::snprintf(buf, sizeof buf, "%.2g M", perSecond * 1e-6);
    else std::snprintf(buf, sizeof buf, "%.3g", perSecond);
    return buf;
}

} // namespace

EvaluationRate measureRate(const host::Universe& universe, const Node* node, const std::vector<Vec3>& points,
                           uint32_t rayType, int threads)
{
    EvaluationRate r;
    r.threads = std::max(threads, 1);
    const Node* timed = boundedEvaluation(node, kMaxTimedNodes, r.nodesPerEvaluation);
    const std::vector<Vec3> origin{Vec3(0.0)};
    const std::vector<Vec3>& at = points.empty() ? origin : points;
    // The thread's processor time, not the clock's: what the evaluations
    // cost, whatever else the machine runs meanwhile. The clocks are read
    // once per batch of cheap evaluations, so that reading them costs little
    // beside the evaluations.
    using Clock = std::chrono::steady_clock;
    const Clock::time_point start = Clock::now();
    const double cpuStart = threadSeconds();
    const long batch = std::clamp(long(1024 / r.nodesPerEvaluation), 1L, 64L);
    long evaluations = 0;
    double seconds = 0;
    while (evaluations < kTimedEvaluations && seconds < kTimingSeconds &&
           std::chrono::duration<double>(Clock::now() - start).count() < kTimingWallSeconds) {
        for (long end = std::min(evaluations + batch, kTimedEvaluations); evaluations < end; ++evaluations) {
            // Every point once when there are few, evenly spread when many.
            const std::size_t i = at.size() <= std::size_t(kTimedEvaluations)
                                      ? std::size_t(evaluations) % at.size()
                                      : std::size_t(evaluations) * at.size() / std::size_t(kTimedEvaluations);
            const Vec3& p = at[i];
            ShaderGlobals sg = host::makeShaderGlobals(Vector{float(p.x()), float(p.y()), float(p.z())}, rayType);
            universe.evaluate(timed, sg);
        }
        seconds = threadSeconds() - cpuStart;
    }
    r.perSecond = double(evaluations) / std::max(seconds, 1e-9) * r.threads;
    return r;
}

int renderThreads(int requested)
{
    const int cores = std::max(tbb::info::default_concurrency(), 1);
    return requested > 0 ? std::min(requested, cores) : cores;
}

double TimedWork::seconds() const
{
    const double s = count * nodesPerCount / rate.nodesPerSecond();
    return std::isnan(s) ? HUGE_VAL : s;
}

std::string threeFigures(double x)
{
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.3g", x);
    return buf;
}

std::string formatDuration(double seconds)
{
    struct Unit
    {
        double seconds;
        const char* name;
        double below; ///< the next unit takes over from here
    };
    static const Unit units[] = {{1, "seconds", 120},           {60, "minutes", 7200},
                                 {3600, "hours", 48 * 3600.0},  {86400, "days", 730 * 86400.0},
                                 {365.25 * 86400, "years", HUGE_VAL}};
    if (!std::isfinite(seconds)) return "for ever";
    for (const Unit& u : units)
        if (seconds < u.below) {
            char buf[64];
            std::snprintf(buf, sizeof buf, "%.2g %s", seconds / u.seconds, u.name);
            return buf;
        }
    return {};
}

std::string timeProblem(const TimedWork& work, const TimeLimit& limit, const std::string& change)
{
    const double seconds = work.seconds();
    if (seconds <= limit.seconds) return {};
    const EvaluationRate& r = work.rate;
    // The rate of the work's own node, or of the node timed in its place.
    std::string figures;
    if (r.nodesPerEvaluation == work.nodesPerCount)
        figures = threeFigures(work.count) + " " + work.noun + " at " + rate(r.perSecond) + " per second";
    else
        figures = (work.count == 1 ? "" : threeFigures(work.count) + " " + work.noun + " of ") +
                  threeFigures(work.nodesPerCount) + " node evaluations" + (work.count == 1 ? "" : " each") +
                  " through the links, at " + rate(r.nodesPerSecond()) + " node evaluations per second";
    return work.what + " would take " + (std::isfinite(seconds) ? "about " : "") + formatDuration(seconds) +
           " here (" + figures + " measured on " + std::to_string(r.threads) +
           (r.threads == 1 ? " thread" : " threads") + "), more than the limit of " + limit.text + ": " + change;
}

} // namespace vdbshade::app
