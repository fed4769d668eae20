// The geometry of the render core: points and directions, boxes, rays and
// stretches along a ray, with the one ray-box test that every clip uses.
#pragma once

#include <openvdb/math/BBox.h>
#include <openvdb/math/Vec3.h>

#include <algorithm>
#include <utility>

namespace vdbshade::app {

using Vec3 = openvdb::math::Vec3d;
using BBox = openvdb::math::BBox<Vec3>;

struct Ray
{
    Vec3 origin;
    Vec3 dir; ///< unit length
    Vec3 at(double t) const { return origin + dir * t; }
};

/// A stretch [t0, t1] of a ray, t0 <= t1.
struct Interval
{
    double t0;
    double t1;
};

/// Narrows @a span to where the line @a origin + t @a dir lies inside the
/// box [@a lo, @a hi] (the slab test: the intersection of the three slabs
/// between the box's faces). Answers whether anything is left, t0 < t1. A
/// direction of zero on an axis keeps the span whole or empties it, as the
/// origin lies within that slab or not. @a lo and @a hi are anything
/// indexable by axis (Vec3, double[3]).
template <typename Corner>
inline bool clipToBox(const Corner& lo, const Corner& hi, const Vec3& origin, const Vec3& dir, Interval& span)
{
    for (int axis = 0; axis < 3; ++axis) {
        const double o = origin[axis];
        const double d = dir[axis];
        if (d == 0.0) {
            if (o < lo[axis] || o > hi[axis]) return false;
            continue;
        }
        double near = (lo[axis] - o) / d;
        double far = (hi[axis] - o) / d;
        if (near > far) std::swap(near, far);
        span.t0 = std::max(span.t0, near);
        span.t1 = std::min(span.t1, far);
    }
    return span.t0 < span.t1;
}

} // namespace vdbshade::app
