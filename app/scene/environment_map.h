// A lat-long picture of the light arriving from every direction, and the
// draws of directions in proportion to its light.
#pragma once

#include "geometry.h"

#include <cstddef>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace vdbshade::app {

/// A map that can't serve as an environment; what() says why.
class EnvironmentMapError : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

/// The largest map read, in pixels: an 8K lat-long map and then some.
inline constexpr std::size_t kMaxEnvironmentPixels = std::size_t(8192) * 4096;

/// Radiance over the sphere of directions, one colour per pixel of a
/// lat-long map. In the map's own frame, with its zenith along +y: the top
/// row looks straight up, the bottom row straight down, the angle from the
/// zenith growing linearly down the rows; the middle column looks along -z,
/// the azimuth growing linearly across the columns toward +x at three
/// quarters of the width.
///
/// Directions are drawn by a piecewise-constant density over the map's
/// pixels, in proportion to each pixel's mean colour times the solid angle
/// it covers (a row by its marginal, then a column within it), so that the
/// bright parts of the map are drawn as often as they light.
class EnvironmentMap
{
public:
    /// A map of @a width x @a height pixels, @a rgb three floats each, rows
    /// from the top. Throws EnvironmentMapError for a pixel that is negative
    /// or not a finite number.
    EnvironmentMap(int width, int height, std::vector<float> rgb);

    /// The map in the EXR file at @a path. Throws EnvironmentMapError.
    static std::shared_ptr<const EnvironmentMap> load(const std::string& path);

    /// The radiance arriving from direction @a dir (unit, the map's frame).
    Vec3 radiance(const Vec3& dir) const;

    /// A direction drawn from @a u and @a v (each uniform in [0, 1)).
    struct Draw
    {
        Vec3 dir{0, 1, 0}; ///< unit, the map's frame
        double pdf = 0;    ///< per steradian; 0 for a black map
        Vec3 radiance{0.0};
    };
    Draw sample(double u, double v) const;

    /// The density, per steradian, with which sample() draws @a dir.
    double pdf(const Vec3& dir) const;

    int width() const { return mWidth; }
    int height() const { return mHeight; }

private:
    std::size_t cellOf(const Vec3& dir) const;

    int mWidth, mHeight;
    std::vector<float> mRgb;
    std::vector<double> mRowCdf;    ///< height + 1 values, from 0 to 1
    std::vector<double> mColumnCdf; ///< (width + 1) a row, each from 0 to 1
    std::vector<double> mCellPdf;   ///< over the unit square of (column, row)
};

} // namespace vdbshade::app
