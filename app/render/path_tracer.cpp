/*
 * Follows one camera ray at a time through the volume as a random path. The distance tracker
 * reports tentative collisions, and a callback shades each one, adds its emission and picks
 * scattering, a null collision or absorption. A running throughput carries the weight of those
 * choices from collision to collision and from bounce to bounce. After each real scattering the
 * lights are gathered at that point, and only then is a new direction drawn. The tracer itself
 * isn't changed by a trace: results go into the caller's sample and passes.
 */
#include "path_tracer.h"

#include "lights.h"

#include <algorithm>
#include <cmath>

namespace vdbshade::app {

namespace {

constexpr double kPi = 3.14159265358979323846;

// Absolute values, because throughput and null extinction may be negative: (1, -1, 0) must weigh
// 2/3, where a signed mean would cancel to 0.
double meanAbs(const Vec3& v)
{
    return (std::abs(v.x()) + std::abs(v.y()) + std::abs(v.z())) / 3.0;
}

} // namespace

Vec3 sampleHenyeyGreenstein(double g, const Vec3& dir, double u, double v)
{
    // The clamp also keeps the division below defined: with g = 1 and u = 0 it would be 0 / 0.
    g = std::clamp(g, -0.999, 0.999); // as henyeyGreenstein takes it
    double cosTheta;
    if (std::abs(g) < 1e-3) {
        cosTheta = 1.0 - 2.0 * u;
    } else {
        // Inverts the phase's cumulative distribution. For g = 0.5, u = 0 gives s = 1.5 and cosine
        // -1, u = 0.5 gives s = 0.75 and cosine 0.6875, and u = 1 would give cosine 1.
        const double s = (1.0 - g * g) / (1.0 - g + 2.0 * g * u);
        cosTheta = std::clamp((1.0 + g * g - s * s) / (2.0 * g), -1.0, 1.0);
    }
    const double sinTheta = std::sqrt(std::max(0.0, 1.0 - cosTheta * cosTheta));
    const double phi = 2.0 * kPi * v;
    // The helper axis must not be nearly parallel to dir, or the cross product would be too short
    // to normalise.
    const Vec3 a = std::abs(dir.x()) > 0.9 ? Vec3(0, 1, 0) : Vec3(1, 0, 0);
    const Vec3 across = a.cross(dir).unit();
    const Vec3 other = dir.cross(across);
    return across * (sinTheta * std::cos(phi)) + other * (sinTheta * std::sin(phi)) + dir * cosTheta;
}

// The medium is held by reference and must outlive the tracer.
PathTracer::PathTracer(const VolumeMedium& medium, std::vector<Light> lights, Majorants majorants, int bounces)
    : mMedium(medium), mLights(std::move(lights)), mMajorants(majorants), mBounces(bounces)
{
}

RaySample PathTracer::trace(const Ray& ray, PixelRandom& random, RayPasses* passes) const
{
    RaySample sample;
    followPath(ray, random, sample, passes);
    return sample;
}

Vec3 PathTracer::shadowTransmittance(const Vec3& p, const Vec3& dir, double distance, PixelRandom& random,
                                     uint64_t& evaluations) const
{
    return trackTransmittance(mMedium, mMajorants, p, dir, distance, random, evaluations);
}

void PathTracer::gatherLights(const Vec3& p, const Vec3& dir, double g, const Vec3& weight, PixelRandom& random,
                              RaySample& sample, RayPasses* passes) const
{
    for (std::size_t i = 0; i < mLights.size(); ++i) {
        const Light& light = mLights[i];
        // Skipped lights still use up their index, so that lights[i] in the passes stays with
        // light i.
        if (!shines(light)) continue;
        LightArrival arrival;
        double phase = 1.0;
        if (light.kind == Light::Kind::Environment && light.map) {
            // Drawn by the map's density, toward where its light is.
            arrival = lightAt(light, p, random.uniform(), random.uniform());
            phase = henyeyGreenstein(g, arrival.toLight.dot(dir));
        } else if (light.kind == Light::Kind::Environment) {
            // Drawn by the phase, which then cancels: the radiance from
            // there is the estimate.
            arrival.toLight = sampleHenyeyGreenstein(g, dir, random.uniform(), random.uniform());
            arrival.irradiance = environmentRadiance(light, arrival.toLight);
        } else {
            arrival = lightAt(light, p);
            // Light travelling away from the light, scattered back along -dir.
            phase = henyeyGreenstein(g, arrival.toLight.dot(dir));
        }
        if (arrival.irradiance == Vec3(0.0)) continue;
        const Vec3 shadow = shadowTransmittance(p, arrival.toLight, arrival.distance, random, sample.evaluations);
        const Vec3 gathered = weight * arrival.irradiance * shadow * phase;
        sample.radiance += gathered;
        if (passes) passes->lights[i] += gathered;
    }
}

void PathTracer::followPath(Ray ray, PixelRandom& random, RaySample& sample, RayPasses* passes) const
{
    const VolumeRegion& region = mMedium.region();
    Vec3 weight(1.0); // the path's throughput
    for (int bounce = 0; bounce < mBounces; ++bounce) {
        Interval span{0.0, 0.0};
        if (!region.clip(ray, span)) return;
        bool scattered = false;
        double phase = 0.0;
        Vec3 at(0.0);
        trackCollisions(mMajorants, region, ray, span, /*shadowRays=*/false, random, [&](double t, double rate) {
            const Vec3 p = ray.at(t);
            const ShaderGlobals sg = mMedium.shade(p);
            ++sample.evaluations;
            const Vec3 emitted = weight * emissionOf(sg) / rate;
            sample.radiance += emitted;
            if (passes) passes->emission += emitted;
            const Vec3 sigma = extinctionOf(sg), scattering = scatteringOf(sg);
            // Negative in the channels where the extinction exceeds the rate.
            const Vec3 nullSigma = Vec3(rate) - sigma;
            const Vec3 absorption(std::max(sigma.x() - scattering.x(), 0.0), std::max(sigma.y() - scattering.y(), 0.0),
                                  std::max(sigma.z() - scattering.z(), 0.0));
            const double ws = meanAbs(weight * scattering), wn = meanAbs(weight * nullSigma);
            const double total = ws + wn + meanAbs(weight * absorption);
            if (!(total > 0.0)) {
                weight = Vec3(0.0);
                return false;
            }
            const double x = random.uniform() * total;
            if (x < ws) {
                // Dividing by the event's probability ws / total keeps the mean right. With weight
                // 1, rate 1 and extinction and scattering both 1.5, ws = 1.5, wn = 0.5 and total =
                // 2: scattering has chance 0.75 and weight 2, a mean of 1.5; a null collision has
                // chance 0.25 and weight -2, a mean of -0.5.
                weight *= scattering * (total / (rate * ws));
                scattered = true;
                phase = sg.volumePhase;
                at = p;
                return false;
            }
            // With wn = 0 this can't hold once x < ws has failed, so the division by wn never
            // meets zero.
            if (x < ws + wn) {
                weight *= nullSigma * (total / (rate * wn));
                return true;
            }
            weight = Vec3(0.0); // absorbed
            return false;
        });
        // The camera ray's transmittance: its throughput where it leaves the
        // volume unscattered, nothing where it scatters or is absorbed.
        if (bounce == 0) sample.transmittance = scattered ? Vec3(0.0) : weight;
        if (!scattered) return; // left the volume, or absorbed
        gatherLights(at, ray.dir, phase, weight, random, sample, passes);
        // The last vertex gathers light but needs no new direction. The throughput stays as it is,
        // since the direction's density equals the phase function.
        if (bounce + 1 < mBounces)
            ray = Ray{at, sampleHenyeyGreenstein(phase, ray.dir, random.uniform(), random.uniform())};
    }
}

} // namespace vdbshade::app
