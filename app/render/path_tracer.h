// Exact multiple scattering: camera rays followed through the volume as
// paths of light, every vertex shaded by the plug-in's volume shader.
//
// Distances are drawn against majorants, one per block of the empty-space
// map (see majorants.h: an extinction above, or, where the shader outdoes
// it, near any that the block shows), the ray's blocks walked as the map's
// runs are: where the map says the density is zero, the shader gives
// nothing and no collision is drawn, nor in a block whose majorant is zero.
// Without a map, one majorant holds over the box. At each tentative
// collision the path gathers the emission, then scatters, passes on through
// a null collision, or ends, with probabilities in proportion to the
// scattering, the null extinction (majorant minus extinction) and the
// absorption, each weighed by the path's throughput; the throughput takes
// the ratio of the event's coefficient to its probability, so that the
// estimate is unbiased even where the extinction exceeds the majorant (the
// null coefficient is then negative). At every scattering vertex the light
// of each light comes in by next-event estimation, through a shadow ray
// whose transmittance is ratio-tracked against the shadow majorants (an
// environment's direction drawn by the phase function, or by its map's
// density when it has a map); then a
// new direction is drawn from the shader's Henyey-Greenstein phase, until
// the path has scattered as often as the bounces allow. Paths that leave
// the volume bring nothing back: the lights, environments included, are
// all counted at the vertices. A camera ray that leaves the volume without
// scattering gives its throughput as its transmittance (its mean is the
// transmittance), zero otherwise, so that the background behind the
// volume is drawn with the paths themselves.
//
// Indirect rays are shaded as camera rays (RAY_CAMERA: the beauty
// attenuation, the scattering, its phase and the emission); rays toward a
// light as shadow rays (RAY_SHADOW: the light attenuation).
//
// Every random number of a camera ray comes from its pixel's own generator
// (PixelRandom), so the image does not depend on the thread count.
#pragma once

#include "majorants.h"
#include "volume_integrator.h"

#include <cstdint>
#include <vector>

namespace vdbshade::app {

/// Draws the direction of light scattered by a Henyey-Greenstein phase of
/// asymmetry @a g, for light travelling along @a dir (unit), from @a u and
/// @a v uniform in [0, 1). Its density is henyeyGreenstein(g, cosine of the
/// angle between @a dir and the answer).
Vec3 sampleHenyeyGreenstein(double g, const Vec3& dir, double u, double v);

/// Camera rays traced as paths through a medium lit by the scene's lights.
class PathTracer : public RayTracer
{
public:
    PathTracer(const VolumeMedium& medium, std::vector<Light> lights, Majorants majorants, int bounces);

    RaySample trace(const Ray& ray, PixelRandom& random, RayPasses* passes = nullptr) const override;

    /// Transmittance from @a p along @a dir up to @a distance, ratio-tracked
    /// against the shadow majorants, shaded as a shadow ray.
    Vec3 shadowTransmittance(const Vec3& p, const Vec3& dir, double distance, PixelRandom& random,
                             uint64_t& evaluations) const;

private:
    /// Follows a path from @a ray's start; adds what it gathers to @a sample
    /// and @a passes, and sets the sample's transmittance: the throughput
    /// with which the camera ray leaves the volume without scattering (its
    /// mean is the transmittance), else zero.
    void followPath(Ray ray, PixelRandom& random, RaySample& sample, RayPasses* passes) const;
    /// Adds the light of every light at scattering vertex @a p, with phase
    /// @a g, seen along @a dir, times the throughput @a weight.
    void gatherLights(const Vec3& p, const Vec3& dir, double g, const Vec3& weight, PixelRandom& random,
                      RaySample& sample, RayPasses* passes) const;

    const VolumeMedium& mMedium;
    std::vector<Light> mLights;
    Majorants mMajorants;
    int mBounces;
};

} // namespace vdbshade::app
