#include "lights.h"

#include "environment_map.h"

#include <algorithm>

namespace vdbshade::app {

namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr double kDegrees = kPi / 180.0;

/// Turns @a dir between the world and the frame of environment light
/// @a light's map (its zenith along +y): the map's y axis is the light's up,
/// its x axis up x +z (or +x, when up lies along z), its z axis x x y.
Vec3 mapFrame(const Light& light, const Vec3& dir, bool toMap)
{
    const Vec3 y = light.up;
    Vec3 x = y.cross(Vec3(0, 0, 1));
    x = x.length() > 1e-9 ? x.unit() : Vec3(1, 0, 0);
    const Vec3 z = x.cross(y);
    return toMap ? Vec3(dir.dot(x), dir.dot(y), dir.dot(z)) : x * dir.x() + y * dir.y() + z * dir.z();
}

} // namespace

Vec3 uniformSphere(double u, double v)
{
    const double z = 1.0 - 2.0 * u;
    const double r = std::sqrt(std::max(0.0, 1.0 - z * z));
    const double phi = 2.0 * kPi * v;
    return Vec3(r * std::cos(phi), r * std::sin(phi), z);
}

Vec3 environmentRadiance(const Light& light, const Vec3& toLight)
{
    if (light.map) return light.color * light.intensity * light.map->radiance(mapFrame(light, toLight, true));
    const double rise = std::max(0.0, toLight.dot(light.up));
    return light.color * light.intensity * (light.horizon + (light.zenith - light.horizon) * rise);
}

double spotFalloff(const Light& light, double cosAngle)
{
    const double half = 0.5 * light.coneAngle * kDegrees;
    const double outer = std::cos(half);
    const double inner = std::cos(std::max(half - light.coneEdge * kDegrees, 0.0));
    if (cosAngle >= inner) return 1.0;
    if (cosAngle <= outer) return 0.0;
    const double x = (cosAngle - outer) / (inner - outer);
    return x * x * (3.0 - 2.0 * x);
}

LightArrival lightAt(const Light& light, const Vec3& p, double u, double v)
{
    LightArrival a;
    const Vec3 power = light.color * light.intensity;
    if (light.kind == Light::Kind::Environment && light.map) {
        const EnvironmentMap::Draw draw = light.map->sample(u, v);
        a.toLight = mapFrame(light, draw.dir, false);
        if (draw.pdf > 0.0) a.irradiance = power * draw.radiance / draw.pdf;
        return a;
    }
    if (light.kind == Light::Kind::Environment) {
        a.toLight = uniformSphere(u, v);
        a.irradiance = environmentRadiance(light, a.toLight) * (4.0 * kPi);
        return a;
    }
    if (light.kind == Light::Kind::Directional) {
        a.toLight = -light.direction;
        a.irradiance = power;
        return a;
    }
    const Vec3 offset = light.position - p;
    const double d2 = offset.lengthSqr();
    if (!(d2 > 0.0)) return a; // at the light: no direction to it
    a.distance = std::sqrt(d2);
    a.toLight = offset / a.distance;
    double share = 1.0 / d2;
    if (light.kind == Light::Kind::Spot) share *= spotFalloff(light, light.direction.dot(-a.toLight));
    a.irradiance = power * share;
    return a;
}

} // namespace vdbshade::app
