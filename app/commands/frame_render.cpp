#include "frame_render.h"

#include "memory_estimate.h"
#include "work_estimate.h"
#include "work_time.h"

#include <future>
#include <optional>

namespace vdbshade::app {

std::string imageMemoryProblem(const RenderOptions& options, ImageFormat format, bool floatExr, std::size_t passes)
{
    const uint64_t needed = imageBufferBytes(options.width, options.height, format, floatExr, passes);
    const uint64_t available = availableMemory();
    if (available == 0 || needed <= available) return {};
    return "a frame of " + std::to_string(options.width) + "x" + std::to_string(options.height) + " needs about " +
           formatBytes(needed) + " for its image buffers; this machine has " + formatBytes(available) + " available";
}

FrameOutcome FrameRender::render(int number, const FrameLook& look, const Hooks& hooks)
{
    FrameOutcome outcome;
    mSession.log().setFrame(number);
    VolumeRegion region;
    if (!start(number, region)) {
        outcome.kind = FrameOutcome::Failed;
        return outcome;
    }
    if (!region.densityNote.empty() && region.densityNote != mDensityNote) {
        mDensityNote = region.densityNote; // once, not for every frame of a sequence
        mSession.log().note(mDensityNote);
    }
    const SceneDesc& scene = mSession.scene();
    const ShadowPlan shadows = planShadows(scene, region);
    if (std::string problem = workProblemOf(region, shadows, number); !problem.empty()) {
        outcome.kind = FrameOutcome::Refused;
        outcome.problem = std::move(problem);
        return outcome;
    }
    FrameRequest request;
    request.scene = &scene;
    request.frame = number;
    request.threads = mArgs.threads;
    request.look = look;
    request.region = &region;
    request.shadows = &shadows;
    request.progress = hooks.progress;
    request.planned = hooks.planned;
    request.check = [&](const FrameProgress& progress) {
        std::string problem = progressProblem(progress, region, shadows, number);
        return problem.empty() && hooks.stop ? hooks.stop() : problem;
    };
    outcome.result = renderFrame(mSession.universe(), mSession.shader(), request);
    if (!outcome.result.stopped.empty()) {
        outcome.kind = FrameOutcome::Refused;
        outcome.problem = outcome.result.stopped;
    } else if (host::renderFailed()) {
        outcome.kind = FrameOutcome::Failed;
    }
    return outcome;
}

/// Starts frame @a number, its region read from the files while the
/// readers load their grids (the first frame's may have been read
/// already, before it started). False when a node logged a fatal message.
bool FrameRender::start(int number, VolumeRegion& region)
{
    std::optional<VolumeRegion> kept = mKept.take(number);
    std::future<VolumeRegion> reading;
    const ShaderSummary& summary = mSession.summary();
    const bool started = mSession.startFrame(number, [&] {
        if (!kept) reading = std::async(std::launch::async, readRegion, regionSource(summary, mSession.scene(), number));
    });
    region = kept ? std::move(*kept) : reading.valid() ? reading.get() : VolumeRegion();
    return started;
}

/// What is wrong with the work that frame @a number of @a region would
/// take with @a shadows: beyond the caps of --max-steps and --max-samples, or, unless
/// --no-limits, longer than the time limit at the rate this machine
/// evaluates the frame's shader; or nothing.
/// The lights of @a marched, though @a shadows caches them, are marched
/// from the camera steps (see ShadowCaches::marched).
std::string FrameRender::workProblemOf(const VolumeRegion& region, const ShadowPlan& shadows, int number,
                                       const std::vector<std::size_t>& marched) const
{
    if (region.empty) return {};
    const MarchSettings& march = shadows.march();
    const Node* shader = mSession.shader();
    const WorkEstimate work = estimateWork(mSession.scene(), region, shadows, mSession.universe(), shader,
                                           mSession.summary().nodesPerSample, marched);
    const std::string frame = "frame " + std::to_string(number);
    if (const std::string problem = workProblem(work, march, WorkLimits{mArgs.maxSteps, mArgs.maxSamples});
        !problem.empty())
        return frame + ": " + problem;
    if (mArgs.noLimits || work.samples() == 0) return {};
    TimedWork timed;
    timed.what = frame;
    timed.count = work.samples();
    timed.noun = "shader samples";
    timed.nodesPerCount = work.nodesPerSample;
    timed.rate = measureRate(mSession.universe(), shader, work.points, RAY_CAMERA, renderThreads(mArgs.threads));
    std::string change = timeChange();
    if (timed.rate.nodesPerEvaluation != work.nodesPerSample) change += ", link fewer paths to the same nodes";
    return timeProblem(timed, kFrameTimeLimit, change + ", or pass --no-limits");
}

/// What to change for a frame that would take too long, but for the
/// links and --no-limits.
std::string FrameRender::timeChange() const
{
    std::string change = "lower --res or --samples, make the steps larger (--step and --shadow-step in voxels, "
                         "options.step and options.shadow_step in world units), take a first look with --preview";
    if (mSession.scene().lights.size() > 1) change += ", use fewer lights";
    return change;
}

/// What is wrong with frame @a number of @a region and @a shadows as it
/// renders (see FrameRequest::check): once its caches are filled, the
/// work of the lights whose shadows turned out coloured and are marched
/// from the camera steps after all; then the caps, and unless --no-limits the
/// time, of its work so far; or nothing.
std::string FrameRender::progressProblem(const FrameProgress& progress, const VolumeRegion& region,
                                         const ShadowPlan& shadows, int number) const
{
    if (progress.pixels == 0 && progress.caches && !progress.caches->marched().empty()) {
        const std::vector<std::size_t> marched = progress.caches->marched();
        if (std::string problem = workProblemOf(region, shadows, number, marched); !problem.empty())
            return problem + " (light " + std::to_string(marched.front() + 1) + "'s shadows turned out coloured "
                   "and a cache of them would be too large: they are marched from the camera steps, as with "
                   "--exact-shadows; a larger --shadow-step makes them cheaper)";
    }
    WorkSoFar work;
    work.evaluations = double(progress.evaluations);
    work.nodesPerSample = mSession.summary().nodesPerSample;
    work.seconds = progress.seconds;
    work.fraction = progress.totalPixels ? double(progress.pixels) / double(progress.totalPixels) : 0.0;
    const std::string problem =
        workProblemSoFar(work, WorkLimits{mArgs.maxSteps, mArgs.maxSamples},
                         mArgs.noLimits ? nullptr : &kFrameTimeLimit, timeChange() + ", or pass --no-limits");
    return problem.empty() ? problem : "frame " + std::to_string(number) + ": " + problem;
}

} // namespace vdbshade::app
