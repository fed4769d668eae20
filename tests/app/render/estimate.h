// The mean of Monte Carlo samples and its standard error, per channel.
#pragma once

#include "geometry.h"

#include <algorithm>
#include <cmath>

namespace vdbshade::test {

/// Standard errors a Monte Carlo mean may stray by and still pass: a biased
/// estimator fails while noise passes.
inline constexpr double kSigmas = 4.5;

/// Mean and standard error of samples, per channel.
struct Estimate
{
    app::Vec3 sum{0.0}, squares{0.0};
    int n = 0;

    void add(const app::Vec3& v)
    {
        sum += v;
        squares += v * v;
        ++n;
    }
    app::Vec3 mean() const { return sum / n; }
    double error(int c) const
    {
        const double m = sum[c] / n;
        return std::sqrt(std::max(squares[c] / n - m * m, 0.0) / (n - 1));
    }
};

} // namespace vdbshade::test
