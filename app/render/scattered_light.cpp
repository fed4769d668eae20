#include "scattered_light.h"

#include "lights.h"
#include "memory_estimate.h"
#include "shadow_caches.h"
#include "volume_integrator.h"

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <optional>

namespace vdbshade::app {

namespace {

constexpr double kPi = 3.14159265358979323846;
/// Cells along the lattice's longest axis, at most: light that has scattered
/// is smooth, and the sweeps' cost grows with the cells times the directions.
constexpr int kMaxCells = 64;
/// Directions of the discrete ordinates, evenly over the sphere: as close to
/// exact scattering as 48 or 128 on the test volumes, for two thirds of the
/// sweeps of 48.
constexpr int kDirections = 32;
/// Directions over which an environment's radiance is averaged for the
/// directions' shares of the sphere.
constexpr int kEnvironmentDirections = 4096;
/// An order that adds less than this share of the sum so far ends the
/// orders: the ones after it add less still.
constexpr double kNegligibleOrder = 1e-4;
/// Floats per cell while filling: extinction, scattering, source, the
/// order's mean radiance and the sum (3 each), the direct light (3).
constexpr int kFillFloatsPerCell = 18;

/// @a count directions evenly over the unit sphere (a Fibonacci spiral).
std::vector<Vec3> sphereDirections(int count)
{
    std::vector<Vec3> dirs;
    const double golden = kPi * (3.0 - std::sqrt(5.0));
    for (int i = 0; i < count; ++i) {
        const double z = 1.0 - (2.0 * i + 1.0) / count;
        const double r = std::sqrt(std::max(0.0, 1.0 - z * z));
        dirs.emplace_back(r * std::cos(golden * i), r * std::sin(golden * i), z);
    }
    return dirs;
}

/// Per direction of @a dirs, the environments' radiance travelling along
/// it, averaged over the share of the sphere nearest it.
std::vector<Vec3> boundaryRadiance(const std::vector<Vec3>& dirs, const std::vector<Light>& lights)
{
    std::vector<Vec3> sum(dirs.size(), Vec3(0.0));
    std::vector<int> count(dirs.size(), 0);
    bool any = false;
    for (const Light& light : lights) any |= light.kind == Light::Kind::Environment && shines(light);
    if (!any) return sum;
    for (const Vec3& fine : sphereDirections(kEnvironmentDirections)) {
        std::size_t nearest = 0;
        for (std::size_t d = 1; d < dirs.size(); ++d)
            if (dirs[d].dot(fine) > dirs[nearest].dot(fine)) nearest = d;
        ++count[nearest];
        for (const Light& light : lights)
            if (light.kind == Light::Kind::Environment && shines(light))
                sum[nearest] += environmentRadiance(light, -fine); // arriving from -fine
    }
    for (std::size_t d = 0; d < dirs.size(); ++d)
        if (count[d]) sum[d] /= double(count[d]);
    return sum;
}

/// The lattice's cells as the transport sees them, and what a fill keeps
/// between orders.
struct Cells
{
    explicit Cells(const LightLatticeShape& shape)
        : n{shape.size[0], shape.size[1], shape.size[2]}, count(std::size_t(shape.cells())),
          extinction(3 * count), scattering(3 * count), source(3 * count), order(3 * count), sum(3 * count),
          direct(3 * count)
    {
    }

    std::size_t index(int i, int j, int k) const
    {
        return (std::size_t(k) * std::size_t(n[1]) + std::size_t(j)) * std::size_t(n[0]) + std::size_t(i);
    }

    int n[3];
    std::size_t count;
    std::vector<float> extinction;
    std::vector<float> scattering; ///< at most the extinction
    std::vector<float> source;     ///< per unit length, of the order being swept
    std::vector<float> order;      ///< the order's mean radiance
    std::vector<float> sum;        ///< of the orders so far
    /// The lights' first scattering, per unit length and solid angle: the
    /// scattering times the light arriving, over 4 pi.
    std::vector<float> direct;
};

/// What a cell's sample points gave, summed.
struct CellSamples
{
    Vec3 extinction{0.0}, scattering{0.0}, emission{0.0};
    Vec3 direct{0.0}; ///< the scattering times the lights' light
};

/// Shades the sample points of the row of cells (j, k) of @a shape that lie
/// in the region's runs into @a cells; counts the evaluations.
class RowSampler
{
public:
    RowSampler(const LightLatticeShape& shape, const VolumeMedium& medium, const std::vector<Light>& lights,
               const ShadowCaches* caches)
        : mShape(shape), mMedium(medium), mLights(lights), mCaches(caches)
    {
    }

    void sample(int j, int k, Cells& cells, uint64_t& evaluations) const
    {
        const int nx = mShape.size[0];
        std::vector<CellSamples> row(static_cast<std::size_t>(nx));
        std::vector<std::optional<ShadowCache::Reader>> readers(mLights.size());
        for (std::size_t l = 0; l < mLights.size(); ++l)
            if (mCaches && mCaches->of(l)) readers[l].emplace(*mCaches->of(l));
        const double h = mShape.cell;
        for (const double sy : {0.25, 0.75})
            for (const double sz : {0.25, 0.75}) {
                const Vec3 start = mShape.origin + Vec3(0.0, (j + sy) * h, (k + sz) * h);
                const std::vector<Interval> runs = runsAlong(Ray{start, Vec3(1, 0, 0)}, nx * h);
                std::size_t run = 0;
                for (int i = 0; i < nx; ++i)
                    for (const double sx : {0.25, 0.75}) {
                        const double t = (i + sx) * h;
                        while (run < runs.size() && runs[run].t1 < t) ++run;
                        if (run == runs.size() || t < runs[run].t0) continue;
                        const Vec3 p = start + Vec3(t, 0, 0);
                        addPoint(p, readers, row[std::size_t(i)]);
                        ++evaluations;
                    }
            }
        for (int i = 0; i < nx; ++i) store(i, j, k, row[std::size_t(i)], cells, evaluations);
    }

private:
    std::vector<Interval> runsAlong(const Ray& ray, double length) const
    {
        std::vector<Interval> runs;
        Interval span{0.0, 0.0};
        const VolumeRegion& region = mMedium.region();
        if (!region.clip(ray, span)) return runs;
        span.t1 = std::min(span.t1, length);
        if (!(span.t0 < span.t1)) return runs;
        region.forEachRun(ray, span, [&](const Interval& r) {
            runs.push_back(r);
            return true;
        });
        return runs;
    }

    void addPoint(const Vec3& p, std::vector<std::optional<ShadowCache::Reader>>& readers, CellSamples& cell) const
    {
        const ShaderGlobals sg = mMedium.shade(p);
        const Vec3 scattering = scatteringOf(sg);
        cell.extinction += extinctionOf(sg);
        cell.emission += emissionOf(sg);
        cell.scattering += scattering;
        if (scattering == Vec3(0.0)) return;
        for (std::size_t l = 0; l < mLights.size(); ++l)
            if (readers[l]) cell.direct += scattering * lightAt(mLights[l], p).irradiance * readers[l]->at(p);
    }

    /// The means of a cell's samples into @a cells, with the light of the
    /// lights that no cache serves, by a shadow ray from its centre.
    void store(int i, int j, int k, CellSamples& c, Cells& cells, uint64_t& evaluations) const
    {
        const double perPoint = 1.0 / LightLatticeShape::kPointsPerCell;
        const Vec3 scattering = c.scattering * perPoint;
        if (scattering != Vec3(0.0)) addUncached(i, j, k, scattering, c, evaluations);
        const Vec3 extinction = c.extinction * perPoint;
        const std::size_t at = 3 * cells.index(i, j, k);
        for (int ch = 0; ch < 3; ++ch) {
            // An albedo of at most one, so that the orders shrink.
            cells.extinction[at + ch] = float(extinction[ch]);
            cells.scattering[at + ch] = float(std::min(scattering[ch], extinction[ch]));
            cells.source[at + ch] = float(c.emission[ch] * perPoint);
            cells.direct[at + ch] = float(c.direct[ch] * perPoint / (4.0 * kPi));
        }
    }

    /// The light of the lights that no cache serves, by a shadow ray from
    /// the cell's centre, into @a c.
    void addUncached(int i, int j, int k, const Vec3& scattering, CellSamples& c, uint64_t& evaluations) const
    {
        const Vec3 centre = mShape.origin + Vec3(i + 0.5, j + 0.5, k + 0.5) * mShape.cell;
        for (std::size_t l = 0; l < mLights.size(); ++l) {
            const Light& source = mLights[l];
            if (!shines(source) || source.kind == Light::Kind::Environment || (mCaches && mCaches->of(l))) continue;
            const LightArrival arrival = lightAt(source, centre);
            if (arrival.irradiance == Vec3(0.0)) continue;
            const Vec3 depth = mMedium.shadowDepth(centre, arrival.toLight, arrival.distance,
                                                   mMedium.settings().shadowStep, 0.5, evaluations);
            c.direct += scattering * arrival.irradiance * transmittanceOf(depth) *
                        double(LightLatticeShape::kPointsPerCell);
        }
    }

    const LightLatticeShape& mShape;
    const VolumeMedium& mMedium;
    const std::vector<Light>& mLights;
    const ShadowCaches* mCaches;
};

/// One sweep of the lattice along direction @a dir: each cell's radiance
/// along it, from @a cells' extinction and @a source, with @a boundary
/// entering at the faces; adds @a weight times it to the order's mean.
void sweep(Cells& cells, const std::vector<float>& sources, double cell, const Vec3& dir, const Vec3& boundary,
           float weight)
{
    int a = 0; // the axis along which dir moves furthest: the slices are across it
    for (int axis = 1; axis < 3; ++axis)
        if (std::abs(dir[axis]) > std::abs(dir[a])) a = axis;
    const int b = (a + 1) % 3, c = (a + 2) % 3;
    const int nb = cells.n[b], nc = cells.n[c], na = cells.n[a];
    const double along = std::abs(dir[a]);
    const double length = cell / along; // from a cell's centre to the slice upwind
    const double db = -dir[b] / along, dc = -dir[c] / along; // the upwind point, in cells, |d| <= 1
    const int stride[3] = {1, cells.n[0], cells.n[0] * cells.n[1]};
    const int pb = nb + 2; // a slice with a ring of the boundary's radiance around it
    std::vector<float> before(std::size_t(pb) * std::size_t(nc + 2) * 3), now(before.size());
    auto fillRing = [&](std::vector<float>& slice, bool whole) {
        for (int vc = 0; vc < nc + 2; ++vc)
            for (int vb = 0; vb < pb; ++vb) {
                if (!whole && vc > 0 && vc < nc + 1 && vb > 0 && vb < nb + 1) continue;
                for (int ch = 0; ch < 3; ++ch) slice[3 * (std::size_t(vc) * pb + vb) + ch] = float(boundary[ch]);
            }
    };
    fillRing(before, true);
    fillRing(now, false);
    // The upwind point lies between the same four points of the slice
    // before for every cell: (vb + ob, vc + oc) of the ringed slice and the
    // next ones, with the same weights.
    const int ob = std::min(int(std::floor(1 + db)), 1), oc = std::min(int(std::floor(1 + dc)), 1);
    const float fb = float(1 + db - ob), fc = float(1 + dc - oc);
    const float w00 = (1 - fb) * (1 - fc), w10 = fb * (1 - fc), w01 = (1 - fb) * fc, w11 = fb * fc;
    const bool forward = dir[a] > 0;
    for (int step = 0; step < na; ++step) {
        const int u = forward ? step : na - 1 - step;
        tbb::parallel_for(tbb::blocked_range<int>(0, nc), [&](const tbb::blocked_range<int>& r) {
            for (int vc = r.begin(); vc != r.end(); ++vc) {
                const float* p00 = &before[3 * (std::size_t(vc + oc) * pb + ob)];
                const float* p01 = p00 + 3 * pb;
                float* out = &now[3 * (std::size_t(vc + 1) * pb + 1)];
                std::size_t at = 3 * std::size_t(u * stride[a] + vc * stride[c]);
                for (int vb = 0; vb < nb; ++vb, p00 += 3, p01 += 3, out += 3, at += 3 * std::size_t(stride[b])) {
                    const float* sigma = &cells.extinction[at];
                    const float* source = &sources[at];
                    float kept = 1.0f, share = float(length); // of the channel before, when its extinction is the same
                    for (int ch = 0; ch < 3; ++ch) {
                        if (ch == 0 || sigma[ch] != sigma[ch - 1]) {
                            const float tau = sigma[ch] * float(length);
                            kept = std::exp(-tau);
                            share = tau > 1e-4f ? (1.0f - kept) / sigma[ch] : float(length) * (1.0f - 0.5f * tau);
                        }
                        const float upwind = w00 * p00[ch] + w10 * p00[3 + ch] + w01 * p01[ch] + w11 * p01[3 + ch];
                        const float radiance = upwind * kept + source[ch] * share;
                        out[ch] = radiance;
                        cells.order[at + ch] += weight * radiance;
                    }
                }
            }
        });
        std::swap(before, now);
    }
}

double total(const std::vector<float>& values)
{
    double sum = 0;
    for (const float v : values) sum += v;
    return sum;
}

} // namespace

LightLatticeShape LightLatticeShape::plan(const VolumeRegion& region, double finest)
{
    LightLatticeShape shape;
    if (region.empty) return shape;
    const Vec3 extents = region.bounds.extents();
    const double longest = std::max({extents.x(), extents.y(), extents.z()});
    if (!(longest > 0.0) || !std::isfinite(longest)) return shape;
    shape.cell = std::max(longest / kMaxCells, finest);
    for (int axis = 0; axis < 3; ++axis)
        shape.size[axis] = std::clamp(int(std::ceil(extents[axis] / shape.cell - 1e-9)), 1, kMaxCells);
    const Vec3 span(shape.size[0] * shape.cell, shape.size[1] * shape.cell, shape.size[2] * shape.cell);
    shape.origin = region.bounds.min() + (extents - span) * 0.5;
    return shape;
}

uint64_t LightLatticeShape::fillBytes() const
{
    return cells() * kFillFloatsPerCell * sizeof(float);
}

ScatteredLight::ScatteredLight(const LightLatticeShape& shape, const VolumeMedium& medium,
                               const std::vector<Light>& lights, const ShadowCaches* caches, int bounces)
    : mShape(shape), mFillBytes(shape.fillBytes())
{
    if (!shape.cells()) return;
    Cells cells(shape);
    const RowSampler sampler(shape, medium, lights, caches);
    std::atomic<uint64_t> evaluations{0};
    const int rows = cells.n[1] * cells.n[2];
    tbb::parallel_for(tbb::blocked_range<int>(0, rows), [&](const tbb::blocked_range<int>& r) {
        uint64_t made = 0;
        for (int row = r.begin(); row != r.end(); ++row) sampler.sample(row % cells.n[1], row / cells.n[1], cells, made);
        evaluations += made;
    });
    mEvaluations = evaluations.load();

    const std::vector<Vec3> dirs = sphereDirections(kDirections);
    std::vector<Vec3> boundary = boundaryRadiance(dirs, lights);
    for (int k = 0; k < bounces; ++k) {
        std::fill(cells.order.begin(), cells.order.end(), 0.0f);
        for (std::size_t d = 0; d < dirs.size(); ++d)
            sweep(cells, cells.source, shape.cell, dirs[d], boundary[d], 1.0f / float(dirs.size()));
        for (std::size_t v = 0; v < cells.sum.size(); ++v) cells.sum[v] += cells.order[v];
        mOrders = k + 1;
        // The next order's sources: what this one scatters, and the lights'
        // first scattering after the environment's and emission's.
        for (std::size_t v = 0; v < cells.source.size(); ++v)
            cells.source[v] = cells.scattering[v] * cells.order[v] + (k == 0 ? cells.direct[v] : 0.0f);
        std::fill(boundary.begin(), boundary.end(), Vec3(0.0));
        const double added = total(cells.order), sum = total(cells.sum);
        if (k > 0 && added <= kNegligibleOrder * sum) break;
        if (total(cells.source) <= 0.0) break;
    }
    mSum = std::move(cells.sum);
}

Vec3 ScatteredLight::at(const Vec3& p) const
{
    if (mSum.empty()) return Vec3(0.0);
    int i0[3];
    double f[3];
    for (int axis = 0; axis < 3; ++axis) {
        const double x = std::clamp((p[axis] - mShape.origin[axis]) / mShape.cell - 0.5, 0.0,
                                    double(mShape.size[axis] - 1));
        i0[axis] = std::min(int(x), std::max(mShape.size[axis] - 2, 0));
        f[axis] = x - i0[axis];
    }
    const std::size_t nx = std::size_t(mShape.size[0]), nxy = nx * std::size_t(mShape.size[1]);
    const std::size_t step[3] = {mShape.size[0] > 1 ? 1u : 0u, mShape.size[1] > 1 ? nx : 0u,
                                 mShape.size[2] > 1 ? nxy : 0u};
    const std::size_t base = std::size_t(i0[2]) * nxy + std::size_t(i0[1]) * nx + std::size_t(i0[0]);
    Vec3 value(0.0);
    for (int corner = 0; corner < 8; ++corner) {
        double w = 1.0;
        std::size_t at = base;
        for (int axis = 0; axis < 3; ++axis) {
            const bool up = corner >> axis & 1;
            w *= up ? f[axis] : 1.0 - f[axis];
            if (up) at += step[axis];
        }
        if (w == 0.0) continue;
        for (int ch = 0; ch < 3; ++ch) value[ch] += w * mSum[3 * at + ch];
    }
    return value;
}

std::string ScatteredLight::description() const
{
    char text[200];
    std::snprintf(text, sizeof text,
                  "fast scattering: lattice %d x %d x %d every %.3g units, %d directions, %d order%s, %s", mShape.size[0],
                  mShape.size[1], mShape.size[2], mShape.cell, kDirections, mOrders, mOrders == 1 ? "" : "s",
                  formatBytes(mFillBytes).c_str());
    return text;
}

LightLatticeShape scatteredLightShape(const VolumeRegion& region, const ShadowPlan& plan)
{
    if (!plan.march().fast || region.empty) return {};
    return LightLatticeShape::plan(region, plan.cached() ? plan.greyLattice().cell() : region.voxelSize);
}

} // namespace vdbshade::app
