#include "volume_integrator.h"

#include <algorithm>
#include <cmath>

namespace vdbshade::app {

namespace {

constexpr double kPi = 3.14159265358979323846;

Vector toVector(const Vec3& p)
{
    return Vector{float(p.x()), float(p.y()), float(p.z())};
}

Vec3 toVec3(const RGB& c)
{
    return Vec3(c.r, c.g, c.b);
}

/// Extinction can't be negative: a shader that hands over a negative
/// attenuation (its products are not clamped) makes the medium clear.
Vec3 extinction(const ShaderGlobals& sg)
{
    if (!(sg.closures & CLOSURE_ATTENUATION)) return Vec3(0.0);
    const Vec3 a = toVec3(sg.volumeAttenuation);
    return Vec3(std::max(a.x(), 0.0), std::max(a.y(), 0.0), std::max(a.z(), 0.0));
}

/// Emission and scattering can't be negative either: a negative density (a
/// level set's inside) or colour gives no light rather than taking light away.
Vec3 nonNegative(const RGB& c)
{
    auto positive = [](float v) { return v > 0.0f ? double(v) : 0.0; }; // NaN too
    return Vec3(positive(c.r), positive(c.g), positive(c.b));
}

bool below(const Vec3& t, double cutoff)
{
    return t.x() < cutoff && t.y() < cutoff && t.z() < cutoff;
}

} // namespace

Vec3 extinctionOf(const ShaderGlobals& sg)
{
    return extinction(sg);
}

Vec3 emissionOf(const ShaderGlobals& sg)
{
    return (sg.closures & CLOSURE_EMISSION) ? nonNegative(sg.volumeEmission) : Vec3(0.0);
}

Vec3 transmittanceOf(const Vec3& depth)
{
    const double x = std::exp(-depth.x());
    const double y = depth.y() == depth.x() ? x : std::exp(-depth.y());
    const double z = depth.z() == depth.y() ? y : std::exp(-depth.z());
    return Vec3(x, y, z);
}

Vec3 scatteringOf(const ShaderGlobals& sg)
{
    return (sg.closures & CLOSURE_SCATTERING) ? nonNegative(sg.volumeScattering) : Vec3(0.0);
}

PixelRandom::PixelRandom(uint64_t seed, int frame, int x, int y, int sample) : mState(seed)
{
    // Each key is mixed in through a full round of the generator.
    for (uint64_t key : {uint64_t(uint32_t(frame)), uint64_t(uint32_t(x)), uint64_t(uint32_t(y)),
                         uint64_t(uint32_t(sample))}) {
        mState ^= key;
        mState = next();
    }
}

uint64_t PixelRandom::next()
{
    uint64_t z = (mState += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

double PixelRandom::uniform()
{
    return (double(next() >> 11) + 0.5) * 0x1.0p-53;
}

double henyeyGreenstein(double g, double cosTheta)
{
    g = std::clamp(g, -0.999, 0.999); // |g| = 1 is a delta, not a density
    const double denom = 1.0 + g * g - 2.0 * g * cosTheta;
    return (1.0 - g * g) / (4.0 * kPi * denom * std::sqrt(denom));
}

VolumeMedium::VolumeMedium(const host::Universe& universe, const Node* shader, VolumeRegion region,
                           MarchSettings settings)
    : mUniverse(universe), mShader(shader), mRegion(std::move(region)), mSettings(settings),
      // exp(-d) errs by an ulp or so: below this depth it is surely above
      // the cutoff (and with no cutoff, every depth is).
      mOpenDepth(settings.cutoff > 0.0 ? -std::log(settings.cutoff) * (1.0 - 1e-9) : HUGE_VAL)
{
}

ShaderGlobals VolumeMedium::shade(const Vec3& p) const
{
    ShaderGlobals sg = host::makeShaderGlobals(toVector(p), RAY_CAMERA);
    mUniverse.evaluate(mShader, sg);
    return sg;
}

Vec3 VolumeMedium::shadowExtinction(const Vec3& p) const
{
    ShaderGlobals sg = host::makeShaderGlobals(toVector(p), RAY_SHADOW);
    mUniverse.evaluate(mShader, sg);
    return extinction(sg);
}

Vec3 VolumeMedium::shadowDepth(const Vec3& p, const Vec3& direction, double distance, double step, double jitter,
                               uint64_t& evaluations) const
{
    const Ray toLight{p, direction};
    Vec3 depth(0.0); // optical depth so far
    Interval span{0.0, 0.0};
    if (!mRegion.clip(toLight, span)) return depth;
    span.t1 = std::min(span.t1, distance);
    if (!(span.t0 < span.t1)) return depth;
    StepLattice steps(span, step, jitter);
    mRegion.forEachRun(toLight, span, [&](const Interval& run) {
        return steps.visitIn(run, [&](double a, double b) {
            ++evaluations;
            depth += shadowExtinction(toLight.at(0.5 * (a + b))) * (b - a);
            // Well short of the cutoff in some channel, the ray goes on
            // without taking exponentials.
            if (std::min({depth.x(), depth.y(), depth.z()}) < mOpenDepth) return true;
            return !below(transmittanceOf(depth), mSettings.cutoff);
        });
    });
    return depth;
}

VolumeIntegrator::VolumeIntegrator(VolumeMedium medium, std::vector<Light> lights,
                                   const ShadowCaches* caches)
    : mMedium(std::move(medium)), mLights(std::move(lights)), mCaches(caches),
      mScattered(caches ? caches->scattered() : nullptr),
      mShadowGroup(shadowGroup(settings()))
{
}

RaySample VolumeIntegrator::trace(const Ray& ray, PixelRandom& random, RayPasses* passes) const
{
    RaySample sample;
    const double jitter = random.uniform();
    Interval span{0.0, 0.0};
    const VolumeRegion& region = mMedium.region();
    if (!region.clip(ray, span)) return sample;
    StepLattice steps(span, settings().step, jitter);
    RayState state;
    state.caches.resize(mCaches && mCaches->any() ? mLights.size() : 0);
    for (std::size_t i = 0; i < state.caches.size(); ++i)
        if (const ShadowCache* cache = mCaches->of(i)) state.caches[i].emplace(*cache);
    state.start = span.t0;
    region.forEachRun(ray, span, [&](const Interval& run) {
        return steps.visitIn(
            run, [&](double a, double b) { return shadeStep(ray, a, b, random, state, sample, passes); });
    });
    castPending(state, random, sample, passes);
    return sample;
}

void VolumeIntegrator::offerStep(PendingShadow& pending, const Vec3& p, const LightArrival& arrival,
                                 const Vec3& unshadowed, PixelRandom& random)
{
    const double weight = largestChannel(unshadowed);
    if (!(weight > 0.0)) return;
    pending.total += weight;
    // The first step offered is taken without a draw, so that a group of one
    // step uses no random numbers.
    if (pending.weight > 0.0 && random.uniform() * pending.total >= weight) return;
    pending.weight = weight;
    pending.p = p;
    pending.arrival = arrival;
    pending.unshadowed = unshadowed;
}

void VolumeIntegrator::castPending(RayState& state, PixelRandom& random, RaySample& sample, RayPasses* passes) const
{
    for (std::size_t i = 0; i < state.pending.size(); ++i) {
        PendingShadow& pending = state.pending[i];
        if (!(pending.weight > 0.0)) continue;
        const Vec3 light = pending.unshadowed * (pending.total / pending.weight) *
                           shadowTransmittance(pending.p, pending.arrival, random, sample.evaluations);
        sample.radiance += light;
        if (passes) passes->lights[i] += light;
        pending = PendingShadow{};
    }
}

bool VolumeIntegrator::shadeStep(const Ray& ray, double a, double b, PixelRandom& random, RayState& state,
                                 RaySample& sample, RayPasses* passes) const
{
    const double dt = b - a;
    const double group = std::floor((0.5 * (a + b) - state.start) / (settings().step * mShadowGroup));
    if (!(group == state.group)) {
        castPending(state, random, sample, passes);
        state.group = group;
    }
    const Vec3 p = ray.at(0.5 * (a + b));
    const ShaderGlobals sg = mMedium.shade(p);
    ++sample.evaluations;

    // Source and extinction held constant over the step: the step adds
    // source * (1 - exp(-sigma dt)) / sigma, and keeps exp(-sigma dt). A
    // channel with the extinction of the one before reuses its exponentials.
    const Vec3 sigma = extinction(sg);
    Vec3 kept(1.0), weight(dt);
    for (int c = 0; c < 3; ++c) {
        if (c > 0 && sigma[c] == sigma[c - 1]) {
            kept[c] = kept[c - 1];
            weight[c] = weight[c - 1];
            continue;
        }
        const double tau = sigma[c] * dt;
        kept[c] = std::exp(-tau);
        weight[c] = tau > 0.0 ? -std::expm1(-tau) / sigma[c] : dt;
    }
    // What a source adds to the ray over the step, per channel.
    const Vec3 reach = sample.transmittance * weight;

    Vec3 source = emissionOf(sg);
    if (passes) passes->emission += reach * source;
    const Vec3 scattering = scatteringOf(sg);
    if (scattering != Vec3(0.0)) source += scatteredLight(ray, p, sg, scattering, reach, random, state, passes);

    for (int c = 0; c < 3; ++c) {
        sample.radiance[c] += sample.transmittance[c] * source[c] * weight[c];
        sample.transmittance[c] *= kept[c];
    }
    return !below(sample.transmittance, settings().cutoff);
}

Vec3 VolumeIntegrator::scatteredLight(const Ray& ray, const Vec3& p, const ShaderGlobals& sg, const Vec3& scattering,
                                      const Vec3& reach, PixelRandom& random, RayState& state,
                                      RayPasses* passes) const
{
    Vec3 source(0.0);
    for (std::size_t i = 0; i < mLights.size(); ++i) {
        const Light& light = mLights[i];
        // The scattered light's lattice brings an environment's light.
        if (!shines(light) || (mScattered && light.kind == Light::Kind::Environment)) continue;
        // Only an environment draws a direction, so that the numbers drawn
        // for the other lights' shadows stay as they were.
        const LightArrival arrival = light.kind == Light::Kind::Environment
                                         ? lightAt(light, p, random.uniform(), random.uniform())
                                         : lightAt(light, p);
        if (arrival.irradiance == Vec3(0.0)) continue;
        // Light travelling away from the light, scattered toward the camera,
        // against the ray.
        const double phase = henyeyGreenstein(sg.volumePhase, arrival.toLight.dot(ray.dir));
        if (i < state.caches.size() && state.caches[i]) {
            const Vec3 scattered = scattering * arrival.irradiance * state.caches[i]->at(p) * phase;
            source += scattered;
            if (passes) passes->lights[i] += reach * scattered;
        } else {
            // Rays whose lights all have a cache allocate none.
            if (state.pending.empty()) state.pending.resize(mLights.size());
            offerStep(state.pending[i], p, arrival, reach * scattering * arrival.irradiance * phase, random);
        }
    }
    if (mScattered) {
        const Vec3 scattered = scattering * mScattered->at(p, -ray.dir);
        source += scattered;
        if (passes && passes->indirect) *passes->indirect += reach * scattered;
    }
    return source;
}

Vec3 VolumeIntegrator::shadowTransmittance(const Vec3& p, const LightArrival& light, PixelRandom& random,
                                           uint64_t& evaluations) const
{
    return transmittanceOf(mMedium.shadowDepth(p, light.toLight, light.distance, settings().shadowStep,
                                             random.uniform(), evaluations));
}

} // namespace vdbshade::app
