// What the scene's lights give a point in the volume: the direction toward
// each, how far it is, and the light that arrives there.
#pragma once

#include "scene_settings.h"

#include <cmath>

namespace vdbshade::app {

/// The light that a light sends to one point.
struct LightArrival
{
    Vec3 toLight{0, 1, 0};     ///< unit, from the point toward the light
    double distance = HUGE_VAL; ///< to the light; shadow rays end there
    /// Irradiance on a unit area facing the light, before any shadow;
    /// zero where the light gives the point nothing.
    Vec3 irradiance{0.0};
};

/// What @a light sends to @a p: a directional light's irradiance
/// everywhere; a point light's over the squared distance (nothing at the
/// light itself); a spot light's likewise within its cone, faded smoothly
/// over the cone's edge. An environment light sends light from every
/// direction: one direction is drawn from @a u and @a v (each uniform in
/// [0, 1)), uniformly over the sphere, and its radiance over the density of
/// drawing it is answered, so that the mean of phase times irradiance over
/// draws is the light that scatters. An environment of a map draws its
/// direction by the map's own density instead.
LightArrival lightAt(const Light& light, const Vec3& p, double u = 0.5, double v = 0.5);

/// The radiance of environment light @a light arriving from direction
/// @a toLight (unit): of its sky, or of its map.
Vec3 environmentRadiance(const Light& light, const Vec3& toLight);

/// A direction uniform over the unit sphere, from @a u and @a v in [0, 1).
Vec3 uniformSphere(double u, double v);

/// The share of a spot light's intensity sent at the angle whose cosine is
/// @a cosAngle from its axis: 1 inside the cone's edge, 0 outside the cone,
/// a smoothstep between.
double spotFalloff(const Light& light, double cosAngle);

/// Whether @a light shines along one direction, the same at every point, so
/// that a shadow cache can be filled slice by slice across it.
inline bool isDirectional(const Light& light)
{
    return light.kind == Light::Kind::Directional;
}

} // namespace vdbshade::app
