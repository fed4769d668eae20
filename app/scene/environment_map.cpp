#include "environment_map.h"

#include "image_io.h"

#include <algorithm>
#include <cmath>

namespace vdbshade::app {

namespace {

constexpr double kPi = 3.14159265358979323846;

/// The index of the interval of @a cdf (ascending, from 0 to 1) that holds
/// @a x, skipping intervals of no width.
std::size_t intervalOf(const double* cdf, std::size_t n, double x)
{
    const std::size_t i = std::size_t(std::upper_bound(cdf + 1, cdf + n + 1, x) - (cdf + 1));
    return std::min(i, n - 1);
}

/// Fills @a cdf (n + 1 values) from the @a n weights; answers their sum.
/// All-zero weights give a uniform one.
double buildCdf(const double* weights, std::size_t n, double* cdf)
{
    cdf[0] = 0.0;
    for (std::size_t i = 0; i < n; ++i) cdf[i + 1] = cdf[i] + weights[i];
    const double total = cdf[n];
    for (std::size_t i = 1; i <= n; ++i) cdf[i] = total > 0.0 ? cdf[i] / total : double(i) / double(n);
    cdf[n] = 1.0;
    return total;
}

} // namespace

EnvironmentMap::EnvironmentMap(int width, int height, std::vector<float> rgb)
    : mWidth(width), mHeight(height), mRgb(std::move(rgb))
{
    if (width < 1 || height < 1 || mRgb.size() != std::size_t(width) * std::size_t(height) * 3)
        throw EnvironmentMapError("the map has no pixels");
    const std::size_t w = std::size_t(width), h = std::size_t(height);
    for (std::size_t i = 0; i < mRgb.size(); ++i)
        if (!(std::isfinite(mRgb[i]) && mRgb[i] >= 0.0f))
            throw EnvironmentMapError("pixel (" + std::to_string(i / 3 % w) + ", " + std::to_string(i / 3 / w) +
                                      ") is negative or not a number");
    // A pixel's weight: its mean colour times the sine at its row's middle
    // (the solid angle of a row of pixels shrinks toward the poles).
    std::vector<double> weights(w * h), rows(h);
    mColumnCdf.resize((w + 1) * h);
    for (std::size_t y = 0; y < h; ++y) {
        const double sine = std::sin(kPi * (double(y) + 0.5) / double(h));
        for (std::size_t x = 0; x < w; ++x) {
            const float* c = &mRgb[3 * (y * w + x)];
            weights[y * w + x] = sine * (double(c[0]) + double(c[1]) + double(c[2])) / 3.0;
        }
        rows[y] = buildCdf(&weights[y * w], w, &mColumnCdf[(w + 1) * y]);
    }
    mRowCdf.resize(h + 1);
    const double total = buildCdf(rows.data(), h, mRowCdf.data());
    mCellPdf.assign(w * h, 0.0);
    if (total > 0.0)
        for (std::size_t i = 0; i < w * h; ++i) mCellPdf[i] = weights[i] * double(w * h) / total;
}

std::shared_ptr<const EnvironmentMap> EnvironmentMap::load(const std::string& path)
{
    try {
        RgbPixels pixels = readExrRgb(path, kMaxEnvironmentPixels);
        return std::make_shared<const EnvironmentMap>(pixels.width, pixels.height, std::move(pixels.rgb));
    } catch (const ImageReadError& e) {
        throw EnvironmentMapError(e.what());
    }
}

std::size_t EnvironmentMap::cellOf(const Vec3& dir) const
{
    const double theta = std::acos(std::clamp(dir.y(), -1.0, 1.0));
    double u = std::atan2(dir.x(), -dir.z()) / (2.0 * kPi) + 0.5; // -z at the middle
    u -= std::floor(u);
    const int x = std::min(int(u * mWidth), mWidth - 1);
    const int y = std::min(int(theta / kPi * mHeight), mHeight - 1);
    return std::size_t(y) * std::size_t(mWidth) + std::size_t(x);
}

Vec3 EnvironmentMap::radiance(const Vec3& dir) const
{
    const float* c = &mRgb[3 * cellOf(dir)];
    return Vec3(c[0], c[1], c[2]);
}

double EnvironmentMap::pdf(const Vec3& dir) const
{
    const double sine = std::sqrt(std::max(0.0, 1.0 - dir.y() * dir.y()));
    if (!(sine > 0.0)) return 0.0;
    // The density over the unit square, over the solid angle per unit area
    // of it (2 pi^2 sin theta).
    return mCellPdf[cellOf(dir)] / (2.0 * kPi * kPi * sine);
}

EnvironmentMap::Draw EnvironmentMap::sample(double u, double v) const
{
    Draw d;
    const std::size_t w = std::size_t(mWidth), h = std::size_t(mHeight);
    const std::size_t y = intervalOf(mRowCdf.data(), h, v);
    const double* row = &mColumnCdf[(w + 1) * y];
    const std::size_t x = intervalOf(row, w, u);
    // Where in the cell, from what is left of each number.
    const double rowWidth = mRowCdf[y + 1] - mRowCdf[y], cellWidth = row[x + 1] - row[x];
    const double fy = rowWidth > 0.0 ? std::clamp((v - mRowCdf[y]) / rowWidth, 0.0, 1.0) : 0.5;
    const double fx = cellWidth > 0.0 ? std::clamp((u - row[x]) / cellWidth, 0.0, 1.0) : 0.5;
    const double theta = kPi * (double(y) + fy) / double(h);
    const double phi = 2.0 * kPi * ((double(x) + fx) / double(w) - 0.5);
    const double sine = std::sin(theta);
    d.dir = Vec3(sine * std::sin(phi), std::cos(theta), -sine * std::cos(phi));
    const std::size_t cell = y * w + x;
    if (sine > 0.0) d.pdf = mCellPdf[cell] / (2.0 * kPi * kPi * sine);
    const float* c = &mRgb[3 * cell];
    d.radiance = Vec3(c[0], c[1], c[2]);
    return d;
}

} // namespace vdbshade::app
