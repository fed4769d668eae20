#include "shadow_cache.h"

#include "memory_estimate.h"

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <type_traits>
#include <vector>

namespace vdbshade::app {

namespace {

/// The caches' memory budget, all lights together: this share of the
/// density grid's memory, and at least kMinBudget. The render holds the
/// grid (its reader's copy) and the program's own 55 MB or so: a tenth
/// keeps a production cache's frame within one and a half times its grid.
constexpr double kBudgetShare = 0.1;
constexpr double kMinBudget = 16.0 * 1024 * 1024;
/// The lattice is made at most this many times coarser than the shadow step
/// asks to fit the budget; beyond, shadows are marched exactly.
constexpr int kMaxCoarsening = 4;
/// A small grid's lattice is made finer than the shadow step asks, down to
/// every voxel, while it holds at most this many points per light: filling
/// it costs less than a small image's camera rays, and a shadow keeps its
/// edges where a cell would be a large part of the volume.
constexpr double kFinePoints = 1e6;
/// Bytes of one value of a lattice point: a half, or three floats.
double valueBytes(int channels)
{
    return channels == 1 ? 2.0 : 12.0;
}
/// Evaluations along one point's segment, at most (a segment is a lattice
/// cell long or so; the shadow step is never far below a voxel).
constexpr int kMaxSegmentSamples = 64;

/// @a x rounded down into [lo, hi]; lo when it is not a number.
int clampedInt(double x, int lo, int hi)
{
    if (!(x >= lo)) return lo;
    return x >= hi ? hi : int(x);
}

int floorDiv(int a, int b)
{
    return a >= 0 ? a / b : -((-a + b - 1) / b);
}

openvdb::Mat4d scaled(const openvdb::Mat4d& m, double s)
{
    openvdb::Mat4d scale = openvdb::Mat4d::identity();
    scale.setToScale(openvdb::Vec3d(s));
    return m * scale; // row vectors: first m, then the scale
}

/// @a bytes as formatBytes says them; beyond what it takes, its largest.
std::string bytesText(double bytes)
{
    return formatBytes(bytes < 1.8e19 ? uint64_t(bytes) : std::numeric_limits<uint64_t>::max());
}

/// Appends to @a boxes the voxels (in the lattice's unit: index space with a
/// map, else world units over @a unit) that a lattice over @a region must
/// cover, where the march shades, and adds their count to @a voxels; false
/// when the box is too large to count in int.
bool coveredVoxels(const VolumeRegion& region, double unit, std::vector<openvdb::CoordBBox>& boxes, double& voxels)
{
    if (const Occupancy* map = region.occupancy.get()) {
        map->forEachMarkedBox([&](const openvdb::CoordBBox& b) {
            boxes.push_back(b);
            voxels += double(b.volume());
        });
        return true;
    }
    const BBox& box = region.bounds;
    int lo[3], hi[3];
    for (int axis = 0; axis < 3; ++axis) {
        const double a = std::floor(box.min()[axis] / unit), b = std::ceil(box.max()[axis] / unit);
        if (!(a >= -1e9 && b <= 1e9)) return false;
        lo[axis] = int(a);
        hi[axis] = int(b);
    }
    boxes.emplace_back(openvdb::Coord(lo[0], lo[1], lo[2]), openvdb::Coord(hi[0], hi[1], hi[2]));
    voxels += double(boxes.back().volume());
    return true;
}

/// The lattice points, every @a spacing voxels, around the voxels of @a boxes.
std::shared_ptr<openvdb::MaskTree> latticeTopology(const std::vector<openvdb::CoordBBox>& boxes, int spacing)
{
    auto topology = std::make_shared<openvdb::MaskTree>(false);
    for (const openvdb::CoordBBox& b : boxes) {
        // A shading point in voxel space x lies between lattice points
        // floor(x / spacing) and the one after; a voxel's samples reach
        // one voxel beyond it.
        const openvdb::Coord lo(floorDiv(b.min().x() - 1, spacing), floorDiv(b.min().y() - 1, spacing),
                                floorDiv(b.min().z() - 1, spacing));
        const openvdb::Coord hi(floorDiv(b.max().x() + 1, spacing) + 1, floorDiv(b.max().y() + 1, spacing) + 1,
                                floorDiv(b.max().z() + 1, spacing) + 1);
        topology->sparseFill(openvdb::CoordBBox(lo, hi), true, true);
    }
    return topology;
}

/// Bytes of a cache of @a channels values a point on @a topology, once its
/// tiles have become leaves, as they do when it is filled.
double cacheBytes(const openvdb::MaskTree& topology, int channels)
{
    double leaves = double(topology.leafCount());
    for (auto tile = topology.cbeginValueOn(); tile; ++tile)
        if (!tile.isVoxelValue()) leaves += double(tile.getVoxelCount()) / 512.0;
    return leaves * (512.0 * valueBytes(channels) + 192.0);
}

} // namespace

ShadowLattice ShadowLattice::plan(const VolumeRegion& region, const MarchSettings& march, std::size_t lights,
                                  int channels)
{
    ShadowLattice lattice;
    if (region.empty || lights == 0) {
        lattice.mWhy = "no light to cache";
        return lattice;
    }
    const Occupancy* map = region.occupancy.get();
    // On the grid's voxels where the empty-space map gives them, else on the
    // world's axes with the voxel size (or the camera step) as the unit.
    const double unit = map ? 1.0 : (region.voxelSize > 0 ? region.voxelSize : march.step);
    const double voxel = region.voxelSize > 0 ? region.voxelSize : march.step;
    const int first = clampedInt(0.75 * march.shadowStep / voxel + 0.5, 1, 1000000);
    const double budget =
        std::max(kMinBudget, kBudgetShare * double(map ? map->gridBytes() : 0)) / double(lights);
    std::vector<openvdb::CoordBBox> boxes;
    double voxels = 0;
    if (!coveredVoxels(region, unit, boxes, voxels)) {
        lattice.mWhy = "the volume box is too large for a shadow cache";
        return lattice;
    }

    int start = first;
    while (start > 1 && voxels / std::pow(double(start - 1), 3.0) <= kFinePoints) --start;
    double needed = 0;
    for (int spacing = start; spacing <= kMaxCoarsening * first; spacing += std::max(1, spacing / 4)) {
        // Points per voxel fall with the cube of the spacing; a lattice that
        // surely exceeds the budget is not built.
        const double s3 = double(spacing) * spacing * spacing;
        needed = voxels / s3 * valueBytes(channels);
        if (needed > budget) continue;
        std::shared_ptr<openvdb::MaskTree> topology = latticeTopology(boxes, spacing);
        needed = cacheBytes(*topology, channels);
        if (needed > budget) continue;
        const openvdb::Mat4d worldToUnit =
            map ? map->worldToIndex() : scaled(openvdb::Mat4d::identity(), 1.0 / unit);
        lattice.mTopology = std::move(topology);
        lattice.mSpacing = spacing;
        lattice.mWorldToLattice = scaled(worldToUnit, 1.0 / spacing);
        lattice.mLatticeToWorld = lattice.mWorldToLattice.inverse();
        lattice.mPoints = lattice.mTopology->activeVoxelCount();
        lattice.mBytes = uint64_t(needed * double(lights));
        lattice.mCell = double(spacing) * (map ? voxel : unit);
        return lattice;
    }
    lattice.mWhy = "a shadow cache would take " + bytesText(needed * double(lights)) +
                   ", more than its budget of " + bytesText(budget * double(lights));
    return lattice;
}

ShadowLattice::Segment ShadowLattice::segment(const Vec3& direction, double shadowStep) const
{
    const Vec3 v = mWorldToLattice.transform3x3(-direction.unit());
    const double across = std::max({std::abs(v.x()), std::abs(v.y()), std::abs(v.z())});
    Segment s;
    s.length = 1.0 / across;
    s.samples = clampedInt(std::ceil(s.length / shadowStep - 1e-9), 1, kMaxSegmentSamples);
    return s;
}

namespace {

/// A value of a cache's tree, per channel.
Vec3 channels(openvdb::math::half v)
{
    return Vec3(float(v));
}
Vec3 channels(const openvdb::Vec3s& v)
{
    return Vec3(v);
}

/// How a lattice's slices lie toward a light, and the segment from a point
/// to the slice one toward it: the same for every point of the lattice.
struct SliceGeometry
{
    Vec3 toLight;
    int a = 0, b = 1, c = 2; ///< the slices lie across axis a; b and c run along them
    int sign = 1;            ///< 1 when the light lies toward +a, else -1
    double h = 0;            ///< a segment's length, world units
    int samples = 1;         ///< a segment's samples
    double dt = 0;           ///< their spacing
    /// The slice one toward the light lies one along a and, in lattice
    /// cells, (ob + fb, oc + fc) across.
    int ob = 0, oc = 0;
    double fb = 0, fc = 0;

    SliceGeometry(const ShadowLattice& lattice, const Light& light, double shadowStep)
        : toLight(-light.direction.unit())
    {
        // The light's direction in lattice cells per world unit; the slices
        // lie across the axis along which it moves furthest.
        const Vec3 v = lattice.worldToLattice().transform3x3(toLight);
        for (int axis = 1; axis < 3; ++axis)
            if (std::abs(v[axis]) > std::abs(v[a])) a = axis;
        b = (a + 1) % 3;
        c = (a + 2) % 3;
        sign = v[a] > 0 ? 1 : -1;
        const ShadowLattice::Segment segment = lattice.segment(light.direction, shadowStep);
        h = segment.length;
        samples = segment.samples;
        dt = h / samples;
        const Vec3 w = v * h;
        ob = int(std::floor(w[b]));
        oc = int(std::floor(w[c]));
        fb = w[b] - ob;
        fc = w[c] - oc;
    }
};

/// Fills a cache's tree (the topology of its lattice, voxelized) with the
/// transmittance toward a light, slice after slice from the one nearest the
/// light, each slice's points in parallel from the slice before.
template <typename TreeT>
class SliceFill
{
public:
    SliceFill(TreeT& tree, const ShadowLattice& lattice, const ShadowMedium& medium, const Light& light,
              const MarchSettings& march)
        : mTree(tree), mLatticeToWorld(lattice.latticeToWorld()), mMedium(medium), mLight(light), mMarch(march),
          mBox(medium.shadowBox()), mSlices(lattice, light, march.shadowStep)
    {
    }

    /// Fills every point; false, as soon as it is found, when a one-channel
    /// tree would need a point whose channels differ. Adds the shader
    /// evaluations made to @a evaluations.
    bool fill(uint64_t& evaluations)
    {
        const std::vector<LeafType*> all = sliceOrder();
        for (std::size_t first = 0; first < all.size() && !mColoured;) {
            std::size_t last = first;
            while (last < all.size() && all[last]->origin()[mSlices.a] == all[first]->origin()[mSlices.a]) ++last;
            for (int step = 0; step < 8 && !mColoured; ++step)
                fillSlice(all.data() + first, last - first, mSlices.sign > 0 ? 7 - step : step);
            first = last;
        }
        evaluations += mMade.load();
        return !mColoured;
    }

private:
    using LeafType = typename TreeT::LeafNodeType;
    using ValueType = typename TreeT::ValueType;
    using Accessor = openvdb::tree::ValueAccessor<const TreeT, false>;
    static constexpr bool kGrey = std::is_same_v<ValueType, openvdb::math::half>;

    /// The leaves in layers across the slices' axis, nearest the light first.
    std::vector<LeafType*> sliceOrder() const
    {
        std::vector<LeafType*> all;
        mTree.getNodes(all);
        const int a = mSlices.a, sign = mSlices.sign;
        std::stable_sort(all.begin(), all.end(), [a, sign](const LeafType* x, const LeafType* y) {
            return sign > 0 ? x->origin()[a] > y->origin()[a] : x->origin()[a] < y->origin()[a];
        });
        return all;
    }

    /// Fills slice @a slice (0 to 7 across the leaves) of @a count leaves of
    /// one layer, in parallel.
    void fillSlice(LeafType* const* leaves, std::size_t count, int slice)
    {
        tbb::parallel_for(tbb::blocked_range<std::size_t>(0, count), [&](const tbb::blocked_range<std::size_t>& r) {
            Accessor acc(mTree);
            uint64_t evaluated = 0;
            for (std::size_t i = r.begin(); i != r.end() && !mColoured; ++i) fillLeaf(*leaves[i], slice, acc, evaluated);
            mMade += evaluated;
        });
    }

    /// Fills the points of @a leaf in slice @a slice.
    void fillLeaf(LeafType& leaf, int slice, Accessor& acc, uint64_t& evaluated)
    {
        for (int j = 0; j < 8; ++j)
            for (int k = 0; k < 8; ++k) {
                openvdb::Coord ijk = leaf.origin();
                ijk[mSlices.a] += slice;
                ijk[mSlices.b] += j;
                ijk[mSlices.c] += k;
                const openvdb::Index offset = LeafType::coordToOffset(ijk);
                if (!leaf.isValueOn(offset)) continue;
                const Vec3 upstream = upstreamLight(acc, ijk, evaluated);
                Vec3 result = upstream;
                // Past the cutoff a shadow ray stops marching; so does the cache.
                if (!(upstream.x() < mMarch.cutoff && upstream.y() < mMarch.cutoff && upstream.z() < mMarch.cutoff)) {
                    const Vec3 depth = segmentDepth(mLatticeToWorld.transform(Vec3(ijk.x(), ijk.y(), ijk.z())),
                                                    evaluated);
                    for (int ch = 0; ch < 3; ++ch)
                        if (depth[ch] > 0.0) result[ch] *= std::exp(-depth[ch]);
                }
                if constexpr (kGrey) {
                    if (!(result.x() == result.y() && result.y() == result.z())) {
                        mColoured = true;
                        break;
                    }
                    leaf.setValueOnly(offset, openvdb::math::half(float(result.x())));
                } else {
                    leaf.setValueOnly(offset, openvdb::Vec3s(result));
                }
            }
    }

    /// The transmittance at lattice point @a ijk's place in the slice one
    /// toward the light, bilinear between the four points around it there.
    Vec3 upstreamLight(Accessor& acc, const openvdb::Coord& ijk, uint64_t& evaluated) const
    {
        const SliceGeometry& g = mSlices;
        Vec3 upstream(0.0);
        for (int db = 0; db < 2; ++db)
            for (int dc = 0; dc < 2; ++dc) {
                const double weight = (db ? g.fb : 1.0 - g.fb) * (dc ? g.fc : 1.0 - g.fc);
                if (weight == 0.0) continue;
                openvdb::Coord q = ijk;
                q[g.a] += g.sign;
                q[g.b] += g.ob + db;
                q[g.c] += g.oc + dc;
                ValueType t;
                Vec3 value;
                if (acc.probeValue(q, t)) {
                    value = channels(t);
                } else {
                    // Off the lattice: a shadow ray in the steps of the
                    // segments, so that the light is sampled as on the lattice.
                    const Vec3 p = mLatticeToWorld.transform(Vec3(q.x(), q.y(), q.z()));
                    const Vec3 depth = mMedium.shadowDepth(p, -mLight.direction, HUGE_VAL, g.dt, 0.5, evaluated);
                    value = Vec3(std::exp(-depth.x()), std::exp(-depth.y()), std::exp(-depth.z()));
                }
                upstream += weight * value;
            }
        return upstream;
    }

    /// The optical depth of the segment from @a p to the slice one toward
    /// the light. Shadow rays end at the volume's box; so do the segments,
    /// their samples spread over what is inside.
    Vec3 segmentDepth(const Vec3& p, uint64_t& evaluated) const
    {
        const SliceGeometry& g = mSlices;
        Interval inside{0.0, g.h};
        Vec3 depth(0.0);
        if (clipToBox(mBox.min(), mBox.max(), p, g.toLight, inside)) {
            const double part = (inside.t1 - inside.t0) / g.samples;
            for (int s = 0; s < g.samples; ++s)
                depth += mMedium.shadowExtinction(p + g.toLight * (inside.t0 + (s + 0.5) * part)) * part;
            evaluated += g.samples;
        }
        return depth;
    }

    TreeT& mTree;
    const openvdb::Mat4d& mLatticeToWorld;
    const ShadowMedium& mMedium;
    const Light& mLight;
    const MarchSettings& mMarch;
    const BBox& mBox;
    const SliceGeometry mSlices;
    std::atomic<uint64_t> mMade{0};
    std::atomic<bool> mColoured{false};
};

/// A cache's tree over @a lattice, every point at full light until filled.
template <typename TreeT>
std::unique_ptr<TreeT> latticeTree(const ShadowLattice& lattice, const typename TreeT::ValueType& light)
{
    auto tree = std::make_unique<TreeT>(lattice.topology(), light, openvdb::TopologyCopy());
    tree->voxelizeActiveTiles();
    return tree;
}

} // namespace

std::unique_ptr<const ShadowCache> ShadowCache::fill(const ShadowLattice& lattice, int channels,
                                                     const ShadowMedium& medium, const Light& light,
                                                     const MarchSettings& march, uint64_t& evaluations)
{
    if (!lattice.valid()) return nullptr;
    std::unique_ptr<ShadowCache> cache(new ShadowCache);
    cache->mLattice = lattice;
    cache->mIsGrey = channels == 1;
    if (cache->mIsGrey) {
        cache->mGreyTree = latticeTree<GreyTree>(lattice, openvdb::math::half(1.0f));
        if (!SliceFill<GreyTree>(*cache->mGreyTree, lattice, medium, light, march).fill(evaluations)) return nullptr;
    } else {
        cache->mColourTree = latticeTree<openvdb::Vec3STree>(lattice, openvdb::Vec3s(1.0f));
        SliceFill<openvdb::Vec3STree>(*cache->mColourTree, lattice, medium, light, march).fill(evaluations);
    }
    return cache;
}

ShadowCache::Reader::Reader(const ShadowCache& cache) : mCache(&cache)
{
    if (cache.mIsGrey) mGrey.emplace(*cache.mGreyTree);
    else mColour.emplace(*cache.mColourTree);
}

namespace {

/// The trilinear blend at lattice point @a i plus @a f (each in [0, 1)) of
/// the values that @a acc reads: straight from the leaf's buffer when the
/// eight lie in one leaf (seven in eight of the points inside), else one
/// by one.
template <typename Accessor>
Vec3 trilinear(Accessor& acc, const openvdb::Coord& i, const Vec3& f)
{
    using LeafType = typename Accessor::TreeType::LeafNodeType;
    Vec3 values[8];
    const LeafType* leaf = ((i.x() & 7) != 7 && (i.y() & 7) != 7 && (i.z() & 7) != 7)
                               ? acc.template probeConstNode<LeafType>(i)
                               : nullptr;
    if (leaf) {
        // Offsets run z fastest, then y (8), then x (64).
        const auto* v = leaf->buffer().data() + LeafType::coordToOffset(i);
        const int offsets[8] = {0, 1, 8, 9, 64, 65, 72, 73};
        for (int k = 0; k < 8; ++k) values[k] = channels(v[offsets[k]]);
    } else {
        for (int k = 0; k < 8; ++k) values[k] = channels(acc.getValue(i.offsetBy(k >> 2, (k >> 1) & 1, k & 1)));
    }
    // Along z, then y, then x.
    Vec3 yz[4];
    for (int k = 0; k < 4; ++k) yz[k] = values[2 * k] + (values[2 * k + 1] - values[2 * k]) * f.z();
    const Vec3 x0 = yz[0] + (yz[1] - yz[0]) * f.y();
    const Vec3 x1 = yz[2] + (yz[3] - yz[2]) * f.y();
    return x0 + (x1 - x0) * f.x();
}

} // namespace

Vec3 ShadowCache::Reader::at(const Vec3& p)
{
    const Vec3 x = mCache->mLattice.worldToLattice().transform(p);
    const Vec3 lo(std::floor(x.x()), std::floor(x.y()), std::floor(x.z()));
    if (!(std::abs(lo.x()) < 1e9 && std::abs(lo.y()) < 1e9 && std::abs(lo.z()) < 1e9)) return Vec3(1.0);
    const openvdb::Coord i(int(lo.x()), int(lo.y()), int(lo.z()));
    return mGrey ? trilinear(*mGrey, i, x - lo) : trilinear(*mColour, i, x - lo);
}

} // namespace vdbshade::app
