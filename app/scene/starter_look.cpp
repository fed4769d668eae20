#include "starter_look.h"

#include "blackbody_lut.h"
#include "grid_file.h"
#include "plugin_nodes.h"

#include <openvdb/tools/Interpolation.h>

#include <algorithm>
#include <cmath>
#include <optional>

namespace vdbshade::app {

namespace {

/// The coarse image whose rays are measured: enough rays to find a median
/// and a bright tail, few enough to read a frame in a blink.
constexpr int kRaysHigh = 30;
/// Steps across the volume's box along its diagonal.
constexpr double kStepsPerDiagonal = 160.0;
/// A ray is on the silhouette when its depth is above this fraction of the
/// frame's deepest.
constexpr double kSilhouette = 1e-3;
/// The percentile of the fire's rays brought to kHotRadiance.
constexpr double kHotPercentile = 0.99;

/// The raw samples along one ray of one frame: the density grid's and the
/// fire grid's values at each step (the fire's 0 without one).
struct RaySamples
{
    std::vector<float> density;
    std::vector<float> fire;
};

/// One frame as measured: its rays' samples, the length of a step.
struct FrameSamples
{
    std::vector<RaySamples> rays;
    double step = 0;
};

/// @a q of @a values (0 to 1), by the nearest rank; 0 for none.
double quantile(std::vector<double> values, double q)
{
    if (values.empty()) return 0.0;
    const std::size_t k = std::min(values.size() - 1, std::size_t(q * double(values.size())));
    std::nth_element(values.begin(), values.begin() + std::ptrdiff_t(k), values.end());
    return values[k];
}

openvdb::FloatGrid::ConstPtr readFloatGrid(const std::filesystem::path& file, const std::string& name)
{
    GridParts parts;
    parts.whole = true;
    return openvdb::GridBase::grid<openvdb::FloatGrid>(readGrid(file, name, parts).whole);
}

/// A grid's samples in world space (thread-safe and uncached: one ray at a
/// time here).
using WorldSampler = openvdb::tools::GridSampler<openvdb::FloatTree, openvdb::tools::BoxSampler>;

/// The samples of the frame in @a file along the camera's coarse rays,
/// through the box of the density's active voxels; nothing when its
/// density can't be read. Widens @a fireValues by its fire's range.
std::optional<FrameSamples> sampleFrame(const LookInput& input, const std::filesystem::path& file,
                                        ValueRange& fireValues)
{
    const openvdb::FloatGrid::ConstPtr density = readFloatGrid(file, input.density);
    if (!density) return std::nullopt;
    const openvdb::FloatGrid::ConstPtr fire =
        input.fire.empty() ? nullptr : input.fireIsDensity ? density : readFloatGrid(file, input.fire);
    if (fire) {
        const ValueRange r = valueRangeOf(*fire);
        if (r.known) {
            fireValues.min = fireValues.known ? std::min(fireValues.min, r.min) : r.min;
            fireValues.max = fireValues.known ? std::max(fireValues.max, r.max) : r.max;
            fireValues.known = true;
        }
    }
    FrameSamples frame;
    const openvdb::CoordBBox index = density->evalActiveVoxelBoundingBox();
    if (index.empty()) return frame;
    const BBox box = worldBox(density->transform(), index, 1.0);
    frame.step = box.extents().length() / kStepsPerDiagonal;
    const WorldSampler densityAt(density->tree(), density->transform());
    std::optional<WorldSampler> fireAt;
    if (fire) fireAt.emplace(fire->tree(), fire->transform());

    const Camera& cam = input.camera;
    const Vec3 forward = (cam.lookAt - cam.position).unit();
    const Vec3 right = forward.cross(cam.up).unit();
    const Vec3 up = right.cross(forward);
    const double tanHalf = std::tan(0.5 * cam.fov * M_PI / 180.0);
    const int wide = std::max(1, int(std::lround(kRaysHigh * input.aspect)));
    for (int y = 0; y < kRaysHigh; ++y)
        for (int x = 0; x < wide; ++x) {
            const double sx = (2.0 * (x + 0.5) / wide - 1.0) * tanHalf * input.aspect;
            const double sy = (1.0 - 2.0 * (y + 0.5) / kRaysHigh) * tanHalf;
            const Vec3 dir = (forward + right * sx + up * sy).unit();
            Interval span{0.0, 1e300};
            if (!clipToBox(box.min(), box.max(), cam.position, dir, span)) continue;
            RaySamples ray;
            for (double t = span.t0 + 0.5 * frame.step; t < span.t1; t += frame.step) {
                const Vec3 p = cam.position + dir * t;
                ray.density.push_back(densityAt.wsSample(p));
                ray.fire.push_back(fireAt ? fireAt->wsSample(p) : 0.0f);
            }
            frame.rays.push_back(std::move(ray));
        }
    return frame;
}

/// The density the shader gets from a raw sample.
double densityOf(const LookInput& input, const KelvinMapping& fire, const RaySamples& ray, std::size_t i)
{
    // Infinities and NaNs left out, as from the ranges.
    if (!std::isfinite(ray.density[i])) return 0.0;
    if (!input.fireIsDensity) return std::max(0.0, double(ray.density[i]));
    return std::clamp((ray.density[i] - fire.lo) / (fire.hi - fire.lo), 0.0, 1.0);
}

/// The median, over the frames, of each frame's median depth over its
/// silhouette (the upper one of an even count: rather thin than blown out).
double medianDepth(const LookInput& input, const KelvinMapping& fire, const std::vector<FrameSamples>& frames)
{
    std::vector<double> medians;
    for (const FrameSamples& frame : frames) {
        std::vector<double> depths;
        for (const RaySamples& ray : frame.rays) {
            double depth = 0;
            for (std::size_t i = 0; i < ray.density.size(); ++i) depth += densityOf(input, fire, ray, i) * frame.step;
            depths.push_back(depth);
        }
        const double deepest = depths.empty() ? 0.0 : *std::max_element(depths.begin(), depths.end());
        if (!(deepest > 0)) continue;
        depths.erase(std::remove_if(depths.begin(), depths.end(), [&](double d) { return d <= kSilhouette * deepest; }),
                     depths.end());
        medians.push_back(quantile(depths, 0.5));
    }
    return quantile(medians, 0.5);
}

/// The blackbody's colour table as the starter scene's node builds it.
std::vector<float> blackbodyTable()
{
    std::vector<float> lut(kBlackbodyLutFloats);
    BuildBlackbodyLut(lut.data(), nodes::kBlackbodyEyeAdoptation, nodes::kBlackbodyPhysicalIntensity, true,
                      RGB{1.0f, 1.0f, 1.0f});
    return lut;
}

/// The glow that brings the fire's bright rays to kHotRadiance, at
/// @a extinction: each ray's red emission, attenuated on the way out, with
/// a glow of 1.
double glowOf(const LookInput& input, const KelvinMapping& fire, const std::vector<FrameSamples>& frames,
              double extinction)
{
    const std::vector<float> lut = blackbodyTable();
    std::vector<double> radiances;
    for (const FrameSamples& frame : frames)
        for (const RaySamples& ray : frame.rays) {
            double radiance = 0, depth = 0;
            for (std::size_t i = 0; i < ray.fire.size(); ++i) {
                const double d = densityOf(input, fire, ray, i) * extinction * frame.step;
                if (!std::isfinite(ray.fire[i])) continue;
                const double f = std::clamp((ray.fire[i] - fire.lo) / (fire.hi - fire.lo), 0.0, 1.0);
                const double kelvin = fire.kelvin.lo + f * (fire.kelvin.hi - fire.kelvin.lo);
                const int entry = std::clamp(int(kelvin), 0, kBlackbodyLutSize - 1);
                radiance += lut[std::size_t(3 * entry)] * d * std::exp(-depth);
                depth += d;
            }
            if (radiance > 0) radiances.push_back(radiance);
        }
    const double bright = quantile(radiances, kHotPercentile);
    return bright > 0 ? kHotRadiance / bright : 0.0;
}

} // namespace

std::vector<std::size_t> lookFrameIndices(std::size_t count)
{
    std::vector<std::size_t> picked;
    const std::size_t n = std::min(count, kLookFrames);
    for (std::size_t i = 0; i < n; ++i) picked.push_back(n == 1 ? 0 : i * (count - 1) / (n - 1));
    return picked;
}

StarterLook measureLook(const LookInput& input)
{
    StarterLook look;
    std::vector<FrameSamples> frames;
    for (const std::filesystem::path& file : input.files) {
        std::optional<FrameSamples> frame;
        try {
            frame = sampleFrame(input, file, look.fireValues);
        } catch (const VdbFileError&) {
            continue; // a damaged frame is told of when it is rendered
        }
        if (!frame) continue;
        ++look.framesRead;
        frames.push_back(std::move(*frame));
    }
    look.fire = kelvinMappingOf(look.fireValues, input.kelvin);
    look.medianDepth = medianDepth(input, look.fire, frames);
    if (look.medianDepth > 0) look.extinction = kMedianDepth / look.medianDepth;
    if (!input.fire.empty() && look.extinction > 0) look.glow = glowOf(input, look.fire, frames, look.extinction);
    return look;
}

} // namespace vdbshade::app
