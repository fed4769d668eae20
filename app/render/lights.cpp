#include "lights.h"

#include <algorithm>

namespace vdbshade::app {

namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr double kDegrees = kPi / 180.0;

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
