// The volume integrator of the vdbshade command: rays marched through the
// volume in world-space steps, every sample shaded by the plug-in's volume
// shader through the host, with single scattering of the scene's lights,
// emission, and Beer-Lambert transmittance.
#pragma once

#include "lights.h"
#include "march_settings.h"
#include "scene_settings.h"
#include "shadow_cache.h"
#include "scattered_light.h"
#include "shadow_caches.h"
#include "volume_region.h"

#include "host.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>
#include <vector>

namespace vdbshade::app {

/// The steps of a march over a ray's span [t0, t1] in the box: step k ends
/// at t0 + (jitter + k) step (or at t1), the first one shortened to @a jitter
/// of a step, and is shaded at its midpoint. The steps lie where they lie
/// whatever is skipped: a march that skips empty space shades a subset of
/// the same midpoints, so that it changes nothing where the volume is zero.
class StepLattice
{
public:
    StepLattice(const Interval& span, double step, double jitter)
        : mSpan(span), mStep(step), mPerStep(1.0 / step), mJitter(jitter)
    {
    }

    /// Calls @a visit(a, b) for each step whose midpoint lies in @a run and
    /// that was not visited before, front to back, until @a visit answers
    /// false; answers false then. Runs must come in order of their start;
    /// they may touch or overlap (a midpoint in two of them is visited once).
    template <typename Visit>
    bool visitIn(const Interval& run, Visit&& visit)
    {
        if (run.t1 < mNextMid) return true; // no step's middle in it
        long k = mNext;
        // Skip ahead to a step or so before the run (the step holding run.t0
        // is number floor(x) + 1; x is positive here).
        const double x = (run.t0 - mSpan.t0) * mPerStep - mJitter;
        if (x - 1.0 > double(k)) k = long(std::min(x, 1e15)) - 1;
        for (;; ++k) {
            const double a = k == 0 ? mSpan.t0 : std::min(mSpan.t0 + (mJitter + double(k - 1)) * mStep, mSpan.t1);
            // Boundaries from the start and a step count, not by summing steps,
            // so that rounding doesn't build up along a long ray.
            const double b = std::min(mSpan.t0 + (mJitter + double(k)) * mStep, mSpan.t1);
            const double mid = 0.5 * (a + b);
            if (!(a < mSpan.t1)) {
                mNextMid = HUGE_VAL; // past the last step
                break;
            }
            if (mid < run.t0) continue; // before the run: never wanted again
            if (mid > run.t1) {
                mNext = k;
                mNextMid = mid;
                break;
            }
            mNext = k + 1;
            if (b > a && !visit(a, b)) return false;
        }
        return true;
    }

private:
    Interval mSpan;
    double mStep;
    double mPerStep; ///< 1 / mStep, for the estimate of where a run starts
    double mJitter;
    long mNext = 0;             ///< first step not yet visited or skipped
    double mNextMid = -HUGE_VAL; ///< its middle, once known
};

/// A small counter-based generator (SplitMix64), seeded per pixel and frame so
/// that an image doesn't depend on which thread renders which pixel.
class PixelRandom
{
public:
    PixelRandom(uint64_t seed, int frame, int x, int y, int sample);
    /// Uniform in (0, 1).
    double uniform();

private:
    uint64_t next();
    uint64_t mState;
};

/// What one ray brings back.
struct RaySample
{
    Vec3 radiance{0.0};
    Vec3 transmittance{1.0};
    uint64_t evaluations = 0; ///< shader evaluations made, shadow rays included
};

/// What a ray's radiance holds of each source of light, for the passes of
/// an image: the shader's emission (its ambient term) and each light's
/// scattering, each attenuated as the radiance is; they add up to it.
struct RayPasses
{
    explicit RayPasses(std::size_t lightCount, bool withIndirect = false) : lights(lightCount, Vec3(0.0))
    {
        if (withIndirect) indirect.emplace(0.0);
    }

    Vec3 emission{0.0};
    std::vector<Vec3> lights; ///< in the order of the integrator's lights
    /// Of fast scattering: the scattered light's lattice.
    std::optional<Vec3> indirect;
};

/// The scattering that a shader answered, per channel; zero where it is
/// negative or not a number. Only where it is not zero does the march cast
/// shadow rays.
Vec3 scatteringOf(const ShaderGlobals& sg);
/// The extinction that a shader answered (its attenuation), per channel;
/// zero where it is negative.
Vec3 extinctionOf(const ShaderGlobals& sg);
/// The emission that a shader answered, per channel; zero where it is
/// negative or not a number.
Vec3 emissionOf(const ShaderGlobals& sg);

/// The largest of @a v's three channels.
inline double largestChannel(const Vec3& v)
{
    return std::max({v.x(), v.y(), v.z()});
}

/// exp(-depth) per channel: the transmittance of an optical depth; a grey
/// medium takes one exponential.
Vec3 transmittanceOf(const Vec3& depth);

/// Henyey-Greenstein phase function: the density of light scattered by the
/// angle whose cosine is @a cosTheta, for asymmetry @a g; integrates to one
/// over the sphere.
double henyeyGreenstein(double g, double cosTheta);

/// The medium that rays cross: the plug-in's volume shader, evaluated
/// through the host over a frame's region, and what shadow rays see of it.
class VolumeMedium : public ShadowMedium
{
public:
    /// The universe must stay updated (every node Ready) while rays cross it.
    VolumeMedium(const host::Universe& universe, const Node* shader, VolumeRegion region, MarchSettings settings);

    /// Optical depth from @a p along a shadow ray toward a light, up to
    /// @a distance, in steps of @a step, the first @a jitter of a step long,
    /// through the region's runs; it stops once past the cutoff.
    Vec3 shadowDepth(const Vec3& p, const Vec3& toLight, double distance, double step, double jitter,
                     uint64_t& evaluations) const override;
    /// Extinction at @a p as a shadow ray sees it (one shader evaluation).
    Vec3 shadowExtinction(const Vec3& p) const override;
    const BBox& shadowBox() const override { return mRegion.bounds; }

    /// The shader's answer at @a p as a camera ray sees it.
    ShaderGlobals shade(const Vec3& p) const;

    const VolumeRegion& region() const { return mRegion; }
    const MarchSettings& settings() const { return mSettings; }

private:
    const host::Universe& mUniverse;
    const Node* mShader;
    VolumeRegion mRegion;
    MarchSettings mSettings;
    double mOpenDepth; ///< a shadow ray with less optical depth in a channel is above the cutoff
};

/// Camera steps whose shadow rays toward a light without a cache one
/// shadow ray stands for (see VolumeIntegrator): as many as fit in a shadow
/// step, so that the shadows are sampled as finely along the camera ray as
/// along the shadow rays.
inline int shadowGroup(const MarchSettings& march)
{
    const double steps = std::floor(march.shadowStep / march.step + 0.5);
    if (!(steps > 1.0)) return 1; // NaN too, where a step is not finite
    return int(std::min(steps, 64.0));
}

/// What traces a frame's camera rays.
class RayTracer
{
public:
    virtual ~RayTracer() = default;
    /// Radiance and transmittance along a camera ray; when @a passes is
    /// given, its sources are added to it too (the radiance is the same
    /// either way). Thread-safe.
    virtual RaySample trace(const Ray& ray, PixelRandom& random, RayPasses* passes = nullptr) const = 0;
};

/// Camera rays traced through a medium lit by the scene's lights: the
/// shadows of each camera step from the lights' caches where they have
/// one, otherwise from a shadow ray. Unchanged once made.
class VolumeIntegrator : public RayTracer
{
public:
    /// @a caches, when given, are those of @a lights (see ShadowCaches) and
    /// must outlive the integrator.
    VolumeIntegrator(VolumeMedium medium, std::vector<Light> lights,
                     const ShadowCaches* caches = nullptr);

    RaySample trace(const Ray& ray, PixelRandom& random, RayPasses* passes = nullptr) const override;

    /// Transmittance from @a p toward a light that sends it @a light,
    /// shaded as a shadow ray.
    Vec3 shadowTransmittance(const Vec3& p, const LightArrival& light, PixelRandom& random,
                             uint64_t& evaluations) const;

    const MarchSettings& settings() const { return mMedium.settings(); }
    const std::vector<Light>& lights() const { return mLights; }

private:
    using CacheReaders = std::vector<std::optional<ShadowCache::Reader>>;

    /// The shadow ray of one light without a cache, put off over a group of
    /// camera steps: one step of the group is drawn, in proportion to what
    /// the light would add there unshadowed (weighted reservoir sampling),
    /// and its shadow ray stands for the group's, weighted by the group's
    /// sum over the step's. Unbiased: its mean is the sum of the steps'
    /// shadowed light.
    struct PendingShadow
    {
        double total = 0; ///< the group's sum of the steps' weights
        double weight = 0; ///< the drawn step's
        Vec3 p;
        LightArrival arrival;
        Vec3 unshadowed; ///< what the drawn step adds to the ray, before its shadow
    };

    /// What a camera ray keeps from step to step besides its sample.
    struct RayState
    {
        CacheReaders caches;
        std::vector<PendingShadow> pending; ///< per light, once a light without a cache is offered a step
        /// The group of the steps pending: the ray's span from its start,
        /// cut in lengths of mShadowGroup steps, so that the groups are the
        /// same whatever stretches of the ray are skipped as empty.
        double start = 0;
        double group = 0; ///< a whole number; as a double, whatever the ray's length
    };

    /// Shades the step [a, b] of a camera ray into @a sample (and its
    /// sources into @a passes, when given); returns false once the ray is
    /// opaque.
    bool shadeStep(const Ray& ray, double a, double b, PixelRandom& random, RayState& state,
                   RaySample& sample, RayPasses* passes) const;
    /// The light that the lights with a cache and the scattered light's
    /// lattice scatter toward the camera at the step at @a p, per unit
    /// length (the passes take it times @a reach, what the step adds of a
    /// source); the lights without a cache are offered the step (see
    /// PendingShadow).
    Vec3 scatteredLight(const Ray& ray, const Vec3& p, const ShaderGlobals& sg, const Vec3& scattering,
                        const Vec3& reach, PixelRandom& random, RayState& state, RayPasses* passes) const;
    /// Offers the step at @a p to @a pending's draw, @a unshadowed being
    /// what the step adds to the ray before its shadow.
    static void offerStep(PendingShadow& pending, const Vec3& p, const LightArrival& arrival,
                          const Vec3& unshadowed, PixelRandom& random);
    /// Traces the pending shadow rays of @a state, adds their light, and
    /// empties them.
    void castPending(RayState& state, PixelRandom& random, RaySample& sample, RayPasses* passes) const;

    VolumeMedium mMedium;
    std::vector<Light> mLights;
    const ShadowCaches* mCaches;
    const ScatteredLight* mScattered; ///< of fast scattering; null otherwise
    int mShadowGroup; ///< see shadowGroup
};

} // namespace vdbshade::app
