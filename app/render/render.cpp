#include "render.h"

#include "path_tracer.h"
#include "scattered_light.h"

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <mutex>
#include <optional>

namespace vdbshade::app {

namespace {

constexpr int kTileSize = 16;
/// Camera steps through the volume's diagonal when no grid gives a voxel size.
constexpr double kStepsPerDiagonal = 256.0;
constexpr double kShadowStepsPerStep = 4.0;

/// Cells per side of the grid that a pixel's samples are spread over: the
/// largest k with k * k <= samples.
int strata(int samples)
{
    int k = 1;
    while ((k + 1) * (k + 1) <= samples) ++k;
    return k;
}

} // namespace

PinholeCamera::PinholeCamera(const Camera& camera, int width, int height)
    : mOrigin(camera.position), mWidth(width), mHeight(height)
{
    mForward = (camera.lookAt - camera.position).unit();
    mRight = mForward.cross(camera.up).unit();
    mUp = mRight.cross(mForward);
    mTanHalf = std::tan(0.5 * camera.fov * 3.14159265358979323846 / 180.0);
    mAspect = double(width) / double(height);
}

Ray PinholeCamera::ray(double x, double y) const
{
    const double sx = (2.0 * x / mWidth - 1.0) * mTanHalf * mAspect;
    const double sy = (1.0 - 2.0 * y / mHeight) * mTanHalf;
    return Ray{mOrigin, (mForward + mRight * sx + mUp * sy).unit()};
}

MarchSettings marchSettings(const RenderOptions& options, const BBox& bounds, double voxelSize)
{
    MarchSettings s;
    double voxel = voxelSize > 0 ? voxelSize : bounds.extents().length() / kStepsPerDiagonal;
    if (!(voxel > 0)) voxel = 1.0; // no volume: nothing will be marched
    s.step = options.stepVoxels > 0 ? options.stepVoxels * voxel : options.step > 0 ? options.step : voxel;
    s.shadowStep = options.shadowStepVoxels > 0 ? options.shadowStepVoxels * voxel
                   : options.shadowStep > 0     ? options.shadowStep
                                                : kShadowStepsPerStep * s.step;
    s.cutoff = options.cutoff;
    s.exact = options.scattering == Scattering::Exact;
    s.fast = options.scattering == Scattering::Fast;
    s.bounces = options.bounces;
    s.shadowCache = options.shadowCache && !s.exact; // paths draw their own shadows
    return s;
}

std::string describeMarch(const MarchSettings& march, double voxelSize, const std::string& shadows)
{
    auto step = [voxelSize](double length) {
        char text[64];
        const double voxels = voxelSize > 0 ? length / voxelSize : 0.0;
        if (voxels > 0)
            std::snprintf(text, sizeof text, "%.3g (%.3g voxel%s)", length, voxels, voxels == 1.0 ? "" : "s");
        else
            std::snprintf(text, sizeof text, "%.3g", length);
        return std::string(text);
    };
    std::string text = "camera step " + step(march.step);
    if (!shadows.empty()) text += ", shadow step " + step(march.shadowStep) + ", " + shadows;
    return text;
}

namespace {

/// The pixels of one frame, each traced on its own: what the tiles share.
struct PixelTracer
{
    const RayTracer& integrator;
    const PinholeCamera& camera;
    const RenderOptions& options;
    const double* background; ///< r, g, b, alpha; null: none, the volume alone
    int frame;
    bool indirect = false; ///< the passes hold the scattered light of fast scattering

    /// Traces pixel (x, y) into @a image, with alpha premultiplied: the
    /// volume over the background, and its passes when the image has them
    /// (@a passes, sized to the lights, is the room to add them up in).
    /// Adds the shader evaluations to @a evaluations.
    void trace(int x, int y, Image& image, RayPasses* passes, uint64_t& evaluations) const
    {
        if (passes) {
            passes->emission = Vec3(0.0);
            std::fill(passes->lights.begin(), passes->lights.end(), Vec3(0.0));
            if (passes->indirect) passes->indirect = Vec3(0.0);
        }
        Vec3 radiance(0.0), transmittance(0.0);
        for (int s = 0; s < options.samples; ++s) {
            PixelRandom random(options.seed, frame, x, y, s);
            double u = 0.5, v = 0.5;
            if (options.samples > 1) {
                // Jittered in the cells of a k x k grid over the pixel, so
                // that few samples still cover all of it.
                const int k = strata(options.samples);
                const int cell = s % (k * k);
                u = (cell % k + random.uniform()) / k;
                v = (cell / k + random.uniform()) / k;
            }
            const RaySample sample = integrator.trace(camera.ray(x + u, y + v), random, passes);
            radiance += sample.radiance;
            transmittance += sample.transmittance;
            evaluations += sample.evaluations;
        }
        radiance /= double(options.samples);
        transmittance /= double(options.samples);
        const double clear = (transmittance.x() + transmittance.y() + transmittance.z()) / 3.0;
        float* px = image.pixel(x, y);
        if (background) {
            const double* bg = background;
            for (int c = 0; c < 3; ++c) px[c] = float(radiance[c] + transmittance[c] * bg[c] * bg[3]);
            px[3] = float(1.0 - clear + clear * bg[3]);
        } else {
            for (int c = 0; c < 3; ++c) px[c] = float(radiance[c]);
            px[3] = float(1.0 - clear);
        }
        if (passes) storePasses(image, image.index(x, y), *passes, transmittance);
    }

    /// The passes of a pixel, summed over its samples, as their means.
    void storePasses(Image& image, std::size_t index, const RayPasses& passes, const Vec3& transmittance) const
    {
        const auto store = [&](std::size_t layer, const Vec3& value) {
            float* p = image.layers[layer].pixel(index);
            for (int c = 0; c < 3; ++c) p[c] = float(value[c]);
        };
        const double perSample = 1.0 / double(options.samples);
        store(0, passes.emission * perSample);
        std::size_t layer = 1;
        for (const Vec3& light : passes.lights) store(layer++, light * perSample);
        if (passes.indirect) store(layer++, *passes.indirect * perSample);
        store(layer, transmittance);
    }
};

} // namespace

std::vector<std::string> framePassNames(std::size_t lights, bool indirect)
{
    std::vector<std::string> names = {"emission"};
    for (std::size_t i = 0; i < lights; ++i) names.push_back("light" + std::to_string(i));
    if (indirect) names.push_back("indirect");
    names.push_back("transmittance");
    return names;
}

std::vector<std::string> scenePassNames(const SceneSettings& scene)
{
    return framePassNames(scene.lights.size(), scene.options.scattering == Scattering::Fast);
}

ShadowPlan planShadows(const SceneSettings& scene, const VolumeRegion& region)
{
    return ShadowPlan(region, marchSettings(scene.options, region.bounds, region.voxelSize), scene.lights);
}

namespace {

double secondsSince(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

/// Watches a frame while it is traced: counts its pixels and shader
/// evaluations, and asks the request's check, at most every few tens of
/// milliseconds (a clock read per pixel, a lock tried only then), whether
/// to stop.
class FrameWatch
{
public:
    FrameWatch(const FrameRequest& request, std::chrono::steady_clock::time_point start, uint64_t totalPixels,
               const ShadowCaches& caches, uint64_t fillEvaluations)
        : mRequest(request), mStart(start), mTotalPixels(totalPixels), mCaches(caches),
          mEvaluations(fillEvaluations)
    {
    }

    /// Asks the check now; the first time, once the caches are filled.
    void check()
    {
        std::lock_guard<std::mutex> lock(mMutex);
        checkLocked(std::chrono::steady_clock::now());
    }

    /// Counts a pixel traced with @a evaluations shader evaluations.
    void pixelDone(uint64_t evaluations)
    {
        mEvaluations += evaluations;
        ++mPixels;
        if (!mRequest.check) return;
        const auto now = std::chrono::steady_clock::now();
        if (now.time_since_epoch().count() < mNextCheck.load(std::memory_order_relaxed)) return;
        std::unique_lock<std::mutex> lock(mMutex, std::try_to_lock);
        if (lock) checkLocked(now);
    }

    bool stopped() const { return mStopped.load(std::memory_order_relaxed); }
    uint64_t evaluations() const { return mEvaluations.load(); }
    /// What the check answered when it stopped the frame.
    std::string why() const
    {
        std::lock_guard<std::mutex> lock(mMutex);
        return mWhy;
    }

private:
    void checkLocked(std::chrono::steady_clock::time_point now)
    {
        mNextCheck = (now + std::chrono::milliseconds(50)).time_since_epoch().count();
        if (!mRequest.check || stopped()) return;
        FrameProgress p;
        p.evaluations = mEvaluations.load();
        p.seconds = std::chrono::duration<double>(now - mStart).count();
        p.pixels = mPixels.load();
        p.totalPixels = mTotalPixels;
        p.caches = &mCaches;
        mWhy = mRequest.check(p);
        if (!mWhy.empty()) mStopped = true;
    }

    const FrameRequest& mRequest;
    const std::chrono::steady_clock::time_point mStart;
    const uint64_t mTotalPixels;
    const ShadowCaches& mCaches;
    std::atomic<uint64_t> mEvaluations;
    std::atomic<uint64_t> mPixels{0};
    std::atomic<std::chrono::steady_clock::rep> mNextCheck{0};
    std::atomic<bool> mStopped{false};
    mutable std::mutex mMutex;
    std::string mWhy;
};

/// Traces the pixels of @a image through @a tracer, in tiles shared out
/// among @a arena's threads, until @a watch stops the frame.
void traceTiles(Image& image, const PixelTracer& tracer, tbb::task_arena& arena, const FrameRequest& request,
                FrameWatch& watch)
{
    const int tilesX = (image.width + kTileSize - 1) / kTileSize;
    const int tilesY = (image.height + kTileSize - 1) / kTileSize;
    const int tiles = tilesX * tilesY;
    std::atomic<int> tilesDone{0};
    std::mutex progressMutex;

    auto renderTile = [&](int tile) {
        const int x0 = (tile % tilesX) * kTileSize;
        const int y0 = (tile / tilesX) * kTileSize;
        std::optional<RayPasses> passes;
        if (!image.layers.empty()) passes.emplace(image.layers.size() - 2 - tracer.indirect, tracer.indirect); // but emission and transmittance
        for (int y = y0; y < std::min(y0 + kTileSize, image.height); ++y)
            for (int x = x0; x < std::min(x0 + kTileSize, image.width); ++x) {
                if (watch.stopped()) return;
                uint64_t pixelEvaluations = 0;
                tracer.trace(x, y, image, passes ? &*passes : nullptr, pixelEvaluations);
                watch.pixelDone(pixelEvaluations);
            }
        ++tilesDone;
        if (request.progress) {
            std::lock_guard<std::mutex> lock(progressMutex);
            request.progress(tilesDone.load(), tiles);
        }
    };
    arena.execute([&] {
        tbb::parallel_for(tbb::blocked_range<int>(0, tiles, 1), [&](const tbb::blocked_range<int>& r) {
            for (int tile = r.begin(); tile != r.end(); ++tile) renderTile(tile);
        }, tbb::simple_partitioner());
    });
}

/// The path tracer of a frame of exact scattering through @a medium, its
/// majorants measured on @a arena's threads; says in @a result how it
/// traces.
PathTracer tracePaths(const VolumeMedium& medium, const ShadowPlan& plan, tbb::task_arena& arena, FrameResult& result)
{
    Majorants majorants;
    arena.execute([&] { majorants = measureMajorants(medium); });
    result.majorantEvaluations = majorants.evaluations;
    char text[200];
    std::snprintf(text, sizeof text,
                  "exact scattering: paths of up to %d bounce%s, tracked against a majorant extinction of %s%.3g "
                  "(shadow rays %.3g)",
                  plan.march().bounces, plan.march().bounces == 1 ? "" : "s",
                  majorants.blocks ? "at most " : "", majorants.camera, majorants.shadow);
    result.shadows = text;
    return PathTracer(medium, plan.lights(), majorants, plan.march().bounces);
}

} // namespace

FilledShadows fillShadowCaches(const host::Universe& universe, const Node* shader, const VolumeRegion& region,
                               const ShadowPlan& plan, int threads)
{
    const VolumeMedium medium(universe, shader, region, plan.march());
    tbb::task_arena arena(threads > 0 ? threads : tbb::task_arena::automatic);
    FilledShadows filled;
    const auto start = std::chrono::steady_clock::now();
    const bool scatters = plan.march().fast && !region.empty;
    // Fills them only where the plan caches shadows; then the scattered
    // light, which reads them.
    arena.execute([&] {
        auto caches = std::make_unique<ShadowCaches>(plan, medium);
        if (scatters)
            caches->scatter(std::make_unique<const ScatteredLight>(scatteredLightShape(region, plan), medium,
                                                                    plan.lights(), caches.get(), plan.march().bounces));
        filled.caches = std::move(caches);
    });
    if (plan.cached() || scatters) filled.seconds = secondsSince(start);
    return filled;
}

FrameResult renderFrame(const host::Universe& universe, const Node* shader, const FrameRequest& request)
{
    const auto start = std::chrono::steady_clock::now();
    const SceneSettings& scene = *request.scene;
    const RenderOptions& options = scene.options;

    const VolumeRegion region = request.region ? *request.region : volumeRegion(scene, shader, request.frame);
    std::optional<ShadowPlan> ownPlan;
    const ShadowPlan& plan = request.shadows ? *request.shadows : ownPlan.emplace(planShadows(scene, region));
    const VolumeMedium medium(universe, shader, region, plan.march());

    FrameResult result;
    result.emptySpace = region.emptySpace;
    FilledShadows filled;
    if (!request.caches) filled = fillShadowCaches(universe, shader, region, plan, request.threads);
    const ShadowCaches* caches = request.caches ? request.caches : filled.caches.get();
    result.cacheSeconds = filled.seconds;
    result.shadows = caches->description();
    if (request.planned && !region.empty && !plan.march().exact)
        request.planned(describeMarch(plan.march(), region.voxelSize, result.shadows));

    tbb::task_arena arena(request.threads > 0 ? request.threads : tbb::task_arena::automatic);
    const VolumeIntegrator integrator(medium, plan.lights(), caches);
    std::optional<PathTracer> paths;
    if (plan.march().exact && !region.empty) paths.emplace(tracePaths(medium, plan, arena, result));
    const PinholeCamera camera(scene.camera, options.width, options.height);
    const PixelTracer tracer{paths ? static_cast<const RayTracer&>(*paths) : integrator, camera, options,
                             request.look.overBackground ? scene.background : nullptr, request.frame,
                             plan.march().fast && !paths};
    Image& image = result.image;
    image.width = options.width;
    image.height = options.height;
    const std::size_t pixels = std::size_t(image.width) * std::size_t(image.height);
    image.rgba.assign(pixels * 4, 0.0f);
    if (request.look.passes) {
        const std::vector<std::string> names = scenePassNames(scene);
        for (std::size_t i = 0; i < names.size(); ++i) // light but the last, the transmittance
            image.layers.push_back(ImageLayer{names[i], i + 1 < names.size(), std::vector<float>(pixels * 3, 0.0f)});
    }
    if (paths && request.planned) request.planned(result.shadows);
    // The evaluations of caches filled beforehand are their filler's to count.
    FrameWatch watch(request, start, uint64_t(image.width) * uint64_t(image.height), *caches,
                     request.caches ? 0 : caches->evaluations());
    watch.check();
    if (!watch.stopped()) traceTiles(image, tracer, arena, request, watch);
    // Once more when the last tile is done: a frame shorter than the
    // checks' interval is held to its limits all the same.
    if (!watch.stopped()) watch.check();

    result.evaluations = watch.evaluations() + result.majorantEvaluations;
    result.stopped = watch.why();
    result.seconds = secondsSince(start);
    return result;
}

} // namespace vdbshade::app
