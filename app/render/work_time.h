// How long work would take on this machine: the rate at which it evaluates a
// scene's nodes, measured on the spot, and the one rule that refuses work
// that would run too long, for a frame of render and a point of probe alike.
#pragma once

#include "geometry.h"

#include "host.h"

#include <string>
#include <vector>

namespace vdbshade::app {

/// How fast this machine evaluates a node's graph, as measured.
struct EvaluationRate
{
    double perSecond = 0;          ///< evaluations of the timed node, every thread together
    double nodesPerEvaluation = 1; ///< node evaluations of one of them, its links followed
    int threads = 1;

    double nodesPerSecond() const { return perSecond * nodesPerEvaluation; }
};

/// Times evaluations of @a node (as for @a rayType) through @a universe, as
/// the render and probe evaluate it, at @a points (at the origin when there
/// are none), for a few thousand evaluations or a few tens of milliseconds
/// of the thread's processor time, whichever ends first, and scales the
/// rate by @a threads. A node whose one
/// evaluation would evaluate more nodes than a timing can wait for is timed
/// through a node below it (see boundedEvaluation): its rate per node
/// evaluation stands for the whole graph's. The universe must be updated.
EvaluationRate measureRate(const host::Universe& universe, const Node* node, const std::vector<Vec3>& points,
                           uint32_t rayType, int threads);

/// The threads that a render asked for @a requested threads (0: every core)
/// runs on: never more than the cores it may use.
int renderThreads(int requested);

/// Work of a command: @a count evaluations (@a noun: "shader samples",
/// "point") of a node that evaluates @a nodesPerCount nodes each.
struct TimedWork
{
    std::string what; ///< "frame 1", "one point"
    double count = 0;
    std::string noun;
    double nodesPerCount = 1;
    EvaluationRate rate;

    /// How long the work would take at the rate.
    double seconds() const;
};

struct TimeLimit
{
    double seconds;
    const char* text; ///< "an hour per frame"
};

/// A frame of render may take an hour; one point of probe a minute.
inline constexpr TimeLimit kFrameTimeLimit{3600.0, "an hour per frame"};
inline constexpr TimeLimit kPointTimeLimit{60.0, "a minute per point"};

/// What is wrong when @a work would take longer than @a limit: how long it
/// would take, from what figures, and @a change, what to change (which
/// should end by naming --no-limits); an empty text when it would not.
std::string timeProblem(const TimedWork& work, const TimeLimit& limit, const std::string& change);

/// @a x to three significant figures ("1.2e+11", "0.5"), as the work's
/// messages give their figures.
std::string threeFigures(double x);

/// @a seconds in words, to two figures: "40 seconds", "4.7 hours".
std::string formatDuration(double seconds);

} // namespace vdbshade::app
