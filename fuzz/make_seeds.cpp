// Writes the reader fuzzer's two sets of inputs, each file behind the
// selector byte of its grid (see reader_input.h):
// - SEED_DIR, what the fuzzer mutates: tiny grids of each value type and
//   each way of writing them, one leaf and one tile each, about 10 KB a file;
//   and the shapes of hostile files, each as small: recorded bounds that lie
//   (wide, inverted, small), a background that is NaN, a root count of
//   billions, many grids sharing names, infinities and NaNs among the
//   values, transforms of degenerate voxels.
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

#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <optional>
#include <sstream>
#include <tuple>
#include <utility>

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

std::string Bytes(const std::filesystem::path& file)
{
    std::ifstream in(file, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

/// Copies @a value over @a bytes at @a offset; false when it is not inside.
template <typename T>
bool Patch(std::string& bytes, std::size_t offset, const T& value)
{
    if (offset == std::string::npos || offset + sizeof(T) > bytes.size()) return false;
    std::memcpy(&bytes[offset], &value, sizeof(T));
    return true;
}

/// Where the bytes that follow the first string @a text stored with its
/// 32-bit length begin; npos when there is none.
std::size_t After(const std::string& bytes, const std::string& text)
{
    std::string stored(4, '\0');
    const uint32_t length = uint32_t(text.size());
    std::memcpy(&stored[0], &length, 4);
    stored += text;
    const std::size_t at = bytes.find(stored);
    return at == std::string::npos ? at : at + stored.size();
}

/// The hostile shapes, small: OpenVDB writes a sound file, then the field
/// that makes it hostile is patched in.
std::vector<SmallGridFile> WriteHostileGridFiles(const std::filesystem::path& dir)
{
    openvdb::initialize();
    const char* const kScalar = "VDBGridReaderScalar_ai";
    const auto density = [] {
        auto grid = TinyGrid<openvdb::FloatGrid>("density", 0.0f, 1.5f, 0.5);
        grid->setTransform(openvdb::math::Transform::createLinearTransform(0.5)); // a uniform scale map
        return grid;
    };
    std::vector<SmallGridFile> files;
    // Writes @a grids, lets @a patch change the bytes, and keeps the file
    // when the patch found its field.
    const auto add = [&](const std::string& file, const openvdb::GridPtrVec& grids, auto patch) {
        const std::filesystem::path path = dir / file;
        openvdb::io::File(path.string()).write(grids);
        std::string bytes = Bytes(path);
        if (!patch(bytes)) {
            std::fprintf(stderr, "%s: the field to patch was not found; left out\n", file.c_str());
            return;
        }
        std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
        files.push_back({path, "density", kScalar});
    };
    const auto none = [](std::string&) { return true; };

    // Recorded bounds of +-2^31, turned inside out, and one voxel of the
    // grid's sixteen by eight by eight: a box that lies small, which only the
    // tree can tell.
    for (const auto& [name, lo, hi] : {std::tuple{"wide", INT_MIN, INT_MAX}, std::tuple{"inverted", 100, -100},
                                       std::tuple{"small", 0, 0}}) {
        add(std::string("hostile_bbox_") + name + ".vdb", {density()}, [lo = lo, hi = hi](std::string& bytes) {
            // The name, the type name "vec3i", the value's size, the value.
            const openvdb::Vec3i min(lo), max(hi);
            return Patch(bytes, After(bytes, "file_bbox_min") + 4 + 5 + 4, min) &&
                   Patch(bytes, After(bytes, "file_bbox_max") + 4 + 5 + 4, max);
        });
    }
    // A root count of billions in a file of a few KB: a sparse file's hole
    // would hold them; here the end of the grid comes first.
    add("hostile_root_count.vdb", {density()}, [](std::string& bytes) {
        // The map's five vectors, the buffer count and the background.
        return Patch(bytes, After(bytes, "UniformScaleMap") + 5 * 24 + 4 + 4, uint32_t(0x7FFFFFFF));
    });
    // Many grids, three of them named alike, each a tile of the root's size
    // (a voxel would bring a leaf and two nodes of masks, 10 KB a grid).
    openvdb::GridPtrVec many;
    for (int i = 0; i < 48; ++i) {
        auto grid = openvdb::FloatGrid::create(0.0f);
        grid->tree().addTile(3, openvdb::Coord(0), float(i), /*active=*/true);
        grid->setName(i < 3 ? "density" : "grid" + std::to_string(i));
        many.push_back(grid);
    }
    add("hostile_many_grids.vdb", many, none);
    // Infinities and a NaN, in voxels and in a tile.
    auto nonFinite = density();
    const float inf = std::numeric_limits<float>::infinity();
    nonFinite->tree().setValue(openvdb::Coord(1, 1, 1), inf);
    nonFinite->tree().setValue(openvdb::Coord(2, 1, 1), -inf);
    nonFinite->tree().setValue(openvdb::Coord(3, 1, 1), std::numeric_limits<float>::quiet_NaN());
    nonFinite->tree().addTile(1, openvdb::Coord(16, 0, 0), inf, /*active=*/true);
    add("hostile_non_finite.vdb", {nonFinite}, none);
    // A background that is not a number: every point outside the active
    // voxels reads NaN.
    auto nanBackground = TinyGrid<openvdb::FloatGrid>("density", std::numeric_limits<float>::quiet_NaN(), 1.5f, 0.5);
    nanBackground->setTransform(openvdb::math::Transform::createLinearTransform(0.5));
    add("hostile_background_nan.vdb", {nanBackground}, none);
    // Voxels of 0, NaN, infinity and 1e-30: the scale, the voxel size, the
    // inverse, its square and half of it, as a uniform scale map stores them.
    for (const auto& [name, scale] : {std::pair{"zero", 0.0}, std::pair{"nan", std::nan("")},
                                      std::pair{"inf", double(inf)}, std::pair{"tiny", 1e-30}}) {
        add(std::string("hostile_transform_") + name + ".vdb", {density()}, [s = scale](std::string& bytes) {
            const openvdb::Vec3d stored[5] = {openvdb::Vec3d(s), openvdb::Vec3d(s), openvdb::Vec3d(1 / s),
                                              openvdb::Vec3d(1 / (s * s)), openvdb::Vec3d(1 / (2 * s))};
            return Patch(bytes, After(bytes, "UniformScaleMap"), stored);
        });
    }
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

    const int seeds = WriteInputs(WriteTinyGridFiles(written), seedDir) + WriteInputs(WriteHostileGridFiles(written), seedDir);
    std::vector<SmallGridFile> files = vdbshade::test::WriteSmallGridFiles(written);
    if (argc > 3 && std::filesystem::is_directory(argv[3])) {
        for (const auto& f : vdbshade::test::SmallRealFiles(argv[3], 400 * 1024)) files.push_back(f);
    }
    const int replays = WriteInputs(files, replayDir);
    std::filesystem::remove_all(written);
    std::printf("%d seeds in %s, %d inputs to replay in %s\n", seeds, seedDir.c_str(), replays, replayDir.c_str());
    return 0;
}
