#include "framing.h"

#include <algorithm>
#include <cctype>
#include <cmath>

namespace vdbshade::app {

namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr double kDegrees = kPi / 180.0;
constexpr double kAzimuth = 35.0;   ///< degrees to the right of the front view
constexpr double kElevation = 20.0; ///< degrees above the horizon
/// The studio sky's radiance against what the key light scatters where the
/// phase is even (its irradiance over 4 pi).
constexpr double kSkyShare = 0.18;

} // namespace

bool parseUpAxis(const std::string& text, UpAxis& up)
{
    if (text.size() != 1) return false;
    const char c = char(std::tolower(static_cast<unsigned char>(text[0])));
    if (c == 'y') up = UpAxis::Y;
    else if (c == 'z') up = UpAxis::Z;
    else return false;
    return true;
}

Camera frameBox(const BBox& box, UpAxis up, double fov, int width, int height, double margin)
{
    const double ca = std::cos(kAzimuth * kDegrees), sa = std::sin(kAzimuth * kDegrees);
    const double ce = std::cos(kElevation * kDegrees), se = std::sin(kElevation * kDegrees);
    // From the centre toward the camera. A Y-up front view looks down -z;
    // a Z-up one looks along +y.
    const Vec3 back = up == UpAxis::Y ? Vec3(sa * ce, se, ca * ce) : Vec3(sa * ce, -ca * ce, se);
    Camera camera;
    camera.up = up == UpAxis::Y ? Vec3(0, 1, 0) : Vec3(0, 0, 1);
    camera.fov = fov;
    const Vec3 centre = box.getCenter();
    camera.lookAt = centre;

    // The camera's axes, as the pinhole camera builds them.
    const Vec3 forward = -back;
    const Vec3 right = forward.cross(camera.up).unit();
    const Vec3 upv = right.cross(forward);
    const double tanV = std::tan(0.5 * fov * kDegrees) * (1.0 - margin);
    const double tanH = tanV * double(width) / double(height);

    // A corner q (from the centre) at distance d lies at depth d - q.back,
    // and inside the image when |q.right| <= tanH depth and |q.up| <= tanV
    // depth: the nearest distance that holds every corner.
    double distance = 0.0;
    for (int c = 0; c < 8; ++c) {
        const Vec3 corner(c & 1 ? box.max().x() : box.min().x(), c & 2 ? box.max().y() : box.min().y(),
                          c & 4 ? box.max().z() : box.min().z());
        const Vec3 q = corner - centre;
        const double along = q.dot(back);
        distance = std::max({distance, along + std::abs(q.dot(right)) / tanH, along + std::abs(q.dot(upv)) / tanV});
    }
    // A flat or empty box still needs the camera off the centre.
    const double size = std::max(box.extents().length(), 1e-6);
    distance = std::max(distance, 0.5 * size);
    camera.position = centre + back * distance;
    return camera;
}

std::vector<Light> studioLights(const Camera& camera, double keyIntensity)
{
    const Vec3 forward = (camera.lookAt - camera.position).unit();
    const Vec3 right = forward.cross(camera.up).unit();
    const Vec3 up = right.cross(forward);
    // Directions of travel: from where each light stands toward the scene.
    Light key;
    key.direction = -(right * -0.7 + up * 0.8 - forward * 0.45).unit();
    key.color = Vec3(1.0, 0.97, 0.92);
    key.intensity = keyIntensity;
    Light fill;
    fill.direction = -(right * 0.9 + up * 0.15 - forward * 0.4).unit();
    fill.color = Vec3(0.75, 0.85, 1.0);
    fill.intensity = 0.3 * keyIntensity;
    // A dim sky, bluer overhead than at the horizon, about the camera's up:
    // it lights the sides and the shadows that the key and fill leave dark.
    // A directional light scatters E / 4 pi of radiance where the phase is
    // even; the sky's radiance is a fraction of that (kSkyShare).
    Light sky;
    sky.kind = Light::Kind::Environment;
    sky.zenith = Vec3(0.55, 0.7, 1.0);
    sky.horizon = Vec3(0.9, 0.9, 0.88);
    sky.up = camera.up.unit();
    sky.intensity = kSkyShare * keyIntensity / (4.0 * kPi);
    return {key, fill, sky};
}

} // namespace vdbshade::app
