#include "work_estimate.h"

#include <cmath>
#include <cstdio>

namespace vdbshade::app {

namespace {

std::string number(double x)
{
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.3g", x);
    return buf;
}

/// @a a / @a b, infinite rather than not a number when either is.
double ratio(double a, double b)
{
    const double r = a / b;
    return std::isnan(r) ? HUGE_VAL : r;
}

} // namespace

WorkEstimate estimateWork(const RenderOptions& options, std::size_t lights, const BBox& bounds,
                          const MarchSettings& march, double nodesPerSample)
{
    WorkEstimate w;
    w.nodesPerSample = nodesPerSample;
    w.diagonal = bounds.extents().length();
    if (std::isnan(w.diagonal)) w.diagonal = HUGE_VAL;
    w.stepsPerRay = ratio(w.diagonal, march.step);
    w.shadowStepsPerRay = lights ? ratio(w.diagonal, march.shadowStep) : 0.0;
    const double rays = double(options.width) * double(options.height) * double(options.samples);
    w.samplesPerFrame = rays * w.stepsPerRay * (1.0 + double(lights) * w.shadowStepsPerRay) * nodesPerSample;
    if (std::isnan(w.samplesPerFrame)) w.samplesPerFrame = HUGE_VAL;
    return w;
}

std::string workProblem(const WorkEstimate& work, const MarchSettings& march, const WorkLimits& limits)
{
    const std::string change = "make the steps larger (options.step, options.shadow_step; 0 takes the "
                               "density grid's voxel), give the scene smaller bounds, or raise the limit with ";
    if (!(work.stepsPerRay <= limits.stepsPerRay) || !(work.shadowStepsPerRay <= limits.stepsPerRay)) {
        const bool camera = !(work.stepsPerRay <= limits.stepsPerRay);
        return "about " + number(camera ? work.stepsPerRay : work.shadowStepsPerRay) + " steps per " +
               (camera ? "camera" : "shadow") + " ray (a volume diagonal of " + number(work.diagonal) +
               " in steps of " + number(camera ? march.step : march.shadowStep) + "), more than the limit of " +
               number(limits.stepsPerRay) + ": " + change + "--max-steps";
    }
    if (!(work.samplesPerFrame <= limits.samplesPerFrame))
        return "up to " + number(work.samplesPerFrame) + " node evaluations per frame (" + number(work.stepsPerRay) +
               " steps per camera ray, " + number(work.shadowStepsPerRay) + " per shadow ray, " +
               number(work.nodesPerSample) + " nodes evaluated per shader sample through its links), more than " +
               "the limit of " + number(limits.samplesPerFrame) + ": lower the resolution or samples, link fewer " +
               "paths to the same nodes, " + change + "--max-samples";
    return {};
}

} // namespace vdbshade::app
