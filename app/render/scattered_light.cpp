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
/// Directions of the orders after the first two: light that has scattered
/// twice is smooth in direction as in space.
constexpr int kLaterDirections = 16;
/// Orders swept over kDirections.
constexpr int kFinerOrders = 2;
/// Directions over which an environment's radiance is averaged for the
/// directions' shares of the sphere.
constexpr int kEnvironmentDirections = 4096;
/// An order that adds less than this share of the sum so far ends the
/// orders: the ones after it add less still.
constexpr double kNegligibleOrder = 1e-4;
/// Floats per cell while filling: extinction, scattering, source, the
/// order's mean radiance and the sum (3 each), the direct light (3); the
/// phase's asymmetry (1); the source's tilt, the order's flux, the sum's
/// flux and the direct light's flux (3 each).
constexpr int kFillFloatsPerCell = 31;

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
          direct(3 * count), asymmetry(count), tilt(3 * count), flux(3 * count), sumFlux(3 * count),
          directFlux(3 * count)
    {
    }

    /// Frees all but the sums and the asymmetry, which the kept lattice is
    /// made of.
    void releaseFill()
    {
        for (std::vector<float>* v : {&extinction, &scattering, &source, &order, &direct, &tilt, &flux, &directFlux})
            std::vector<float>().swap(*v);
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
    /// The phase's asymmetry g: the mean of the cell's points', weighted by
    /// their scattering.
    std::vector<float> asymmetry;
    /// The source's first moment: toward direction w the cell's source is
    /// source times max(0, 1 + tilt . w), a phase function's first two
    /// terms (1 + 3 g cos) over light with a net flux. Zero for emission.
    std::vector<float> tilt;
    /// The order's flux, of the channels summed: the mean over the
    /// directions of the radiance times the direction.
    std::vector<float> flux;
    std::vector<float> sumFlux; ///< of the orders so far
    /// Of the direct light, the channels summed, likewise: the scattering
    /// times the light times its direction of travel, over 4 pi.
    std::vector<float> directFlux;
};

/// What a cell's sample points gave, summed.
struct CellSamples
{
    Vec3 extinction{0.0}, scattering{0.0}, emission{0.0};
    Vec3 direct{0.0}; ///< the scattering times the lights' light
    Vec3 directFlux{0.0}; ///< the same, its channels summed, times the light's direction of travel
    double asymmetry = 0; ///< times the scattering, its channels summed
};

/// Adds the light @a scattered (the scattering times a light's light)
/// travelling along @a travel to @a cell's direct light.
void addDirect(CellSamples& cell, const Vec3& scattered, const Vec3& travel)
{
    cell.direct += scattered;
    cell.directFlux += travel * (scattered.x() + scattered.y() + scattered.z());
}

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
        cell.asymmetry += std::clamp(double(sg.volumePhase), -0.999, 0.999) *
                          (scattering.x() + scattering.y() + scattering.z());
        for (std::size_t l = 0; l < mLights.size(); ++l) {
            if (!readers[l]) continue;
            const LightArrival arrival = lightAt(mLights[l], p);
            addDirect(cell, scattering * arrival.irradiance * readers[l]->at(p), -arrival.toLight);
        }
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
            cells.directFlux[at + ch] = float(c.directFlux[ch] * perPoint / (4.0 * kPi));
        }
        const double scattered = c.scattering.x() + c.scattering.y() + c.scattering.z();
        cells.asymmetry[at / 3] = scattered > 0.0 ? float(c.asymmetry / scattered) : 0.0f;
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
            addDirect(c, scattering * arrival.irradiance * transmittanceOf(depth) *
                             double(LightLatticeShape::kPointsPerCell),
                      -arrival.toLight);
        }
    }

    const LightLatticeShape& mShape;
    const VolumeMedium& mMedium;
    const std::vector<Light>& mLights;
    const ShadowCaches* mCaches;
};

/// Over a segment of @a length and extinction @a sigma: the share of the
/// radiance entering it that is kept, and the shares of a source at its
/// start and at its end in what leaves it, the source varying linearly
/// between them (the integral of source times transmittance to the end).
void segmentShares(float sigma, float length, float& kept, float& startShare, float& endShare)
{
    const float tau = sigma * length;
    if (tau < 1e-2f) { // series: the exponentials would cancel in float
        kept = 1.0f - tau * (1.0f - 0.5f * tau);
        startShare = length * (0.5f - tau * (1.0f / 3.0f - tau / 8.0f));
        endShare = length * (0.5f - tau * (1.0f / 6.0f - tau / 24.0f));
        return;
    }
    kept = std::exp(-tau);
    const float whole = (1.0f - kept) / sigma;
    startShare = (whole - length * kept) / tau; // (1 - kept - tau kept) / (tau sigma)
    endShare = whole - startShare;
}

/// A point of a sweep's slice: the radiance along the sweep's direction,
/// and the source toward it and the extinction at the point.
struct SlicePoint
{
    float radiance[3] = {0.0f, 0.0f, 0.0f};
    float source[3] = {0.0f, 0.0f, 0.0f};
    float sigma[3] = {0.0f, 0.0f, 0.0f};
};

/// Where a sweep's upwind point lies among the four points of the slice
/// before around it: the same for every cell.
struct Upwind
{
    float w00, w10, w01, w11; ///< bilinear weights

    /// The blend at the upwind point of (p00, its next) and (p01, its next).
    SlicePoint at(const SlicePoint* p00, const SlicePoint* p01) const
    {
        SlicePoint q;
        for (int ch = 0; ch < 3; ++ch) {
            q.radiance[ch] = blend(p00, p01, &SlicePoint::radiance, ch);
            q.source[ch] = blend(p00, p01, &SlicePoint::source, ch);
            q.sigma[ch] = blend(p00, p01, &SlicePoint::sigma, ch);
        }
        return q;
    }

private:
    float blend(const SlicePoint* p00, const SlicePoint* p01, float (SlicePoint::*field)[3], int ch) const
    {
        return w00 * (p00->*field)[ch] + w10 * (p00[1].*field)[ch] + w01 * (p01->*field)[ch] +
               w11 * (p01[1].*field)[ch];
    }
};

/// The radiance at a cell's centre along a sweep's direction, into @a out
/// with the cell's @a sigma and its @a source toward the direction, from
/// the upwind point @a up a segment of @a length before it. Source and
/// extinction vary linearly along the segment: with the cell's alone, a
/// cloud's edge would lie half a cell out, at the empty cell's centre, and
/// light heading inward would gather more source than light heading out.
void transport(const SlicePoint& up, const float* sigma, const float* source, float length, SlicePoint& out)
{
    float kept = 1.0f, upShare = 0.5f * length, ownShare = upShare, segment = -1.0f;
    for (int ch = 0; ch < 3; ++ch) {
        out.sigma[ch] = sigma[ch];
        out.source[ch] = source[ch];
        const float mean = 0.5f * (sigma[ch] + up.sigma[ch]);
        if (mean != segment) { // else the channel before's shares hold
            segment = mean;
            segmentShares(segment, length, kept, upShare, ownShare);
        }
        out.radiance[ch] = up.radiance[ch] * kept + up.source[ch] * upShare + source[ch] * ownShare;
    }
}

/// One sweep of the lattice along direction @a dir: each cell's radiance
/// along it, from @a cells' extinction and @a sources (tilted toward dir),
/// with @a boundary entering at the faces; adds @a weight times it to the
/// order's mean and flux.
void sweep(Cells& cells, const std::vector<float>& sources, double cell, const Vec3& dir, const Vec3& boundary,
           float weight)
{
    const float dx = float(dir.x()), dy = float(dir.y()), dz = float(dir.z());
    int a = 0; // the axis along which dir moves furthest: the slices are across it
    for (int axis = 1; axis < 3; ++axis)
        if (std::abs(dir[axis]) > std::abs(dir[a])) a = axis;
    // The slice's rows along the lower of the other axes: along x where
    // they can be, where the cells lie next to each other in memory.
    const int b = a == 0 ? 1 : 0, c = a == 2 ? 1 : 2;
    const int nb = cells.n[b], nc = cells.n[c], na = cells.n[a];
    const double along = std::abs(dir[a]);
    const float length = float(cell / along); // from a cell's centre to the slice upwind
    const double db = -dir[b] / along, dc = -dir[c] / along; // the upwind point, in cells, |d| <= 1
    const int stride[3] = {1, cells.n[0], cells.n[0] * cells.n[1]};
    // Slices with a ring around them: the boundary's radiance, no source,
    // no extinction.
    const int pb = nb + 2;
    SlicePoint ring;
    for (int ch = 0; ch < 3; ++ch) ring.radiance[ch] = float(boundary[ch]);
    std::vector<SlicePoint> before(std::size_t(pb) * std::size_t(nc + 2), ring), now(before);
    // The upwind point lies between the same four points of the slice
    // before for every cell: (vb + ob, vc + oc) of the ringed slice and the
    // next ones, with the same weights.
    const int ob = std::min(int(std::floor(1 + db)), 1), oc = std::min(int(std::floor(1 + dc)), 1);
    const float fb = float(1 + db - ob), fc = float(1 + dc - oc);
    const Upwind upwind{(1 - fb) * (1 - fc), fb * (1 - fc), (1 - fb) * fc, fb * fc};
    const bool forward = dir[a] > 0;
    for (int step = 0; step < na; ++step) {
        const int u = forward ? step : na - 1 - step;
        tbb::parallel_for(tbb::blocked_range<int>(0, nc), [&](const tbb::blocked_range<int>& r) {
            for (int vc = r.begin(); vc != r.end(); ++vc) {
                const SlicePoint* p00 = &before[std::size_t(vc + oc) * pb + ob];
                const SlicePoint* p01 = p00 + pb;
                SlicePoint* out = &now[std::size_t(vc + 1) * pb + 1];
                std::size_t at = 3 * std::size_t(u * stride[a] + vc * stride[c]);
                for (int vb = 0; vb < nb; ++vb, ++p00, ++p01, ++out, at += 3 * std::size_t(stride[b])) {
                    const float* tilt = &cells.tilt[at];
                    const float toward = std::max(0.0f, 1.0f + tilt[0] * dx + tilt[1] * dy + tilt[2] * dz);
                    const float source[3] = {sources[at] * toward, sources[at + 1] * toward,
                                             sources[at + 2] * toward};
                    transport(upwind.at(p00, p01), &cells.extinction[at], source, length, *out);
                    float summed = 0.0f;
                    for (int ch = 0; ch < 3; ++ch) {
                        cells.order[at + ch] += weight * out->radiance[ch];
                        summed += out->radiance[ch];
                    }
                    float* flux = &cells.flux[at];
                    flux[0] += weight * summed * dx;
                    flux[1] += weight * summed * dy;
                    flux[2] += weight * summed * dz;
                }
            }
        });
        std::swap(before, now);
    }
}

/// Into @a tilt: the tilt (see Cells::tilt) of light of @a flux (the
/// channels summed) and mean radiance @a mean (3 channels) scattered with
/// asymmetry @a g; zero where there is no light.
void tiltOf(const float* flux, float g, const float* mean, float* tilt)
{
    const float summed = mean[0] + mean[1] + mean[2];
    for (int axis = 0; axis < 3; ++axis) tilt[axis] = summed > 0.0f ? 3.0f * g * flux[axis] / summed : 0.0f;
}

/// The next order's sources and tilts in @a cells from the order just
/// swept: the scattering times its mean radiance, its flux scaled in
/// proportion; with @a direct, plus the lights' direct light and its flux.
void nextSources(Cells& cells, bool direct)
{
    for (std::size_t c = 0; c < cells.count; ++c) {
        const std::size_t at = 3 * c;
        float scattered = 0.0f, mean = 0.0f, sources[3], flux[3];
        for (int ch = 0; ch < 3; ++ch) {
            scattered += cells.scattering[at + ch] * cells.order[at + ch];
            mean += cells.order[at + ch];
            cells.source[at + ch] = cells.scattering[at + ch] * cells.order[at + ch] +
                                    (direct ? cells.direct[at + ch] : 0.0f);
            sources[ch] = cells.source[at + ch];
        }
        // The scattered light's flux, as the channels' mean radiance shares it.
        const float share = mean > 0.0f ? scattered / mean : 0.0f;
        for (int axis = 0; axis < 3; ++axis)
            flux[axis] = share * cells.flux[at + axis] + (direct ? cells.directFlux[at + axis] : 0.0f);
        tiltOf(flux, cells.asymmetry[c], sources, &cells.tilt[at]);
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

    const std::vector<Vec3> finer = sphereDirections(kDirections);
    const std::vector<Vec3> later = sphereDirections(kLaterDirections);
    const std::vector<Vec3> boundary = boundaryRadiance(finer, lights); // order 0's alone
    for (int k = 0; k < bounces; ++k) {
        std::fill(cells.order.begin(), cells.order.end(), 0.0f);
        std::fill(cells.flux.begin(), cells.flux.end(), 0.0f);
        const std::vector<Vec3>& dirs = k < kFinerOrders ? finer : later;
        for (std::size_t d = 0; d < dirs.size(); ++d)
            sweep(cells, cells.source, shape.cell, dirs[d], k == 0 ? boundary[d] : Vec3(0.0),
                  1.0f / float(dirs.size()));
        for (std::size_t v = 0; v < cells.sum.size(); ++v) {
            cells.sum[v] += cells.order[v];
            cells.sumFlux[v] += cells.flux[v];
        }
        mOrders = k + 1;
        // The next order's sources: what this one scatters, and the lights'
        // first scattering after the environment's and emission's.
        nextSources(cells, k == 0);
        const double added = total(cells.order), sum = total(cells.sum);
        if (k > 0 && added <= kNegligibleOrder * sum) break;
        if (total(cells.source) <= 0.0) break;
    }
    // What the lattice keeps takes the place of what only the fill needed,
    // so that the fill's peak stays fillBytes().
    cells.releaseFill();
    // The flux times 3 g, not the tilt: interpolated between cells, the
    // flux of a dark cell weighs as little as its light.
    mLight.assign(2 * cells.sum.size(), 0.0f);
    for (std::size_t v = 0; v < cells.count; ++v)
        for (int i = 0; i < 3; ++i) {
            mLight[6 * v + i] = cells.sum[3 * v + i];
            mLight[6 * v + 3 + i] = 3.0f * cells.asymmetry[v] * cells.sumFlux[3 * v + i];
        }
}

Vec3 ScatteredLight::at(const Vec3& p, const Vec3& toward) const
{
    if (mLight.empty()) return Vec3(0.0);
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
    Vec3 value(0.0), flux(0.0);
    for (int corner = 0; corner < 8; ++corner) {
        double w = 1.0;
        std::size_t at = base;
        for (int axis = 0; axis < 3; ++axis) {
            const bool up = corner >> axis & 1;
            w *= up ? f[axis] : 1.0 - f[axis];
            if (up) at += step[axis];
        }
        if (w == 0.0) continue;
        const float* light = &mLight[6 * at];
        for (int i = 0; i < 3; ++i) {
            value[i] += w * light[i];
            flux[i] += w * light[3 + i];
        }
    }
    const double summed = value.x() + value.y() + value.z();
    if (summed > 0.0) value *= std::max(0.0, 1.0 + flux.dot(toward) / summed);
    return value;
}

std::string ScatteredLight::description() const
{
    char text[200];
    std::snprintf(text, sizeof text,
                  "fast scattering: lattice %d x %d x %d every %.3g units, %d directions (%d from order %d), "
                  "%d order%s, %s",
                  mShape.size[0], mShape.size[1], mShape.size[2], mShape.cell, kDirections, kLaterDirections,
                  kFinerOrders, mOrders, mOrders == 1 ? "" : "s",
                  formatBytes(mFillBytes).c_str());
    return text;
}

LightLatticeShape scatteredLightShape(const VolumeRegion& region, const ShadowPlan& plan)
{
    if (!plan.march().fast || region.empty) return {};
    return LightLatticeShape::plan(region, plan.cached() ? plan.greyLattice().cell() : region.voxelSize);
}

} // namespace vdbshade::app
