#include "volume_integrator.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>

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

/// exp(-depth) per channel; a grey medium takes one exponential.
Vec3 transmittance(const Vec3& depth)
{
    const double x = std::exp(-depth.x());
    const double y = depth.y() == depth.x() ? x : std::exp(-depth.y());
    const double z = depth.z() == depth.y() ? y : std::exp(-depth.z());
    return Vec3(x, y, z);
}

} // namespace

Vec3 scatteringOf(const ShaderGlobals& sg)
{
    return (sg.closures & CLOSURE_SCATTERING) ? nonNegative(sg.volumeScattering) : Vec3(0.0);
}

bool VolumeExtent::clip(const Ray& ray, Interval& span) const
{
    if (mEmpty) return false;
    span = Interval{0.0, std::numeric_limits<double>::infinity()};
    return clipToBox(mBox.min(), mBox.max(), ray.origin, ray.dir, span);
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

VolumeIntegrator::VolumeIntegrator(const host::Universe& universe, const Node* shader, VolumeExtent extent,
                                   std::vector<DirectionalLight> lights, MarchSettings settings)
    : mUniverse(universe), mShader(shader), mExtent(extent), mLights(std::move(lights)), mSettings(settings),
      // exp(-d) errs by an ulp or so: below this depth it is surely above
      // the cutoff (and with no cutoff, every depth is).
      mOpenDepth(settings.cutoff > 0.0 ? -std::log(settings.cutoff) * (1.0 - 1e-9) : HUGE_VAL)
{
}

RaySample VolumeIntegrator::trace(const Ray& ray, PixelRandom& random) const
{
    RaySample sample;
    const double jitter = random.uniform();
    Interval span{0.0, 0.0};
    if (!mExtent.clip(ray, span)) return sample;
    StepLattice steps(span, mSettings.step, jitter);
    CacheReaders caches(mCaches.size());
    for (std::size_t i = 0; i < mCaches.size(); ++i)
        if (mCaches[i]) caches[i].emplace(*mCaches[i]);
    mExtent.forEachRun(ray, span, [&](const Interval& run) {
        return steps.visitIn(run, [&](double a, double b) { return shadeStep(ray, a, b, random, caches, sample); });
    });
    return sample;
}

bool VolumeIntegrator::shadeStep(const Ray& ray, double a, double b, PixelRandom& random, CacheReaders& caches,
                                 RaySample& sample) const
{
    const double dt = b - a;
    const Vec3 p = ray.at(0.5 * (a + b));
    ShaderGlobals sg = host::makeShaderGlobals(toVector(p), RAY_CAMERA);
    mUniverse.evaluate(mShader, sg);
    ++sample.evaluations;

    const Vec3 sigma = extinction(sg);
    Vec3 source = (sg.closures & CLOSURE_EMISSION) ? nonNegative(sg.volumeEmission) : Vec3(0.0);
    const Vec3 scattering = scatteringOf(sg);
    if (scattering != Vec3(0.0)) {
        for (std::size_t i = 0; i < mLights.size(); ++i) {
            const DirectionalLight& light = mLights[i];
            const Vec3 irradiance = light.color * light.intensity;
            if (irradiance == Vec3(0.0)) continue;
            // Light travelling along light.direction, scattered toward the
            // camera, against the ray.
            const double phase = henyeyGreenstein(sg.volumePhase, light.direction.dot(-ray.dir));
            const Vec3 shadow = i < caches.size() && caches[i] ? caches[i]->at(p)
                                                                : shadowTransmittance(p, light, random, sample.evaluations);
            source += scattering * irradiance * shadow * phase;
        }
    }

    // Source and extinction held constant over the step: the step adds
    // source * (1 - exp(-sigma dt)) / sigma, and keeps exp(-sigma dt). A
    // channel with the extinction of the one before reuses its exponentials.
    double kept = 1.0, weight = dt;
    for (int c = 0; c < 3; ++c) {
        if (c == 0 || sigma[c] != sigma[c - 1]) {
            const double tau = sigma[c] * dt;
            kept = std::exp(-tau);
            weight = tau > 0.0 ? -std::expm1(-tau) / sigma[c] : dt;
        }
        sample.radiance[c] += sample.transmittance[c] * source[c] * weight;
        sample.transmittance[c] *= kept;
    }
    return !below(sample.transmittance, mSettings.cutoff);
}

Vec3 VolumeIntegrator::shadowTransmittance(const Vec3& p, const DirectionalLight& light, PixelRandom& random,
                                           uint64_t& evaluations) const
{
    return transmittance(shadowDepth(p, light, mSettings.shadowStep, random.uniform(), evaluations));
}

Vec3 VolumeIntegrator::shadowExtinction(const Vec3& p) const
{
    ShaderGlobals sg = host::makeShaderGlobals(toVector(p), RAY_SHADOW);
    mUniverse.evaluate(mShader, sg);
    return extinction(sg);
}

std::size_t VolumeIntegrator::shiningLights() const
{
    return std::size_t(std::count_if(mLights.begin(), mLights.end(), [](const DirectionalLight& l) {
        return shines(l);
    }));
}

uint64_t VolumeIntegrator::cacheShadows(const ShadowLattice& grey, const std::function<ShadowLattice()>& planColour)
{
    uint64_t evaluations = 0;
    std::optional<ShadowLattice> colourLattice;
    const std::function<const ShadowLattice&()> colour = [&]() -> const ShadowLattice& {
        if (!colourLattice) colourLattice = planColour();
        return *colourLattice;
    };
    mCaches.clear();
    mCaches.resize(mLights.size());
    for (std::size_t i = 0; i < mLights.size(); ++i)
        if (shines(mLights[i]))
            mCaches[i] = ShadowCache::fill(grey, colour, *this, mLights[i], mSettings, evaluations);
    return evaluations;
}

std::string VolumeIntegrator::describeCaches() const
{
    std::size_t cached = 0, coloured = 0;
    uint64_t points = 0;
    double cell = 0, bytes = 0;
    std::string exact;
    for (std::size_t i = 0; i < mCaches.size(); ++i) {
        if (!shines(mLights[i])) continue;
        const ShadowCache* cache = mCaches[i].get();
        if (!cache) {
            exact = "light " + std::to_string(i + 1) + "'s shadows exact: its colour lattice would be too large";
            continue;
        }
        ++cached;
        coloured += !cache->grey();
        const ShadowLattice& lattice = cache->lattice();
        points = std::max(points, lattice.points());
        cell = std::max(cell, lattice.cell());
        bytes += double(lattice.bytes()) / double(std::max<std::size_t>(1, shiningLights()));
    }
    if (!cached) return "exact shadows: " + exact;
    char text[200];
    const double p = double(points);
    const double scale = p >= 1e6 ? 1e-6 : p >= 1e3 ? 1e-3 : 1.0;
    std::snprintf(text, sizeof text, "shadow cache: %.3g%s points per light, every %.3g units, %.3g MB%s", p * scale,
                  p >= 1e6 ? " M" : p >= 1e3 ? " k" : "", cell, bytes / (1024.0 * 1024.0),
                  coloured ? " (coloured shadows)" : "");
    return exact.empty() ? std::string(text) : std::string(text) + "; " + exact;
}

Vec3 VolumeIntegrator::shadowDepth(const Vec3& p, const DirectionalLight& light, double step, double jitter,
                                   uint64_t& evaluations) const
{
    const Ray toLight{p, -light.direction};
    Vec3 depth(0.0); // optical depth so far
    Interval span{0.0, 0.0};
    if (!mExtent.clip(toLight, span)) return depth;
    StepLattice steps(span, step, jitter);
    mExtent.forEachRun(toLight, span, [&](const Interval& run) {
        return steps.visitIn(run, [&](double a, double b) {
            ++evaluations;
            depth += shadowExtinction(toLight.at(0.5 * (a + b))) * (b - a);
            // Well short of the cutoff in some channel, the ray goes on
            // without taking exponentials.
            if (std::min({depth.x(), depth.y(), depth.z()}) < mOpenDepth) return true;
            return !below(transmittance(depth), mSettings.cutoff);
        });
    });
    return depth;
}

} // namespace vdbshade::app
