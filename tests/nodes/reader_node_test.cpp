// The three grid reader nodes through the host, from the dlopen-ed plug-in,
// on fixture files written here with OpenVDB and on real files from other
// tools.

#include "test_support.h"

#include <openvdb/openvdb.h>
#include <openvdb/tools/Interpolation.h>

#include <cmath>
#include <set>
#include <thread>

using namespace vdbshade;
using host::Severity;

namespace {

// The eight-voxel blend, written out from its definition: four blends along
// z, two along y, one along x; each takes the difference in the value type,
// scales it by the weight in double and converts back before adding.
template <typename TreeT>
typename TreeT::ValueType referenceTrilinear(const TreeT& tree, const openvdb::Vec3d& ijk)
{
    using V = typename TreeT::ValueType;
    // Floor, not truncation, keeps the weights in [0, 1) below zero too: index -0.3 gives corner
    // -1 and weight 0.7.
    const openvdb::Coord c = openvdb::Coord::floor(ijk);
    const openvdb::Vec3d w = ijk - c.asVec3d();
    // getValue answers the background for a coordinate the tree does not store, so the eight reads
    // need no bounds check at the edge of the data.
    auto at = [&](int i, int j, int k) { return tree.getValue(c.offsetBy(i, j, k)); };
    // The conversion back to V after every blend is part of the result. With int32, a = 3, b = -2
    // and weight 0.5 give -2.5, cut to -2, so the answer is 1. Carrying doubles through to the end
    // would give other integers, and other last bits for floats.
    auto blend = [](const V& a, const V& b, double weight) {
        OPENVDB_NO_TYPE_CONVERSION_WARNING_BEGIN
        return V(a + V((b - a) * weight));
        OPENVDB_NO_TYPE_CONVERSION_WARNING_END
    };
    // x0 is the blended face at the lower x and x1 the one at the upper x. Because each step
    // rounds, swapping the axis order can change the value.
    const V x0 = blend(blend(at(0, 0, 0), at(0, 0, 1), w[2]), blend(at(0, 1, 0), at(0, 1, 1), w[2]), w[1]);
    const V x1 = blend(blend(at(1, 0, 0), at(1, 0, 1), w[2]), blend(at(1, 1, 0), at(1, 1, 1), w[2]), w[1]);
    return blend(x0, x1, w[0]);
}

// The message OpenVDB gives for a path, as the reader must pass it on.
std::string openvdbOpenError(const std::string& path, const std::string& grid)
{
    // Repeats the open and the read in the test process and keeps the text of whichever throws
    // first: open for a missing file, readGrid for a missing grid. If both succeed the result is
    // empty, which callers must not take for an expected message.
    try {
        openvdb::io::File file(path);
        file.open(false);
        file.readGrid(grid);
    } catch (const openvdb::Exception& e) {
        return e.what();
    }
    return {};
}

class ReaderNode : public test::PluginTest
{
protected:
    // OpenVDB has to know its grid types before a file is written or read. The suites derived from
    // this fixture inherit the call, and repeating it does no harm.
    static void SetUpTestSuite() { openvdb::initialize(); }

    void SetUp() override
    {
        test::PluginTest::SetUp();
        // A float, a vec3s, an int32 and a double grid in one file, on a
        // translated transform with half-unit voxels.
        auto xform = openvdb::math::Transform::createLinearTransform(0.5);
        // The shift is applied after the scale, so world = 0.5 * index + (1, -2, 0.25). Voxel (3,
        // -1, 4) sits at (2.5, -2.5, 2.25), and these numbers are exact in float.
        xform->postTranslate(openvdb::Vec3d(1.0, -2.0, 0.25));
        // The backgrounds of these first three grids are non-zero, which keeps "outside the data"
        // apart from the zero that a failed reader answers.
        auto density = openvdb::FloatGrid::create(-0.25f);
        auto vel = openvdb::Vec3SGrid::create(openvdb::Vec3s(0, 0, -1));
        auto flags = openvdb::Int32Grid::create(-7);
        auto dbl = openvdb::DoubleGrid::create(0.0);
        // Fills indices -2 to 5 on each axis, 512 voxels that cross zero, so negative coordinates
        // are sampled as well. In world space x runs from 0 to 3.5, y from -3 to 0.5 and z from
        // -0.75 to 2.75.
        for (int i = -2; i < 6; ++i)
            for (int j = -2; j < 6; ++j)
                for (int k = -2; k < 6; ++k) {
                    const openvdb::Coord c(i, j, k);
                    density->tree().setValue(c, float(i) * 0.37f + float(j * j) * 0.11f - float(k) * 0.73f);
                    vel->tree().setValue(c, openvdb::Vec3s(float(i), float(j) * 0.5f, float(i * k)));
                    // The remainder keeps the sign of the left side: i = -2, j = -2, k = 5 gives
                    // -45 % 11 = -1. Flags of both signs exercise the cut towards zero in the
                    // integer blend.
                    flags->tree().setValue(c, (i * 7 + j * 3 - k * 5) % 11);
                    dbl->tree().setValue(c, double(i + j + k));
                }
        density->setName("density");
        vel->setName("vel");
        flags->setName("flags");
        dbl->setName("dbl");
        openvdb::GridPtrVec grids;
        for (openvdb::GridBase::Ptr g : {openvdb::GridBase::Ptr(density), openvdb::GridBase::Ptr(vel),
                                         openvdb::GridBase::Ptr(flags), openvdb::GridBase::Ptr(dbl)}) {
            // All four grids point at the same transform object, so a later change made through
            // one of them would show in the others.
            g->setTransform(xform);
            grids.push_back(g);
        }
        openvdb::io::File(dir.path() / "grids.vdb").write(grids);
        // The grids in memory stay as the reference the nodes are compared with. The double grid
        // is not kept, since it only serves as a type that the scalar reader must refuse.
        mDensity = density;
        mVel = vel;
        mFlags = flags;
    }

    // Creates a reader and sets its parameters, but opens nothing yet. The file is read during
    // universe->update(), so call this first, then update, then evaluate. The file name goes in
    // without ".vdb", which the reader appends, and the frame matters only where a name holds a $F
    // token.
    Node* reader(const char* type, const std::string& name, const std::string& path, const std::string& file,
                 const std::string& grid, int frame = 1)
    {
        Node* n = create(type, name);
        universe->setString(n, "FilePath", path);
        universe->setString(n, "FileName", file);
        universe->setString(n, "GridName", grid);
        universe->setInt(n, "CurrentFrame", frame);
        return n;
    }

    // Points spread over the data and around it, off the voxel centres.
    static std::vector<Vector> probePoints()
    {
        std::vector<Vector> pts;
        // x runs from -0.6 to about 4.59 and y from -3.4 to about 1.52, past the data on both
        // sides; z starts at -1, just below it. The remainders by 97 and 151 make y and z cycle at
        // different lengths, so the points do not fall on one line.
        for (int n = 0; n < 400; ++n)
            pts.push_back(Vector{-0.6f + 0.013f * float(n), -3.4f + 0.0171f * float(n % 97) * 3.0f,
                                 -1.0f + 0.021f * float((n * 37) % 151)});
        return pts;
    }

    test::TempDir dir;
    openvdb::FloatGrid::Ptr mDensity;
    openvdb::Vec3SGrid::Ptr mVel;
    openvdb::Int32Grid::Ptr mFlags;
};

// Widens the float position to double before applying the inverse transform. The reference must
// start from the same float point that the node receives, or the weights would differ.
openvdb::Vec3d indexOf(const openvdb::GridBase& g, const Vector& p)
{
    return g.transform().worldToIndex(openvdb::Vec3d(p.x, p.y, p.z));
}

} // namespace

TEST_F(ReaderNode, SamplesEachValueTypeLikeTheTrilinearBlend)
{
    const std::string path = dir.path().string();
    Node* f = reader("VDBGridReaderScalar_ai", "f", path, "grids", "density");
    Node* v = reader("VDBGridReaderVec3_ai", "v", path, "grids", "vel");
    Node* i = reader("VDBGridReaderInt_ai", "i", path, "grids", "flags");
    universe->update();
    // A successful load is silent: not even an informational message is expected.
    EXPECT_TRUE(log.messages().empty());

    for (const Vector& p : probePoints()) {
        // Compared for equality, without a tolerance, so the node has to follow the same order of
        // blends and roundings as referenceTrilinear.
        EXPECT_EQ(eval(f, p).result.flt, referenceTrilinear(mDensity->tree(), indexOf(*mDensity, p)));
        const openvdb::Vec3s want = referenceTrilinear(mVel->tree(), indexOf(*mVel, p));
        const Vector got = eval(v, p).result.vec;
        EXPECT_EQ(openvdb::Vec3s(got.x, got.y, got.z), want);
        EXPECT_EQ(eval(i, p).result.i, referenceTrilinear(mFlags->tree(), indexOf(*mFlags, p)));
    }
    // A voxel centre gives the voxel; far outside gives the background, on
    // every kind of ray.
    const openvdb::Vec3d centre = mDensity->transform().indexToWorld(openvdb::Coord(3, -1, 4));
    // The centre converts to float without loss, so all three weights are zero and each blend
    // returns its first argument unchanged.
    const Vector c{float(centre.x()), float(centre.y()), float(centre.z())};
    EXPECT_EQ(eval(f, c, RAY_SHADOW).result.flt, mDensity->tree().getValue(openvdb::Coord(3, -1, 4)));
    EXPECT_EQ(eval(f, Vector{1e6f, 0, 0}).result.flt, -0.25f);
    EXPECT_EQ(eval(i, Vector{0, -1e6f, 0}).result.i, -7);
    EXPECT_EQ(eval(v, Vector{0, 0, 5e5f}).result.vec.z, -1.0f);
    // This and the next two points have no index that fits a 32-bit coordinate: 3e38 in world
    // units is about 6e38 in index space. The expected value is therefore the literal background
    // and not a call to referenceTrilinear, whose floor has no defined result there.
    EXPECT_EQ(eval(f, Vector{NAN, 0, 0}).result.flt, -0.25f);
    EXPECT_EQ(eval(f, Vector{INFINITY, 0, 0}).result.flt, -0.25f);
    EXPECT_EQ(eval(f, Vector{3e38f, 0, 0}).result.flt, -0.25f);
}

struct FailureCase
{
    // Also becomes the suffix of the test name, so it may hold only letters, digits and
    // underscores and must be unique in the list.
    const char* name;
    const char* type;
    std::string file, grid;
    std::string expected; // empty: OpenVDB's own message for that path and grid
};

// GoogleTest finds this overload through the type's namespace and prints the case name where it
// would otherwise dump the bytes of the struct.
void PrintTo(const FailureCase& c, std::ostream* os)
{
    *os << c.name;
}

class ReaderFailure : public ReaderNode, public ::testing::WithParamInterface<FailureCase>
{};

TEST_P(ReaderFailure, LogsOneWarningAndAnswersZero)
{
    const FailureCase& c = GetParam();
    const std::string path = dir.path().string();
    Node* n = reader(c.type, "r", path, c.file, c.grid);
    universe->update();

    // The expected path is joined as the reader joins it: folder, slash, name, extension. Asking
    // OpenVDB for its own message keeps the test independent of the wording of the installed
    // version.
    const std::string expected =
        c.expected.empty() ? openvdbOpenError(path + "/" + c.file + ".vdb", c.grid) : c.expected;
    // An empty text here means OpenVDB opened the file and found the grid, so the case would not
    // describe a failure at all.
    ASSERT_FALSE(expected.empty());
    EXPECT_EQ(log.texts(Severity::Warning), std::vector<std::string>{expected});
    // Together with the line above, this rules out further messages of any severity.
    EXPECT_EQ(log.messages().size(), 1u);

    // Both points lie within the voxels of grids.vdb, at indices (0, 2, 1.5) and (2, 4, 2.5), so a
    // grid accepted by mistake would be sampled in its data.
    for (const Vector& p : {Vector{1, -1, 1}, Vector{2, 0, 1.5f}}) {
        ShaderGlobals sg = host::makeShaderGlobals(p);
        // The result is filled with nines first, so a zero afterwards must have been written by
        // the node and is not a leftover.
        sg.result.vec = Vector{9, 9, 9};
        universe->evaluate(n, sg);
        if (std::string(c.type) == "VDBGridReaderVec3_ai") {
            EXPECT_EQ(sg.result.vec.x, 0.0f);
            EXPECT_EQ(sg.result.vec.y, 0.0f);
            EXPECT_EQ(sg.result.vec.z, 0.0f);
        } else {
            EXPECT_EQ(sg.result.i, 0); // 0 and 0.0f share their bits
        }
    }
}

// Cases with an empty last field expect OpenVDB's message, the others the reader's own text about
// the type. The double grid shows that a reader wants its exact value type and does not narrow. A
// new type mismatch needs its text here, because OpenVDB itself reads such a grid without
// complaint.
INSTANTIATE_TEST_SUITE_P(
    Nodes, ReaderFailure,
    ::testing::Values(
        FailureCase{"missing_file", "VDBGridReaderScalar_ai", "nothere", "density", ""},
        FailureCase{"missing_grid", "VDBGridReaderScalar_ai", "grids", "smoke", ""},
        FailureCase{"float_grid_as_int", "VDBGridReaderInt_ai", "grids", "density",
                    "[VDB][IO]: Specified grid has non-int32 datatype!"},
        FailureCase{"float_grid_as_vec3", "VDBGridReaderVec3_ai", "grids", "density",
                    "[VDB][IO]: Specified grid has non-vec3s datatype!"},
        FailureCase{"vec3_grid_as_float", "VDBGridReaderScalar_ai", "grids", "vel",
                    "[VDB][IO]: Specified grid has non-float datatype!"},
        FailureCase{"double_grid_as_float", "VDBGridReaderScalar_ai", "grids", "dbl",
                    "[VDB][IO]: Specified grid has non-float datatype!"},
        FailureCase{"missing_vec3", "VDBGridReaderVec3_ai", "grids", "nope", ""}),
    [](const ::testing::TestParamInfo<FailureCase>& p) { return std::string(p.param.name); });

TEST_F(ReaderNode, DefaultParametersLookForDotVdbAtTheRoot)
{
    Node* n = create("VDBGridReaderScalar_ai", "r");
    universe->update();
    EXPECT_EQ(log.texts(Severity::Warning), std::vector<std::string>{openvdbOpenError("/.vdb", "")});
    EXPECT_EQ(eval(n, Vector{0, 0, 0}).result.flt, 0.0f);
}

TEST_F(ReaderNode, FrameTokensExpandInFileAndGridNamesAndPercentStaysVerbatim)
{
    // A sequence file in a folder whose name would be a format string.
    const std::filesystem::path odd = dir.path() / "100%d %s%n";
    // Writing a grid does not create folders, so this has to come first. Had the path been used as
    // a format string anywhere, the percent signs in it would be altered or read arguments that do
    // not exist.
    std::filesystem::create_directories(odd);
    auto g = openvdb::FloatGrid::create(0.0f);
    // The grid keeps its default transform with unit voxels, so the world origin is exactly voxel
    // (0, 0, 0) and the sample is 4.5 without blending.
    g->tree().setValue(openvdb::Coord(0, 0, 0), 4.5f);
    g->setName("density_03");
    openvdb::io::File((odd / "seq.0003.vdb").string()).write({g});

    // At frame 3, $F4 becomes 0003 and $F2 becomes 03, which gives seq.0003.vdb and density_03.
    // The second node asks for frame 4, for which no file was written.
    Node* ok = reader("VDBGridReaderScalar_ai", "ok", odd.string(), "seq.$F4", "density_$F2", 3);
    Node* missing = reader("VDBGridReaderScalar_ai", "missing", odd.string(), "seq.$F4", "density", 4);
    universe->update();
    EXPECT_EQ(eval(ok, Vector{0, 0, 0}).result.flt, 4.5f);
    const std::vector<std::string> warnings = log.texts(Severity::Warning);
    // Two nodes were updated but one warning is expected, so the reader that found its file must
    // stay silent.
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0], openvdbOpenError(odd.string() + "/seq.0004.vdb", "density"));
    EXPECT_NE(warnings[0].find("100%d %s%n/seq.0004.vdb"), std::string::npos) << warnings[0];
    EXPECT_EQ(eval(missing, Vector{0, 0, 0}).result.flt, 0.0f);
}

TEST_F(ReaderNode, LocalDataIsOneSlotFromTheAllocatorUntilFinish)
{
    Node* n = reader("VDBGridReaderInt_ai", "r", dir.path().string(), "grids", "flags");
    // Taken after the node is created and before the update, so the difference counts only what
    // the update allocates.
    const std::size_t before = host::MemoryAccount::outstanding();
    universe->update();
    ASSERT_NE(host::nodeLocalData(n), nullptr);
    // Exactly one more block: the grid data itself does not pass through the host's allocator.
    ASSERT_EQ(host::MemoryAccount::outstanding(), before + 1);
    bool found = false;
    for (const host::Allocation& a : host::MemoryAccount::blocks())
        if (a.block == host::nodeLocalData(n)) {
            found = true;
            // The slot has room for one pointer and nothing else.
            EXPECT_EQ(a.size, sizeof(void*));
            EXPECT_EQ(a.file, "ai_VDBReaderInt.cpp");
            // The account stores the source position of each allocation, so moving that call to
            // another line of ai_VDBReaderInt.cpp means changing this number too.
            EXPECT_EQ(a.line, 25);
            EXPECT_EQ(a.method, "Initialize");
        }
    EXPECT_TRUE(found);
    universe->finish(n);
    EXPECT_EQ(host::nodeLocalData(n), nullptr);
    // Finish must give the block back as well as clear the pointer; badFrees then shows that what
    // it released was a block the account knew.
    EXPECT_EQ(host::MemoryAccount::outstanding(), before);
    EXPECT_EQ(host::MemoryAccount::badFrees(), 0u);

    // Finish on a node without local data only clears it.
    universe->callFinish(n);
    EXPECT_EQ(host::nodeLocalData(n), nullptr);
}

TEST_F(ReaderNode, NoSlotFromTheAllocatorIsFatalAndEvaluatesToZero)
{
    Node* n = reader("VDBGridReaderScalar_ai", "r", dir.path().string(), "grids", "density");
    // Must be armed right before the update, so that the allocation it refuses is the one made for
    // the node's slot.
    host::MemoryAccount::failNextAllocations(1);
    universe->update();
    EXPECT_EQ(log.texts(Severity::Fatal),
              std::vector<std::string>{"[VDB][READERINT]: Unable to alloc shader memory!"});
    EXPECT_TRUE(host::renderFailed());
    EXPECT_EQ(host::nodeLocalData(n), nullptr);
    ShaderGlobals sg = host::makeShaderGlobals(Vector{1, -1, 1});
    // The point is inside the density data and the result starts at 3, so the zero below has to
    // come from the evaluation coping with absent local data.
    sg.result.flt = 3.0f;
    universe->evaluate(n, sg);
    EXPECT_EQ(sg.result.flt, 0.0f);
    // The failure flag is reached through free functions and does not belong to this test's
    // universe, so it is cleared here for the tests that follow.
    host::resetRenderFailed();
}

TEST_F(ReaderNode, LinkedIntoTheVolumeShaderFromManyThreads)
{
    Node* density = reader("VDBGridReaderScalar_ai", "density", dir.path().string(), "grids", "density");
    Node* shader = create("VDBVolumeShaderSimple_ai", "shader");
    universe->link(shader, "Density", density);
    universe->setFloat(shader, "DensityBeautyMult", 2.0f);
    universe->update();

    const std::vector<Vector> points = probePoints();
    std::vector<RGB> expected;
    for (const Vector& p : points) {
        const RGB a = eval(shader, p).volumeAttenuation;
        // The absorption colour is left at its default of 1, so the attenuation is (1 * density) *
        // 2, multiplied in the order the shader uses to get the same bits.
        EXPECT_EQ(a.r, (1.0f * referenceTrilinear(mDensity->tree(), indexOf(*mDensity, p))) * 2.0f);
        expected.push_back(a);
    }
    // hardware_concurrency may answer 0, hence the floor of 2. With the extra two there are at
    // least four threads, and more than the reported cores.
    const int threads = int(std::max(2u, std::thread::hardware_concurrency())) + 2;
    // Each thread writes only its own counter, so no lock is needed, and the expectations run on
    // the main thread after the joins.
    std::vector<int> mismatches(threads, 0);
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t)
        pool.emplace_back([&, t] {
            // 25 rounds over 400 points make 10000 evaluations per thread. The offset of t * 31
            // starts each thread at another point, so different positions are sampled at the same
            // moment.
            for (int rep = 0; rep < 25; ++rep)
                for (std::size_t k = 0; k < points.size(); ++k) {
                    // The shading state belongs to the thread; only the universe, the nodes and
                    // the loaded grid are shared.
                    ShaderGlobals sg = host::makeShaderGlobals(points[(k + t * 31) % points.size()]);
                    universe->evaluate(shader, sg);
                    const RGB& want = expected[(k + t * 31) % points.size()];
                    if (sg.volumeAttenuation.r != want.r || sg.volumeAttenuation.b != want.b) ++mismatches[t];
                }
        });
    for (auto& th : pool) th.join();
    for (int t = 0; t < threads; ++t) EXPECT_EQ(mismatches[t], 0) << "thread " << t;
}

// --- real files written by other tools ---------------------------------------

namespace {

// Delayed loading is off, so the voxels are in memory before the file is closed. The cast gives a
// null pointer if the grid has another type, and the callers use the result without checking, so
// GridT must match the file.
template <typename GridT>
typename GridT::Ptr readReal(const std::filesystem::path& file, const std::string& grid)
{
    openvdb::io::File f(file.string());
    f.open(false);
    auto g = openvdb::gridPtrCast<GridT>(f.readGrid(grid));
    f.close();
    return g;
}

// World points around the centre of a grid's active voxels, off the centres.
template <typename GridT>
std::vector<Vector> pointsInside(const GridT& g, int n)
{
    // The box is inclusive and extents counts voxels: indices 0 to 9 give 10. Offsets therefore
    // run from 0.5 to just under 9.5 in that case, and some points blend with the voxels just past
    // the box.
    const openvdb::CoordBBox box = g.evalActiveVoxelBoundingBox();
    const openvdb::Vec3d lo = box.min().asVec3d(), ext = box.extents().asVec3d();
    std::vector<Vector> pts;
    for (int k = 0; k < n; ++k) {
        // The fractional part of k times an irrational-looking step spreads the values evenly
        // without a random generator, so each run tests the same points. k = 0 gives 0.05 and k =
        // 1 about 0.606. A different step per axis keeps the three from moving together.
        const double a = 0.05 + 0.9 * ((k * 0.618034) - std::floor(k * 0.618034));
        const double b = 0.05 + 0.9 * ((k * 0.414214) - std::floor(k * 0.414214));
        const double c = 0.05 + 0.9 * ((k * 0.732051) - std::floor(k * 0.732051));
        const openvdb::Vec3d w = g.transform().indexToWorld(lo + openvdb::Vec3d(a * ext[0], b * ext[1], c * ext[2]));
        pts.push_back(Vector{float(w.x()), float(w.y()), float(w.z())});
    }
    return pts;
}

} // namespace

class RealFiles : public ReaderNode
{};

TEST_F(RealFiles, HalfFloatDensityInTheOldFormat)
{
    VDBSHADE_REAL_FILE_OR_SKIP(file, "houdini_smoke_density_half.vdb");
    Node* n = reader("VDBGridReaderScalar_ai", "r", file.parent_path().string(), "houdini_smoke_density_half", "density");
    universe->update();
    ASSERT_TRUE(log.messages().empty());
    const auto grid = readReal<openvdb::FloatGrid>(file, "density");
    int nonZero = 0;
    for (const Vector& p : pointsInside(*grid, 300)) {
        const float want = referenceTrilinear(grid->tree(), indexOf(*grid, p));
        EXPECT_EQ(eval(n, p).result.flt, want);
        // Counts samples that hit something, since a comparison of zeros alone would also pass for
        // a reader that found nothing.
        nonZero += want != 0.0f;
    }
    EXPECT_GT(nonZero, 30) << "the points should hit the smoke";
}

TEST_F(RealFiles, Int32FlagsOfAFrameSequence)
{
    VDBSHADE_REAL_FILE_OR_SKIP(file, "blender3_mantaflow_gas.0002.vdb");
    // Frame 2 turns $F4 into 0002, which must lead back to the file named above.
    Node* n = reader("VDBGridReaderInt_ai", "r", file.parent_path().string(), "blender3_mantaflow_gas.$F4", "flags", 2);
    universe->update();
    ASSERT_TRUE(log.messages().empty());
    const auto grid = readReal<openvdb::Int32Grid>(file, "flags");
    std::set<int32_t> seen;
    for (const Vector& p : pointsInside(*grid, 300)) {
        const int32_t want = referenceTrilinear(grid->tree(), indexOf(*grid, p));
        EXPECT_EQ(eval(n, p).result.i, want);
        seen.insert(want);
    }
    // If all samples agreed, a reader that returned one constant could pass.
    EXPECT_GT(seen.size(), 1u) << "the points should see more than one flag value";
}

TEST_F(RealFiles, Vec3VelocityHeldInActiveTiles)
{
    VDBSHADE_REAL_FILE_OR_SKIP(file, "houdini18_vel_vec3s_active_tiles.vdb");
    Node* n = reader("VDBGridReaderVec3_ai", "r", file.parent_path().string(), "houdini18_vel_vec3s_active_tiles", "vel");
    universe->update();
    ASSERT_TRUE(log.messages().empty());
    // The box is filled with one constant vector, in tiles and in leaves.
    for (const Vector& p : {Vector{0, 0, 0}, Vector{1.5f, -1.5f, 0.3f}, Vector{-1.9f, 1.2f, 1.9f}}) {
        // Between equal neighbours every difference is zero, so the blend returns the constant
        // exactly and the components can be compared for equality.
        const Vector v = eval(n, p).result.vec;
        EXPECT_EQ(v.x, 0.0f);
        EXPECT_EQ(v.y, -15.0f);
        EXPECT_EQ(v.z, 0.0f);
    }
}

TEST_F(RealFiles, FileWithoutAVolumeGrid)
{
    VDBSHADE_REAL_FILE_OR_SKIP(file, "houdini16_pointdata_only.vdb");
    Node* n = reader("VDBGridReaderScalar_ai", "r", file.parent_path().string(), "houdini16_pointdata_only", "points");
    universe->update();
    // The file opens and the grid is found, so the complaint is the reader's own about the type
    // and not one from OpenVDB.
    EXPECT_EQ(log.texts(Severity::Warning),
              std::vector<std::string>{"[VDB][IO]: Specified grid has non-float datatype!"});
    EXPECT_EQ(eval(n, Vector{0, 0, 0}).result.flt, 0.0f);
}
