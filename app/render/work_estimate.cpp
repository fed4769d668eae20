#include "work_estimate.h"

#include "majorants.h"
#include "render.h"
#include "scattered_light.h"
#include "work_time.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace vdbshade::app {

namespace {

/// Camera rays traced for an estimate, at most: a grid of about this many
/// spread over the image (every pixel of a smaller one).
constexpr double kTracedRays = 2048;
/// Points along each camera ray that cast shadow rays for the estimate.
constexpr int kShadowPoints = 4;
/// Lights whose shadow rays are traced from each point, at most; more are
/// sampled evenly from the scene's list.
constexpr std::size_t kTracedLights = 8;
/// Node evaluations of one shader sample beyond which the estimate does not
/// evaluate the shader to learn where it scatters: its evaluations, at
/// every point of every ray, stay within a few million node evaluations.
constexpr double kMaxEvaluatedNodes = 256;

/// @a a / @a b, infinite rather than not a number when either is.
double ratio(double a, double b)
{
    const double r = a / b;
    return std::isnan(r) ? HUGE_VAL : r;
}

/// Where along one ray the render would shade: the stretches of the volume
/// that may be non-zero, merged where they touch or overlap.
class Coverage
{
public:
    /// Covers @a ray as the render walks it through @a region.
    void trace(const VolumeRegion& region, const Ray& ray)
    {
        mRuns.clear();
        mLength = 0;
        Interval span{0.0, 0.0};
        if (!region.clip(ray, span)) return;
        region.forEachRun(ray, span, [this](const Interval& run) {
            if (!mRuns.empty() && run.t0 <= mRuns.back().t1) {
                mRuns.back().t1 = std::max(mRuns.back().t1, run.t1);
            } else {
                mRuns.push_back(run);
            }
            return true;
        });
        for (const Interval& r : mRuns) mLength += r.t1 - r.t0;
    }

    /// Steps of @a step whose middle lies in the stretches. The march's
    /// steps start at a random fraction of a step, so that a stretch holds
    /// its length in steps on average, whatever its place; the ray's first
    /// step, shortened by that fraction, and its last, cut at the span's
    /// end, count one more.
    double steps(double step) const
    {
        if (mRuns.empty()) return 0.0;
        return ratio(mLength, step) + 1.0;
    }

    /// Pieces of @a length that the stretches meet, the pieces laid from a
    /// random start: a stretch meets its length in pieces and one more on
    /// average.
    double pieces(double length) const
    {
        double pieces = 0;
        for (const Interval& r : mRuns) pieces += ratio(r.t1 - r.t0, length) + 1.0;
        return pieces;
    }

    /// The point @a fraction of the way along the stretches' length.
    double at(double fraction) const
    {
        double left = fraction * mLength;
        for (const Interval& r : mRuns) {
            if (left <= r.t1 - r.t0) return r.t0 + left;
            left -= r.t1 - r.t0;
        }
        return mRuns.back().t1;
    }

    bool empty() const { return mRuns.empty(); }

private:
    std::vector<Interval> mRuns;
    double mLength = 0;
};

/// The shader's answer at @a p to a ray of @a rayType.
ShaderGlobals shadeAt(const host::Universe& universe, const Node* shader, const Vec3& p, uint32_t rayType)
{
    ShaderGlobals sg = host::makeShaderGlobals(Vector{float(p.x()), float(p.y()), float(p.z())}, rayType);
    universe.evaluate(shader, sg);
    return sg;
}

/// Whether the march would cast shadow rays from @a p: where the shader, as
/// a camera ray evaluates it, scatters; anywhere when @a shader is null.
bool castsShadows(const host::Universe& universe, const Node* shader, const Vec3& p)
{
    return !shader || scatteringOf(shadeAt(universe, shader, p, RAY_CAMERA)) != Vec3(0.0);
}

/// The grid of camera rays an estimate traces, spread over the image, and
/// the lights whose shadows it traces, sampled evenly from the scene's.
struct TracedRays
{
    TracedRays(const SceneSettings& scene, const std::vector<const Light*>& lights)
        : camera(scene.camera, scene.options.width, scene.options.height)
    {
        const RenderOptions& o = scene.options;
        columns = std::clamp(int(std::lround(std::sqrt(kTracedRays * o.width / o.height))), 1, o.width);
        rows = std::clamp(int(kTracedRays / columns), 1, o.height);
        raysPerTraced = double(o.width) * double(o.height) * double(o.samples) / (double(columns) * rows);
        for (std::size_t k = 0; k < std::min(lights.size(), kTracedLights); ++k)
            traced.push_back(lights[(2 * k + 1) * lights.size() / (2 * std::min(lights.size(), kTracedLights))]);
        lightsPerTraced = traced.empty() ? 0.0 : double(lights.size()) / double(traced.size());
    }

    /// Calls @a visit with each traced camera ray.
    template <typename Visit>
    void forEach(const SceneSettings& scene, Visit&& visit) const
    {
        const RenderOptions& o = scene.options;
        for (int row = 0; row < rows; ++row)
            for (int column = 0; column < columns; ++column)
                visit(camera.ray((column + 0.5) * o.width / columns, (row + 0.5) * o.height / rows));
    }

    PinholeCamera camera;
    int columns = 1, rows = 1;
    double raysPerTraced = 1; ///< rays of the frame that each traced one stands for
    std::vector<const Light*> traced;
    double lightsPerTraced = 0;
};

/// Traces the estimate's rays of a frame into @a w; @a shader, when not
/// null, tells where shadow rays are cast.
void traceFrame(const SceneSettings& scene, const VolumeRegion& region, const MarchSettings& march,
                const std::vector<const Light*>& lights, const host::Universe& universe,
                const Node* shader, WorkEstimate& w)
{
    const TracedRays rays(scene, lights);
    Coverage view, shadow;
    rays.forEach(scene, [&](const Ray& ray) {
        view.trace(region, ray);
        if (view.empty()) return;
        const double steps = view.steps(march.step);
        double shadowSteps = 0; // of one camera step, over the traced lights
        for (int k = 0; k < kShadowPoints; ++k) {
            const Vec3 p = ray.at(view.at((k + 0.5) / kShadowPoints));
            w.points.push_back(p);
            if (rays.traced.empty() || !castsShadows(universe, shader, p)) continue;
            for (const Light* light : rays.traced) {
                shadow.trace(region, Ray{p, lightAt(*light, p).toLight});
                shadowSteps += shadow.steps(march.shadowStep) / kShadowPoints;
            }
        }
        w.cameraSamples += steps * rays.raysPerTraced;
        // One shadow ray per group of camera steps (see shadowGroup).
        const double shadowRays = std::min(steps, view.pieces(march.step * shadowGroup(march)));
        w.shadowSamples += shadowRays * shadowSteps * rays.lightsPerTraced * rays.raysPerTraced;
    });
}

/// What an estimate's traced camera ray saw of the volume, for exact
/// scattering: the length of its stretches, the mean extinction and albedo
/// at its points (the largest channel, as a camera ray sees them), and the
/// mean length of the stretches of its points' shadow rays over the traced
/// lights.
struct PathRay
{
    double length = 0;
    double extinction = 0;
    double albedo = 0;
    double shadowLength = 0;
    double shadowExtinction = 0; ///< mean, as shadow rays see it
};


/// Expected tentative collisions along a stretch of @a length of mean
/// extinction @a extinction, drawn against @a majorant, until the first
/// real one; and the probability that there is one.
std::pair<double, double> collisionsOn(double length, double extinction, double majorant)
{
    const double depth = extinction * length;
    const double hit = -std::expm1(-depth);
    const double travelled = depth > 1e-9 ? length * hit / depth : length;
    return {majorant * travelled, hit};
}

/// Traces the estimate's rays of a frame into @a w for exact scattering, by
/// expectations: a camera path draws collisions against the majorant (the
/// largest extinction met at the estimate's points, with the render's
/// margin) until a real one, which scatters with the albedo; every
/// scattering vertex ratio-tracks a shadow ray toward every light (against
/// the shadow rays' majorant, through their mean extinction, until the
/// roulette ends it) and draws a new segment, half the camera ray's length on
/// average, until the bounces allowed. The shader is evaluated at the
/// estimate's points; without it (@a shader null) the march's estimate
/// stands in. The measuring of the majorants (a few million evaluations at
/// most) is not counted.
void estimatePaths(const SceneSettings& scene, const VolumeRegion& region, const MarchSettings& march,
                   const std::vector<const Light*>& lights, const host::Universe& universe, const Node* shader,
                   WorkEstimate& w)
{
    if (!shader) return traceFrame(scene, region, march, lights, universe, shader, w);
    const TracedRays rays(scene, lights);
    std::vector<PathRay> traced;
    double largest = 0, largestShadow = 0;
    Coverage view, shadow;
    rays.forEach(scene, [&](const Ray& ray) {
        view.trace(region, ray);
        if (view.empty()) return;
        PathRay r;
        r.length = view.at(1.0) - view.at(0.0);
        for (int k = 0; k < kShadowPoints; ++k) {
            const Vec3 p = ray.at(view.at((k + 0.5) / kShadowPoints));
            w.points.push_back(p);
            const ShaderGlobals sg = shadeAt(universe, shader, p, RAY_CAMERA);
            const double extinction = largestChannel(extinctionOf(sg));
            const double shadowExtinction = largestChannel(extinctionOf(shadeAt(universe, shader, p, RAY_SHADOW)));
            largest = std::max(largest, extinction);
            largestShadow = std::max(largestShadow, shadowExtinction);
            r.shadowExtinction += shadowExtinction / kShadowPoints;
            r.extinction += extinction / kShadowPoints;
            if (extinction > 0)
                r.albedo += std::min(largestChannel(scatteringOf(sg)) / extinction, 1.0) / kShadowPoints;
            for (const Light* light : rays.traced) {
                shadow.trace(region, Ray{p, lightAt(*light, p).toLight});
                if (!shadow.empty()) r.shadowLength += (shadow.at(1.0) - shadow.at(0.0)) / kShadowPoints;
            }
        }
        traced.push_back(r);
    });
    const double majorant = kMajorantMargin * largest;
    for (const PathRay& r : traced) {
        const auto [cameraCollisions, cameraHit] = collisionsOn(r.length, r.extinction, majorant);
        const auto [innerCollisions, innerHit] = collisionsOn(0.5 * r.length, r.extinction, majorant);
        // Scattering vertices: the first where the camera segment collides,
        // each next where an inner one does, up to the bounces allowed.
        double vertices = 0, reach = r.albedo * cameraHit;
        for (int b = 0; b < march.bounces && reach > 1e-6; ++b, reach *= r.albedo * innerHit) vertices += reach;
        w.cameraSamples += (cameraCollisions + vertices * innerCollisions) * rays.raysPerTraced;
        // A shadow ray is tracked until its transmittance falls below the
        // roulette's threshold, then for a few halvings more.
        const double tracked = -std::log(kRouletteBelow) + 2.0;
        const double shadowLength =
            r.shadowExtinction > 0 ? std::min(r.shadowLength, tracked / r.shadowExtinction) : r.shadowLength;
        w.shadowSamples +=
            vertices * kMajorantMargin * largestShadow * shadowLength * rays.lightsPerTraced * rays.raysPerTraced;
    }
}

} // namespace

WorkEstimate estimateWork(const SceneSettings& scene, const VolumeRegion& region, const ShadowPlan& shadows,
                          const host::Universe& universe, const Node* shader, double nodesPerSample,
                          const std::vector<std::size_t>& marched)
{
    WorkEstimate w;
    w.nodesPerSample = nodesPerSample;
    if (region.empty) return w;
    const MarchSettings& march = shadows.march();
    std::vector<const Light*> lights;
    for (std::size_t i : shadows.marchedFromSteps()) lights.push_back(&shadows.lights()[i]);
    w.diagonal = region.bounds.extents().length();
    if (std::isnan(w.diagonal)) w.diagonal = HUGE_VAL;
    w.stepsPerRay = ratio(w.diagonal, march.step);
    w.shadowStepsPerRay = lights.empty() ? 0.0 : ratio(w.diagonal, march.shadowStep);
    if (!std::isfinite(w.stepsPerRay) || !std::isfinite(w.shadowStepsPerRay)) {
        // No ray can be traced through such a box (nor a camera framed on it).
        w.cameraSamples = HUGE_VAL;
        return w;
    }
    // With a shadow cache, the shadows cost the filling of the caches,
    // whatever the camera rays do; a light whose cache could not be had
    // marches its shadows from the camera steps besides.
    if (shadows.cached() && !march.exact) {
        lights.clear();
        for (std::size_t i : marched) lights.push_back(&shadows.lights()[i]);
        for (std::size_t i : shadows.uncached()) lights.push_back(&shadows.lights()[i]);
        w.shadowSamples += shadows.fillSamples();
    }
    w.latticeSamples = scatteredLightShape(region, shadows).samples();
    const Node* evaluated = nodesPerSample <= kMaxEvaluatedNodes ? shader : nullptr;
    if (march.exact)
        estimatePaths(scene, region, march, lights, universe, evaluated, w);
    else
        traceFrame(scene, region, march, lights, universe, evaluated, w);
    if (std::isnan(w.cameraSamples)) w.cameraSamples = HUGE_VAL;
    if (std::isnan(w.shadowSamples)) w.shadowSamples = HUGE_VAL;
    return w;
}

namespace {

/// What to change for a frame over its caps, up to the option that raises
/// the cap.
const char* const kCapChange = "make the steps larger (options.step, options.shadow_step; 0 takes the "
                               "density grid's voxel), give the scene smaller bounds, or raise the limit with ";
/// Seconds a frame renders before the pace of its pixels says how long the
/// rest would take: a pace from fewer is too rough.
constexpr double kPaceSeconds = 2.0;

} // namespace

std::string workProblemSoFar(const WorkSoFar& work, const WorkLimits& limits, const TimeLimit* time,
                             const std::string& change)
{
    const double nodes = work.evaluations * work.nodesPerSample;
    const std::string traced = threeFigures(100.0 * work.fraction) + "% of its pixels traced";
    if (!(nodes <= limits.nodeEvaluations))
        return "more than " + threeFigures(limits.nodeEvaluations) + " node evaluations (" +
               threeFigures(work.evaluations) + " shader samples of " + threeFigures(work.nodesPerSample) +
               " node evaluations each, " + traced + "), more than the limit of " +
               threeFigures(limits.nodeEvaluations) + ": stopped; lower the resolution or samples, " + kCapChange +
               "--max-samples";
    if (!time) return {};
    if (work.seconds > time->seconds)
        return "took more than " + formatDuration(time->seconds) + " here (" + traced + "), more than the limit of " +
               time->text + ": stopped; " + change;
    if (work.seconds < kPaceSeconds || !(work.fraction > 0)) return {};
    const double whole = work.seconds / work.fraction;
    if (!(whole > time->seconds)) return {};
    return "would take about " + formatDuration(whole) + " here (" + traced + " in " +
           formatDuration(work.seconds) + "), more than the limit of " + time->text + ": stopped; " + change;
}

std::string workProblem(const WorkEstimate& work, const MarchSettings& march, const WorkLimits& limits)
{
    const std::string change = kCapChange;
    if (!(work.stepsPerRay <= limits.stepsPerRay) || !(work.shadowStepsPerRay <= limits.stepsPerRay)) {
        const bool camera = !(work.stepsPerRay <= limits.stepsPerRay);
        return "about " + threeFigures(camera ? work.stepsPerRay : work.shadowStepsPerRay) + " steps per " +
               (camera ? "camera" : "shadow") + " ray (a volume diagonal of " + threeFigures(work.diagonal) +
               " in steps of " + threeFigures(camera ? march.step : march.shadowStep) + "), more than the limit of " +
               threeFigures(limits.stepsPerRay) + ": " + change + "--max-steps";
    }
    if (!(work.nodeEvaluations() <= limits.nodeEvaluations))
        return "about " + threeFigures(work.nodeEvaluations()) + " node evaluations per frame (" +
               threeFigures(work.cameraSamples) + " shader samples on camera rays, " +
               threeFigures(work.shadowSamples) + " on shadow rays, " +
               (work.latticeSamples > 0 ? threeFigures(work.latticeSamples) + " for fast scattering's lattice, " : "") +
               threeFigures(work.nodesPerSample) +
               " node evaluations per shader sample through its links), more than the limit of " +
               threeFigures(limits.nodeEvaluations) + ": lower the resolution or samples, link fewer paths to the same "
               "nodes, " + change + "--max-samples";
    return {};
}

} // namespace vdbshade::app
