// Writes the reader fuzzer's two sets of inputs, each file behind the
// selector byte of its grid (see reader_input.h):
// - SEED_DIR, what the fuzzer mutates: tiny grids of each value type and
//   each way of writing them, one leaf and one tile each, about 10 KB a file.
//   Every input costs about as much to read as it is long, and mutations
//   and cross-overs of large files stay large, so the seeds are kept small;
// - REPLAY_DIR, read once before fuzzing: the small grid files of the
//   reliability tests and the real files under 400 KB of REAL_DATA_DIR.
//
//   vdbshade_fuzz_seeds SEED_DIR REPLAY_DIR [REAL_DATA_DIR]
#include "reader_input.h"
#include "small_grids.h"

#include <openvdb/io/Compression.h>
#include <openvdb/io/File.h>
#include <openvdb/openvdb.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

namespace {

using vdbshade::test::SmallGridFile;

/// One leaf of voxels at the origin and one active tile beside it, on a
/// linear transform of @a voxelSize.
template <typename GridT>
typename GridT::Ptr TinyGrid(const std::string& name, const typename GridT::ValueType& background,
                             const typename GridT::ValueType& step, double voxelSize)
{
    auto grid = GridT::create(background);
    typename GridT::ValueType value = step;
    for (int i = 0; i < 8; ++i)
        for (int j = 0; j < 8; ++j)
            for (int k = 0; k < 8; ++k) {
                grid->tree().setValue(openvdb::Coord(i, j, k), value);
                value = value + step;
            }
    grid->tree().fill(openvdb::CoordBBox(openvdb::Coord(8, 0, 0), openvdb::Coord(15, 7, 7)), step, /*active=*/true);
    auto xform = openvdb::math::Transform::createLinearTransform(voxelSize);
    xform->postTranslate(openvdb::Vec3d(-4.0 * voxelSize, -4.0 * voxelSize + 0.125, -4.0 * voxelSize));
    grid->setTransform(xform);
    grid->setName(name);
    return grid;
}

std::vector<SmallGridFile> WriteTinyGridFiles(const std::filesystem::path& dir)
{
    using namespace openvdb::io;
    openvdb::initialize();
    const auto density = TinyGrid<openvdb::FloatGrid>("density", 0.0f, 1.5f, 0.5);
    const auto vel = TinyGrid<openvdb::Vec3SGrid>("vel", openvdb::Vec3s(0, 0, -1), openvdb::Vec3s(0.5f, -0.25f, 1), 0.5);
    const auto flags = TinyGrid<openvdb::Int32Grid>("flags", -7, 3, 0.5);
    const auto heat = TinyGrid<openvdb::FloatGrid>("heat", 0.0f, 2.0f, 1.0);
    heat->setTransform(openvdb::math::Transform::createFrustumTransform(
        openvdb::BBoxd(openvdb::Vec3d(0, 0, 0), openvdb::Vec3d(16, 8, 8)), /*taper=*/0.5, /*depth=*/4.0,
        /*voxelSize=*/0.25));
    const auto velHalf = vel->deepCopy();
    velHalf->setSaveFloatAsHalf(true);
    const auto unnamed = density->deepCopy();
    unnamed->setName("");

    std::vector<SmallGridFile> files;
    // Each file with @a compression, or OpenVDB's default without one.
    const auto add = [&](const std::string& file, const openvdb::GridPtrVec& grids, std::optional<uint32_t> compression,
                         const std::string& gridName, const char* nodeType) {
        openvdb::io::File out((dir / file).string());
        if (compression) out.setCompression(*compression);
        out.write(grids);
        files.push_back({dir / file, gridName, nodeType});
    };
    add("tiny_float_default.vdb", {density}, std::nullopt, "density", "VDBGridReaderScalar_ai");
    add("tiny_float_mask.vdb", {density}, COMPRESS_ACTIVE_MASK, "density", "VDBGridReaderScalar_ai");
    add("tiny_float_frustum.vdb", {heat}, COMPRESS_ACTIVE_MASK, "heat", "VDBGridReaderScalar_ai");
    add("tiny_float_unnamed.vdb", {unnamed}, COMPRESS_ZIP, "", "VDBGridReaderScalar_ai");
    add("tiny_vec3s_default.vdb", {vel}, std::nullopt, "vel", "VDBGridReaderVec3_ai");
    add("tiny_vec3s_half.vdb", {velHalf}, COMPRESS_ACTIVE_MASK, "vel", "VDBGridReaderVec3_ai");
    add("tiny_int32_default.vdb", {flags}, std::nullopt, "flags", "VDBGridReaderInt_ai");
    add("tiny_int32_zip.vdb", {flags}, COMPRESS_ZIP | COMPRESS_ACTIVE_MASK, "flags", "VDBGridReaderInt_ai");
    // Three grids in one file, read by each reader in turn.
    const openvdb::GridPtrVec mixed{density, vel, flags};
    add("tiny_mixed_float.vdb", mixed, COMPRESS_ZIP | COMPRESS_ACTIVE_MASK, "density", "VDBGridReaderScalar_ai");
    add("tiny_mixed_vec3s.vdb", mixed, COMPRESS_ZIP | COMPRESS_ACTIVE_MASK, "vel", "VDBGridReaderVec3_ai");
    add("tiny_mixed_int32.vdb", mixed, COMPRESS_ZIP | COMPRESS_ACTIVE_MASK, "flags", "VDBGridReaderInt_ai");
    return files;
}

/// Writes each file, with its selector byte first, into @a out as a .seed;
/// returns how many were written.
int WriteInputs(const std::vector<SmallGridFile>& files, const std::filesystem::path& out)
{
    std::filesystem::create_directories(out);
    int written = 0;
    for (const auto& f : files) {
        const int selector = vdbshade::fuzz::Encode(f.nodeType, f.gridName);
        if (selector < 0) continue;
        std::ifstream in(f.path, std::ios::binary);
        std::ostringstream bytes;
        bytes << char(selector) << in.rdbuf();
        std::ofstream(out / (f.path.stem().string() + ".seed"), std::ios::binary) << bytes.str();
        ++written;
    }
    return written;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s SEED_DIR REPLAY_DIR [REAL_DATA_DIR]\n", argv[0]);
        return 2;
    }
    const std::filesystem::path seedDir = argv[1];
    const std::filesystem::path replayDir = argv[2];
    const std::filesystem::path written = replayDir / "grids";
    std::filesystem::create_directories(written);

    const int seeds = WriteInputs(WriteTinyGridFiles(written), seedDir);
    std::vector<SmallGridFile> files = vdbshade::test::WriteSmallGridFiles(written);
    if (argc > 3 && std::filesystem::is_directory(argv[3])) {
        for (const auto& f : vdbshade::test::SmallRealFiles(argv[3], 400 * 1024)) files.push_back(f);
    }
    const int replays = WriteInputs(files, replayDir);
    std::filesystem::remove_all(written);
    std::printf("%d seeds in %s, %d inputs to replay in %s\n", seeds, seedDir.c_str(), replays, replayDir.c_str());
    return 0;
}
