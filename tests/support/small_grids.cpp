#include "small_grids.h"

#include <openvdb/io/Compression.h>
#include <openvdb/io/File.h>
#include <openvdb/openvdb.h>

#include <algorithm>
#include <optional>

namespace vdbshade::test {

namespace {

// Voxels are set on [kLo, kHi]^3: eight leaves under one node of each level
// above them, which keeps the files a few kilobytes long.
constexpr int kLo = 0;
constexpr int kHi = 15;

// Irregular but exact values, so that a grid read wrongly shows.
float DensityAt(const openvdb::Coord& c)
{
    return float((c.x() * 7 + c.y() * 13 + c.z() * 29 + 4096) % 31) * 100.0f + 300.0f;
}

openvdb::Vec3s VelocityAt(const openvdb::Coord& c)
{
    return openvdb::Vec3s(0.5f * float(c.x()), -0.25f * float(c.y() * c.z()), float((c.x() + c.z()) % 5));
}

int32_t FlagAt(const openvdb::Coord& c)
{
    return (c.x() * 31 + c.y() * 17 + c.z() * 7 + 4096) % 23 - 11;
}

template <typename GridT, typename ValueFn>
typename GridT::Ptr MakeGrid(const std::string& name, const typename GridT::ValueType& background,
                             ValueFn value, double voxelSize)
{
    auto grid = GridT::create(background);
    for (int i = kLo; i <= kHi; ++i)
        for (int j = kLo; j <= kHi; ++j)
            for (int k = kLo; k <= kHi; ++k) {
                const openvdb::Coord c(i, j, k);
                grid->tree().setValue(c, value(c));
            }
    // One active tile beside the leaves, as simulation caches write them.
    grid->tree().fill(openvdb::CoordBBox(openvdb::Coord(16, 0, 0), openvdb::Coord(23, 7, 7)),
                      value(openvdb::Coord(16, 0, 0)), /*active=*/true);
    // The voxels straddle the world origin.
    auto xform = openvdb::math::Transform::createLinearTransform(voxelSize);
    xform->postTranslate(openvdb::Vec3d(-8.0 * voxelSize + 0.125, -8.0 * voxelSize - 0.5, -8.0 * voxelSize));
    grid->setTransform(xform);
    grid->setName(name);
    return grid;
}

/// Writes @a grids with @a compression, or OpenVDB's default without one.
void Write(const std::filesystem::path& file, const openvdb::GridPtrVec& grids,
           std::optional<uint32_t> compression = std::nullopt)
{
    openvdb::io::File out(file.string());
    if (compression) out.setCompression(*compression);
    out.write(grids);
}

} // namespace

std::vector<SmallGridFile> WriteSmallGridFiles(const std::filesystem::path& dir)
{
    openvdb::initialize();
    std::vector<SmallGridFile> files;

    // A float grid as most tools write it: Blosc where OpenVDB has it.
    auto density = MakeGrid<openvdb::FloatGrid>("density", 0.0f, DensityAt, 0.5);
    Write(dir / "float_default.vdb", {density});
    files.push_back({dir / "float_default.vdb", "density", "VDBGridReaderScalar_ai"});

    // Vectors stored as half floats, with no compression but the active mask.
    auto vel = MakeGrid<openvdb::Vec3SGrid>("vel", openvdb::Vec3s(0, 0, -1), VelocityAt, 0.5);
    vel->setSaveFloatAsHalf(true);
    Write(dir / "vec3s_half.vdb", {vel}, openvdb::io::COMPRESS_ACTIVE_MASK);
    files.push_back({dir / "vec3s_half.vdb", "vel", "VDBGridReaderVec3_ai"});

    // Integers, zip-compressed with the active mask.
    auto flags = MakeGrid<openvdb::Int32Grid>("flags", -7, FlagAt, 0.5);
    Write(dir / "int32_zip.vdb", {flags}, openvdb::io::COMPRESS_ZIP | openvdb::io::COMPRESS_ACTIVE_MASK);
    files.push_back({dir / "int32_zip.vdb", "flags", "VDBGridReaderInt_ai"});

    // A float grid on a frustum transform.
    auto heat = MakeGrid<openvdb::FloatGrid>("heat", 0.0f, DensityAt, 1.0);
    heat->setTransform(openvdb::math::Transform::createFrustumTransform(
        openvdb::BBoxd(openvdb::Vec3d(0, 0, 0), openvdb::Vec3d(24, 16, 16)), /*taper=*/0.5,
        /*depth=*/4.0, /*voxelSize=*/0.25));
    Write(dir / "float_frustum.vdb", {heat}, openvdb::io::COMPRESS_ACTIVE_MASK);
    files.push_back({dir / "float_frustum.vdb", "heat", "VDBGridReaderScalar_ai"});

    // Three grids in one file; the reader's grid is the last.
    openvdb::GridPtrVec mixed;
    for (openvdb::GridBase::Ptr g :
         {openvdb::GridBase::Ptr(MakeGrid<openvdb::FloatGrid>("density", 0.0f, DensityAt, 0.25)),
          openvdb::GridBase::Ptr(MakeGrid<openvdb::Vec3SGrid>("vel", openvdb::Vec3s(0, 0, -1), VelocityAt, 0.25)),
          openvdb::GridBase::Ptr(MakeGrid<openvdb::Int32Grid>("flags", -7, FlagAt, 0.25))})
        mixed.push_back(g);
    Write(dir / "mixed.vdb", mixed, openvdb::io::COMPRESS_ACTIVE_MASK);
    files.push_back({dir / "mixed.vdb", "flags", "VDBGridReaderInt_ai"});
    return files;
}

std::vector<SmallGridFile> SmallRealFiles(const std::filesystem::path& dir, std::uintmax_t maxBytes)
{
    std::vector<SmallGridFile> files;
    if (dir.empty()) return files;
    openvdb::initialize();
    std::vector<std::filesystem::path> paths;
    for (const auto& entry : std::filesystem::directory_iterator(dir))
        if (entry.path().extension() == ".vdb" && entry.file_size() < maxBytes) paths.push_back(entry.path());
    std::sort(paths.begin(), paths.end());

    for (const std::filesystem::path& path : paths) {
        openvdb::io::File file(path.string());
        file.open(/*delayLoad=*/false);
        const openvdb::GridPtrVecPtr grids = file.readAllGridMetadata();
        file.close();
        if (grids->empty()) continue;
        SmallGridFile chosen{path, grids->front()->getName(), "VDBGridReaderScalar_ai"};
        for (const openvdb::GridBase::Ptr& g : *grids) {
            const char* type = g->isType<openvdb::FloatGrid>()   ? "VDBGridReaderScalar_ai"
                               : g->isType<openvdb::Vec3SGrid>() ? "VDBGridReaderVec3_ai"
                               : g->isType<openvdb::Int32Grid>() ? "VDBGridReaderInt_ai"
                                                                 : nullptr;
            if (type) {
                chosen = {path, g->getName(), type};
                break;
            }
        }
        files.push_back(chosen);
    }
    return files;
}

} // namespace vdbshade::test
