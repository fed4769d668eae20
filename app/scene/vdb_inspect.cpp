#include "vdb_inspect.h"

#include "terminal_text.h"
#include "vdb_file_check.h"

#include <openvdb/io/File.h>
#include <openvdb/openvdb.h>
#include <openvdb/tools/Count.h>

#include <algorithm>
#include <cctype>
#include <limits>
#include <system_error>

namespace vdbshade::app {

namespace {

const char* className(openvdb::GridClass c)
{
    switch (c) {
    case openvdb::GRID_FOG_VOLUME: return "fog volume";
    case openvdb::GRID_LEVEL_SET: return "level set";
    case openvdb::GRID_STAGGERED: return "staggered";
    default: return "unknown";
    }
}

template <typename T>
uint64_t metaInt(const openvdb::GridBase& g, const char* key)
{
    const auto m = g.getMetadata<openvdb::TypedMetadata<T>>(key);
    return m && m->value() > 0 ? uint64_t(m->value()) : 0;
}

/// The world box of the cells of the index box @a index.
BBox worldBox(const openvdb::math::Transform& xform, const openvdb::CoordBBox& index)
{
    const Vec3 lo = index.min().asVec3d() - Vec3(0.5);
    const Vec3 hi = index.max().asVec3d() + Vec3(0.5);
    BBox world(Vec3(std::numeric_limits<double>::max()), Vec3(-std::numeric_limits<double>::max()));
    for (int c = 0; c < 8; ++c)
        world.expand(xform.indexToWorld(Vec3(c & 1 ? hi.x() : lo.x(), c & 2 ? hi.y() : lo.y(), c & 4 ? hi.z() : lo.z())));
    return world;
}

template <typename GridT>
bool rangeOf(const openvdb::GridBase& base, double& lo, double& hi)
{
    const auto* grid = dynamic_cast<const GridT*>(&base);
    if (!grid) return false;
    if (grid->tree().activeVoxelCount() == 0) return false;
    const auto mm = openvdb::tools::minMax(grid->tree());
    lo = double(mm.min());
    hi = double(mm.max());
    return true;
}

/// OpenVDB's reader, with its failures as one message naming the file.
openvdb::io::File openFile(const std::filesystem::path& file)
{
    openvdb::initialize();
    std::error_code ec;
    if (!std::filesystem::exists(file, ec)) throw VdbFileError(file.string() + ": no such file");
    if (!std::filesystem::is_regular_file(file, ec)) throw VdbFileError(file.string() + ": not a regular file");
    if (const std::string damaged = CheckVdbFileLengths(file.string()); !damaged.empty()) throw VdbFileError(damaged);
    return openvdb::io::File(file.string());
}

} // namespace

std::vector<GridInfo> inspectVdbFile(const std::filesystem::path& file, bool valueRanges)
{
    openvdb::io::File vdb = openFile(file);
    std::vector<GridInfo> grids;
    try {
        vdb.open(/*delayLoad=*/false);
        openvdb::GridPtrVecPtr metas = vdb.readAllGridMetadata();
        for (const openvdb::GridBase::Ptr& meta : *metas) {
            GridInfo g;
            g.name = meta->getName();
            g.valueType = meta->valueType();
            g.levelSet = meta->getGridClass() == openvdb::GRID_LEVEL_SET;
            g.gridClass = className(meta->getGridClass());
            g.voxelSize = meta->transform().voxelSize();
            g.activeVoxels = metaInt<int64_t>(*meta, openvdb::GridBase::META_FILE_VOXEL_COUNT);
            g.memoryBytes = metaInt<int64_t>(*meta, openvdb::GridBase::META_FILE_MEM_BYTES);
            const auto lo = meta->getMetadata<openvdb::Vec3IMetadata>(openvdb::GridBase::META_FILE_BBOX_MIN);
            const auto hi = meta->getMetadata<openvdb::Vec3IMetadata>(openvdb::GridBase::META_FILE_BBOX_MAX);
            openvdb::CoordBBox index;
            if (lo && hi) {
                index = openvdb::CoordBBox(openvdb::Coord(lo->value()), openvdb::Coord(hi->value()));
            } else { // written without statistics: the tree has to tell
                const openvdb::GridBase::Ptr grid = vdb.readGrid(g.name);
                index = grid->evalActiveVoxelBoundingBox();
                g.activeVoxels = grid->activeVoxelCount();
                g.memoryBytes = grid->memUsage();
            }
            g.empty = index.empty();
            if (!g.empty) g.worldBounds = worldBox(meta->transform(), index);
            grids.push_back(g);
        }
        vdb.close();
    } catch (const std::exception& e) {
        throw VdbFileError(file.string() + ": cannot read the file: " + shortened(e.what()));
    }
    if (valueRanges)
        for (GridInfo& g : grids) readValueRange(file, g);
    return grids;
}

void readValueRange(const std::filesystem::path& file, GridInfo& g)
{
    if (g.empty || g.hasRange) return;
    if (g.valueType != "float" && g.valueType != "double" && g.valueType != "int32" && g.valueType != "int64")
        return;
    openvdb::io::File vdb = openFile(file);
    try {
        vdb.open(/*delayLoad=*/false);
        const openvdb::GridBase::Ptr grid = vdb.readGrid(g.name);
        vdb.close();
        g.hasRange = rangeOf<openvdb::FloatGrid>(*grid, g.minValue, g.maxValue) ||
                     rangeOf<openvdb::DoubleGrid>(*grid, g.minValue, g.maxValue) ||
                     rangeOf<openvdb::Int32Grid>(*grid, g.minValue, g.maxValue) ||
                     rangeOf<openvdb::Int64Grid>(*grid, g.minValue, g.maxValue);
    } catch (const std::exception& e) {
        throw VdbFileError(file.string() + ": cannot read grid '" + g.name + "': " + shortened(e.what()));
    }
}

FileSequence findSequence(const std::filesystem::path& file)
{
    FileSequence seq;
    seq.directory = file.has_parent_path() ? file.parent_path() : std::filesystem::path(".");
    const std::string stem = file.stem().string();
    seq.fileName = stem;
    std::size_t digits = 0;
    while (digits < stem.size() && std::isdigit(static_cast<unsigned char>(stem[stem.size() - 1 - digits]))) ++digits;
    // The frame token takes one digit of width; a number of ten digits or
    // more is not a frame number.
    if (digits == 0 || digits > 9 || file.extension() != ".vdb") return seq;
    const std::string prefix = stem.substr(0, stem.size() - digits);

    std::vector<int> frames;
    std::error_code ec;
    for (std::filesystem::directory_iterator it(seq.directory, ec), end; !ec && it != end; it.increment(ec)) {
        const std::filesystem::path& p = it->path();
        if (p.extension() != ".vdb") continue;
        const std::string s = p.stem().string();
        if (s.size() != prefix.size() + digits || s.compare(0, prefix.size(), prefix) != 0) continue;
        const std::string number = s.substr(prefix.size());
        if (!std::all_of(number.begin(), number.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)); }))
            continue;
        // A width of one digit is no padding: "smoke.7" and "smoke.12" alike
        // are unpadded numbers, but this looks only at as many digits.
        frames.push_back(std::stoi(number));
    }
    if (frames.size() < 2) return seq;
    std::sort(frames.begin(), frames.end());
    seq.frames = frames;
    seq.frame = std::stoi(stem.substr(prefix.size()));
    seq.fileName = prefix + "$F" + (digits > 1 ? std::to_string(digits) : "");
    return seq;
}

std::string describeFrames(const std::vector<int>& frames)
{
    std::string text;
    int runs = 0;
    for (std::size_t i = 0; i < frames.size();) {
        std::size_t j = i;
        while (j + 1 < frames.size() && frames[j + 1] == frames[j] + 1) ++j;
        if (++runs > 4) {
            text += ", ...";
            break;
        }
        text += (text.empty() ? "" : ", ") + std::to_string(frames[i]);
        if (j > i) text += "-" + std::to_string(frames[j]);
        i = j + 1;
    }
    return text;
}

} // namespace vdbshade::app
