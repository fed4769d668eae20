// A frame's shadow caches, one per light that shines (see shadow_cache.h):
// planned once from the frame's region, march and lights, then filled
// through the medium before any camera ray is traced, and from then on only
// read.
#pragma once

#include "march_settings.h"
#include "scene_settings.h"
#include "shadow_cache.h"
#include "volume_region.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace vdbshade::app {

class ScatteredLight;

/// Whether @a light gives any light: only then are its shadows shaded.
inline bool shines(const Light& light)
{
    return light.color * light.intensity != Vec3(0.0);
}

/// The lights whose shadows are shaded, by their place in @a lights: those
/// that shine.
std::vector<std::size_t> shiningLights(const std::vector<Light>& lights);

/// How a frame's shadows are shaded, planned from its region, march and
/// lights before anything is traced: from a cache per shining light on one
/// lattice, or by shadow rays from every camera step (and then why). The work
/// estimate counts what filling the caches takes from it, and the render
/// fills them from it (see ShadowCaches).
class ShadowPlan
{
public:
    ShadowPlan(const VolumeRegion& region, const MarchSettings& march, const std::vector<Light>& lights);

    const MarchSettings& march() const { return mMarch; }
    const std::vector<Light>& lights() const { return mLights; }
    /// The lights whose shadows are shaded, by their place in lights().
    const std::vector<std::size_t>& shining() const { return mShining; }
    /// Of those, the ones that no cache serves, all but directional lights:
    /// a cache is filled in slices across one direction of light, and theirs
    /// changes from point to point (or comes from everywhere). Their shadows
    /// are marched from the camera steps.
    const std::vector<std::size_t>& uncached() const { return mUncached; }
    /// The others, directional: those that a cache serves, when cached.
    const std::vector<std::size_t>& cachable() const { return mCachable; }

    /// Whether light @a light (by its place in lights()) comes only from
    /// the lattice of scattered light, with no shadow of its own: an
    /// environment light in fast scattering.
    bool fromLattice(std::size_t light) const;
    /// The shining lights whose shadows are shaded at all, by a cache or a
    /// shadow ray: all but those from the lattice.
    std::vector<std::size_t> marchedFromSteps() const;

    /// Whether the shadows come from caches: then greyLattice() is valid.
    bool cached() const { return mGrey.valid(); }
    /// The lattice of one value a point that every light's cache lies on
    /// while its shadows are grey.
    const ShadowLattice& greyLattice() const { return mGrey; }
    /// The lattice of three values a point, for a light whose shadows turn
    /// out coloured: planned when asked.
    ShadowLattice colourLattice() const;
    /// Why the uncached lights' shadows are marched; empty when there are none.
    std::string uncachedWhy() const;
    /// Shader samples that filling the caches takes, when cached: a
    /// segment's samples per lattice point and light (and a shadow ray from
    /// the few points beyond the lattice, not counted).
    double fillSamples() const;
    /// How the shadows are shaded when they are not cached: "exact shadows",
    /// with why when a cache was asked for; empty when no shadow is shaded
    /// (no light shines, or there is no volume).
    const std::string& exact() const { return mExact; }

private:
    VolumeRegion mRegion;
    MarchSettings mMarch;
    std::vector<Light> mLights;
    std::vector<std::size_t> mShining;
    std::vector<std::size_t> mCachable; ///< the shining directional lights
    std::vector<std::size_t> mUncached;
    ShadowLattice mGrey;
    std::string mExact;
};

/// A frame's shadow caches, one per shining light where its plan caches
/// them; filled once, then only read, from any thread.
class ShadowCaches
{
public:
    /// Fills a cache for every shining light of @a plan, when it caches
    /// them, through @a medium on the calling arena's threads: on the grey
    /// lattice, or, for a light whose transmittance turns out to differ
    /// between channels, on the colour lattice, planned once, when a light
    /// first needs it. A light whose colour lattice is not valid keeps its
    /// shadow rays.
    ShadowCaches(const ShadowPlan& plan, const ShadowMedium& medium);
    ~ShadowCaches();

    /// Takes the frame's scattered light of fast scattering (filled after
    /// the caches, which it reads), its evaluations and its description.
    void scatter(std::unique_ptr<const ScatteredLight> light);
    /// The frame's scattered light; null unless its scattering is fast.
    const ScatteredLight* scattered() const { return mScattered.get(); }

    /// The cache of light @a light (by its place in the plan's lights);
    /// null where the light's shadows are marched.
    const ShadowCache* of(std::size_t light) const
    {
        return light < mCaches.size() ? mCaches[light].get() : nullptr;
    }
    /// Whether any light's shadows come from a cache.
    bool any() const { return mCached > 0; }
    /// The shining lights (by their place in the plan's lights) whose
    /// shadows the plan caches but which are marched from the camera steps all
    /// the same: their shadows turned out coloured, and a colour lattice
    /// would be too large.
    std::vector<std::size_t> marched() const { return mMarched; }
    /// The shader evaluations that filling took.
    uint64_t evaluations() const { return mEvaluations; }
    /// What the shadows come from: "shadow cache: ..." with the lattices'
    /// points, spacing and memory, and which light's are exact and why; or
    /// the plan's exact(); then the scattered light's lattice, when there
    /// is one.
    const std::string& description() const { return mDescription; }

private:
    std::string describe(const ShadowPlan& plan) const;

    std::vector<std::unique_ptr<const ShadowCache>> mCaches; ///< per light; null where marched
    std::size_t mCached = 0;
    std::vector<std::size_t> mMarched;
    uint64_t mEvaluations = 0;
    std::string mDescription;
    std::unique_ptr<const ScatteredLight> mScattered;
};

} // namespace vdbshade::app
