// The volume integrator of the vdbshade command: rays marched through the
// volume in world-space steps, every sample shaded by the plug-in's volume
// shader through the host, with single scattering of directional lights,
// emission, and Beer-Lambert transmittance.
#pragma once

#include "scene.h"

#include "host.h"

#include <cstdint>

namespace vdbshade::app {

struct Ray
{
    Vec3 origin;
    Vec3 dir; ///< unit length
    Vec3 at(double t) const { return origin + dir * t; }
};

/// A stretch [t0, t1] of a ray, t0 < t1.
struct Interval
{
    double t0;
    double t1;
};

/// Where along a ray the volume can be non-zero. Today one box; the march
/// takes its intervals one by one, so that a finer source of intervals
/// (the grid's own topology, to skip empty space) can take its place.
class VolumeExtent
{
public:
    VolumeExtent() = default;
    explicit VolumeExtent(const BBox& box) : mBox(box), mEmpty(false) {}

    bool empty() const { return mEmpty; }
    const BBox& box() const { return mBox; }

    /// Calls @a visit(Interval) for each stretch of the ray inside the volume
    /// at t >= 0, front to back, until @a visit answers false.
    template <typename Visit>
    void forEachInterval(const Ray& ray, Visit&& visit) const
    {
        Interval span{0.0, 0.0};
        if (clip(ray, span)) visit(span);
    }

private:
    bool clip(const Ray& ray, Interval& span) const;

    BBox mBox;
    bool mEmpty = true;
};

/// Step lengths and early stop of the march.
struct MarchSettings
{
    double step = 0.1;       ///< camera rays, world units
    double shadowStep = 0.4; ///< shadow rays, world units
    double cutoff = 1e-3;    ///< stop once every channel's transmittance is below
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

/// Henyey-Greenstein phase function: the density of light scattered by the
/// angle whose cosine is @a cosTheta, for asymmetry @a g; integrates to one
/// over the sphere.
double henyeyGreenstein(double g, double cosTheta);

class VolumeIntegrator
{
public:
    /// The universe must stay updated (every node Ready) while tracing.
    VolumeIntegrator(const host::Universe& universe, const Node* shader, VolumeExtent extent,
                     std::vector<DirectionalLight> lights, MarchSettings settings);

    /// Radiance and transmittance along a camera ray. Thread-safe.
    RaySample trace(const Ray& ray, PixelRandom& random) const;

    /// Transmittance from @a p toward a light, shaded as a shadow ray.
    Vec3 shadowTransmittance(const Vec3& p, const DirectionalLight& light, PixelRandom& random,
                             uint64_t& evaluations) const;

    const MarchSettings& settings() const { return mSettings; }

private:
    /// Marches one interval of a camera ray, the first step shortened to
    /// @a jitter (in (0, 1]) of a step; returns false once the ray is opaque.
    bool marchInterval(const Ray& ray, const Interval& span, double jitter, PixelRandom& random,
                       RaySample& sample) const;

    const host::Universe& mUniverse;
    const Node* mShader;
    VolumeExtent mExtent;
    std::vector<DirectionalLight> mLights;
    MarchSettings mSettings;
};

} // namespace vdbshade::app
