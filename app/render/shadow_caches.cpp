/*
 * Sorts a frame's shining lights by how their shadows can be shaded, then fills a cache for those
 * that can have one. The plan's constructor ends with either a valid grey lattice or, where
 * shadows are to be marched, the reason in mExact, and ShadowCaches branches on which it finds.
 * Lights are passed around as indices into the plan's light list, and the same index picks a
 * light's slot in mCaches. The scattered light joins last, adding its evaluations and text to
 * totals the constructor has already set.
 */
#include "shadow_caches.h"

#include "lights.h"
#include "memory_estimate.h"
#include "scattered_light.h"

#include <algorithm>
#include <cstdio>
#include <optional>

namespace vdbshade::app {

std::vector<std::size_t> shiningLights(const std::vector<Light>& lights)
{
    std::vector<std::size_t> shining;
    for (std::size_t i = 0; i < lights.size(); ++i)
        if (shines(lights[i])) shining.push_back(i);
    return shining;
}

ShadowPlan::ShadowPlan(const VolumeRegion& region, const MarchSettings& march,
                       const std::vector<Light>& lights)
    : mRegion(region), mMarch(march), mLights(lights), mShining(shiningLights(lights))
{
    if (mShining.empty() || region.empty) return; // no shadow to shade
    if (!march.shadowCache) {
        mExact = "exact shadows";
        return;
    }
    for (std::size_t i : mShining) {
        // Such a light stays in mShining but enters neither list below.
        if (fromLattice(i)) continue;
        (isDirectional(lights[i]) ? mCachable : mUncached).push_back(i);
    }
    // mExact stays empty here, so the description holds nothing until scatter() adds to it.
    if (mCachable.empty() && mUncached.empty()) return; // every light comes from the lattice
    if (mCachable.empty()) {
        mExact = "exact shadows: " + uncachedWhy();
        return;
    }
    mGrey = ShadowLattice::plan(region, march, mCachable.size(), 1);
    if (!mGrey.valid()) mExact = "exact shadows: " + mGrey.why();
}

bool ShadowPlan::fromLattice(std::size_t light) const
{
    return mMarch.fast && mLights[light].kind == Light::Kind::Environment;
}

std::vector<std::size_t> ShadowPlan::marchedFromSteps() const
{
    std::vector<std::size_t> marched;
    for (std::size_t i : mShining)
        if (!fromLattice(i)) marched.push_back(i);
    return marched;
}

std::string ShadowPlan::uncachedWhy() const
{
    if (mUncached.empty()) return {};
    std::string which;
    // Lights are numbered from one in messages: index 0 reads "light 1".
    for (std::size_t i : mUncached) which += (which.empty() ? "" : ", ") + std::to_string(i + 1);
    return std::string(mUncached.size() > 1 ? "lights " : "light ") + which +
           " marched: a shadow cache follows one direction of light, which a point, spot or environment "
           "light does not have";
}

ShadowLattice ShadowPlan::colourLattice() const
{
    // Sized as if every cachable light turned out coloured, so the memory budget covers that case
    // too.
    return ShadowLattice::plan(mRegion, mMarch, mCachable.size(), 3);
}

double ShadowPlan::fillSamples() const
{
    if (!cached()) return 0.0;
    double samples = 0;
    for (std::size_t i : mCachable)
        samples += double(mGrey.points()) * double(mGrey.segment(mLights[i].direction, mMarch.shadowStep).samples);
    return samples;
}

ShadowCaches::ShadowCaches(const ShadowPlan& plan, const ShadowMedium& medium)
{
    // mCaches stays empty on this path, so of() gives null for every index.
    if (!plan.cached()) {
        mDescription = plan.exact();
        return;
    }
    mCaches.resize(plan.lights().size());
    std::optional<ShadowLattice> colour; // planned once, when a light first needs it
    for (std::size_t i : plan.cachable()) {
        const Light& light = plan.lights()[i];
        mCaches[i] = ShadowCache::fill(plan.greyLattice(), 1, medium, light, plan.march(), mEvaluations);
        // The plan's grey lattice is valid here, so null means the transmittance differed between
        // channels; the evaluations spent finding that out stay counted.
        if (mCaches[i]) continue;
        if (!colour) colour = plan.colourLattice();
        if (colour->valid()) mCaches[i] = ShadowCache::fill(*colour, 3, medium, light, plan.march(), mEvaluations);
        if (!mCaches[i]) mMarched.push_back(i);
    }
    // Must precede describe(), which reads mCached.
    mCached = std::size_t(std::count_if(mCaches.begin(), mCaches.end(), [](const auto& c) { return bool(c); }));
    mDescription = describe(plan);
}

// Defined here because the header only declares ScatteredLight, and destroying its unique_ptr
// needs the complete type.
ShadowCaches::~ShadowCaches() = default;

void ShadowCaches::scatter(std::unique_ptr<const ScatteredLight> light)
{
    // The light must not be null: it is read right after the move.
    mScattered = std::move(light);
    mEvaluations += mScattered->evaluations();
    mDescription += (mDescription.empty() ? "" : ", ") + mScattered->description();
}

std::string ShadowCaches::describe(const ShadowPlan& plan) const
{
    std::size_t coloured = 0;
    uint64_t points = 0;
    double cell = 0, bytes = 0;
    std::string exact;
    for (std::size_t i : plan.cachable()) {
        const ShadowCache* cache = mCaches[i].get();
        if (!cache) {
            exact = "light " + std::to_string(i + 1) + "'s shadows exact: its colour lattice would be too large";
            continue;
        }
        coloured += !cache->grey();
        const ShadowLattice& lattice = cache->lattice();
        points = std::max(points, lattice.points());
        cell = std::max(cell, lattice.cell());
        // A lattice's bytes cover all the cachable lights, so each filled cache adds one share:
        // with two lights, a grey lattice of 40 MB and a colour one of 120 MB give 20 + 60 = 80
        // MB.
        bytes += double(lattice.bytes()) / double(plan.cachable().size());
    }
    const std::string uncached = plan.uncachedWhy();
    if (!uncached.empty()) exact += (exact.empty() ? "" : "; ") + uncached;
    // A cached plan has at least one cachable light, so with no cache filled the loop has set a
    // reason.
    if (!mCached) return "exact shadows: " + exact;
    char text[200];
    const double p = double(points);
    // For example, 2,500,000 points print as "2.5 M" and 45,000 as "45 k".
    const double scale = p >= 1e6 ? 1e-6 : p >= 1e3 ? 1e-3 : 1.0;
    std::snprintf(text, sizeof text, "shadow cache: %.3g%s points per light, every %.3g units, %s%s", p * scale,
                  p >= 1e6 ? " M" : p >= 1e3 ? " k" : "", cell, formatBytes(uint64_t(bytes)).c_str(),
                  coloured ? " (coloured shadows)" : "");
    return exact.empty() ? std::string(text) : std::string(text) + "; " + exact;
}

} // namespace vdbshade::app
