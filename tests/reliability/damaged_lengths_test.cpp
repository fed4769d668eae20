// Damaged length and count fields in a .vdb file, where the vdbshade command
// reads the file itself (the volume's bounds, the map of empty space) and
// where the plug-in's readers load it. OpenVDB trusts such a field: one
// 32-bit length set to 0xFFFFFFFF costs gigabytes and minutes, a count a
// loop of billions, and the message may quote a name of gigabytes. Both
// check the fields against the file's size first; they must refuse every
// damaged copy at once with a short message, and never refuse an intact
// file, nor a grid that OpenVDB can still read beside damage elsewhere.

#include "grid_file.h"
#include "grid_handle.h"
#include "host.h"
#include "render.h"
#include "scene.h"
#include "small_grids.h"
#include "test_support.h"
#include "terminal_text.h"
#include "vdb_file_check.h"
#include "volume_region.h"

#include <gmock/gmock.h>

#include <openvdb/io/File.h>
#include <openvdb/openvdb.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <sstream>

namespace vdbshade::test {
namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;

std::string Bytes(const std::filesystem::path& file)
{
    std::ifstream in(file, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

/// Sets the 32-bit field at @a offset.
void Set32(std::string& bytes, std::size_t offset, uint32_t value)
{
    ASSERT_LE(offset + 4, bytes.size());
    std::memcpy(&bytes[offset], &value, 4);
}

/// Offset of the 32-bit length in front of the first stored string @a text.
std::size_t LengthOf(const std::string& bytes, const std::string& text)
{
    std::string stored(4, '\0');
    const uint32_t length = uint32_t(text.size());
    std::memcpy(&stored[0], &length, 4);
    stored += text;
    const std::size_t at = bytes.find(stored);
    EXPECT_NE(at, std::string::npos) << text;
    return at == std::string::npos ? 0 : at;
}

/// A float grid named @a name whose voxels 0..@a last along each axis hold
/// @a value.
openvdb::FloatGrid::Ptr FilledGrid(const std::string& name, float value, int last)
{
    openvdb::initialize();
    openvdb::FloatGrid::Ptr grid = openvdb::FloatGrid::create(0.0f);
    grid->fill(openvdb::CoordBBox(openvdb::Coord(0), openvdb::Coord(last)), value);
    grid->tree().voxelizeActiveTiles();
    grid->setName(name);
    return grid;
}

/// A scalar reader of the dlopen-ed plug-in, loading one grid of a file.
struct ReaderLoad
{
    bool valid = false;
    std::vector<std::string> messages;
    float sample = -1.0f;
};

ReaderLoad LoadWithReader(const std::filesystem::path& file, const std::string& gridName)
{
    host::LogCapture log;
    host::Universe universe;
    universe.loadPlugin(pluginPath());
    Node* reader = universe.createNode("VDBGridReaderScalar_ai", "reader");
    universe.setString(reader, "FilePath", file.parent_path().string());
    universe.setString(reader, "FileName", file.stem().string());
    universe.setString(reader, "GridName", gridName);
    universe.callInitialize(reader);
    ReaderLoad load;
    load.valid = static_cast<const FloatGridHandle*>(*static_cast<void* const*>(host::nodeLocalData(reader)))->valid;
    for (const host::LogMessage& m : log.messages()) load.messages.push_back(m.text);
    ShaderGlobals sg = host::makeShaderGlobals(Vector{0.5f, 0.5f, 0.5f});
    universe.callEvaluate(reader, sg);
    load.sample = sg.result.flt;
    universe.callFinish(reader);
    return load;
}

/// The region of the command's frame whose shader's Density reads grid
/// "density" of @a file, mapped for skipping empty space.
app::VolumeRegion DensityRegion(const std::filesystem::path& file)
{
    app::GridExtent density;
    density.file = file.string();
    density.grid = "density";
    app::RegionSource source;
    source.grids.push_back(density);
    source.density = density;
    source.scalarDensity = true;
    return app::readRegion(source);
}

/// A 16x12 frame of grid "density" of @a file, voxels 0..7 of one unit,
/// rendered as the command renders a frame.
app::Image RenderDensity(const std::filesystem::path& file)
{
    host::LogCapture log;
    host::Universe universe;
    universe.loadPlugin(pluginPath());
    const app::SceneDesc scene = app::parseScene(R"({
      "options": {"width": 16, "height": 12},
      "camera": {"position": [4, 4, 30], "look_at": [4, 4, 4], "fov": 30},
      "nodes": [
        {"name": "density", "type": "VDBGridReaderScalar_ai",
         "params": {"FilePath": ")" + file.parent_path().string() + R"(", "FileName": ")" +
                                                     file.stem().string() + R"(", "GridName": "density"}},
        {"name": "s", "type": "VDBVolumeShaderSimple_ai", "params": {"Density": {"link": "density"}}}]})",
                                                 file.parent_path() / "scene.json");
    app::buildScene(scene, universe, {});
    universe.update();
    app::FrameRequest request;
    request.scene = &scene;
    request.threads = 1;
    const app::Image image = app::renderFrame(universe, app::shaderNode(scene, universe), request).image;
    universe.finishAll();
    return image;
}

TEST(DamagedLengths, AreRefusedBeforeOpenVdbReadsThem)
{
    TempDir dir;
    const openvdb::FloatGrid::Ptr grid = FilledGrid("density", 1.0f, 15);
    const std::filesystem::path intactFile = dir / "intact.vdb";
    openvdb::io::File(intactFile.string()).write({grid}); // no file metadata
    const std::string intact = Bytes(intactFile);
    ASSERT_THAT(CheckVdbFileLengths(intactFile.string()), IsEmpty());

    // The header is 57 bytes; a file without file metadata has its count (0)
    // there and the grid count after it.
    struct Field
    {
        const char* name;
        std::size_t offset;
        uint32_t value;
        const char* expected;
    };
    const std::size_t gridName = LengthOf(intact, "density");
    const std::size_t bboxName = LengthOf(intact, "file_bbox_min");
    const std::size_t compressionName = LengthOf(intact, "file_compression");
    // The transform's map, a buffer count and the background value come
    // before the root's tile count.
    const std::size_t rootTiles = LengthOf(intact, "UniformScaleMap") + 4 + 15 + 5 * 24 + 4 + 4;
    const Field fields[] = {
        {"file metadata count", 57, 0x7FFFFFFF, "the entry count of the file metadata at byte 57"},
        {"grid count", 61, 0x7FFFFFFF, "the grid count at byte 61"},
        {"grid name length", gridName, 0xFFFFFFFF, "the length of a grid name"},
        {"grid type name length", gridName + 4 + 7, 0xFFFFFFFF, "the length of a grid type name"},
        {"metadata name length", bboxName, 0xFFFFFFFF, "the length of a metadata name"},
        // A string's size is read as it stands.
        {"metadata value size", compressionName + 4 + 16 + 4 + 6, 0xFFFFFFFF, "the size of a metadata value"},
        {"root tile count", rootTiles, 0x7FFFFFFF, "the tile and child counts of a grid's root"},
        {"root child count", rootTiles + 4, 0x00100000, "the tile and child counts of a grid's root"},
    };
    for (const Field& f : fields) {
        SCOPED_TRACE(f.name);
        std::string bytes = intact;
        Set32(bytes, f.offset, f.value);
        const std::filesystem::path file = dir / "damaged.vdb";
        std::ofstream(file, std::ios::binary) << bytes;

        const std::string problem = CheckVdbFileLengths(file.string());
        EXPECT_THAT(problem, HasSubstr(file.string() + ": damaged: " + f.expected));
        EXPECT_THAT(problem, HasSubstr("goes past the end of the file"));

        // Both reads of the command give up with the same message.
        app::GridExtent extent;
        std::string error;
        EXPECT_FALSE(app::readGridExtent(file.string(), "density", extent, error));
        EXPECT_EQ(error, problem);
        app::RegionSource source;
        source.grids.push_back(extent);
        source.density = extent;
        source.bounds = app::BBox(app::Vec3(-1), app::Vec3(1));
        const app::VolumeRegion region = app::readRegion(source);
        EXPECT_EQ(region.occupancy, nullptr);
        EXPECT_EQ(region.emptySpace.why, problem);

        // The plug-in's reader refuses it unopened, with one warning, and
        // answers zero.
        EXPECT_EQ(CheckVdbFileLengths(file.string(), "density"), problem);
        const ReaderLoad load = LoadWithReader(file, "density");
        EXPECT_FALSE(load.valid);
        EXPECT_THAT(load.messages, ::testing::ElementsAre("[VDB][IO]: " + problem));
        EXPECT_EQ(load.sample, 0.0f);
    }
}

TEST(DamagedLengths, CountsAreWeighedAgainstTheirGridNotTheRestOfASparseFile)
{
    // A count that asks for billions of entries, in a file extended to 64 GB
    // by a hole (a few KB on disk): the rest of the file reads as zeros,
    // which OpenVDB takes for tiles or metadata entries, for minutes. The
    // grid's descriptor says where its data ends, and that is what the
    // count is weighed against.
    TempDir dir;
    const std::filesystem::path intactFile = dir / "intact.vdb";
    openvdb::io::File(intactFile.string()).write({FilledGrid("density", 1.0f, 15)});
    const std::string intact = Bytes(intactFile);
    const std::size_t gridEnd = intact.size();
    const std::size_t rootTiles = LengthOf(intact, "UniformScaleMap") + 4 + 15 + 5 * 24 + 4 + 4;
    // The grid's metadata follows its 4-byte compression flags; the
    // descriptor ends with the grid's start, blocks and end offsets.
    const std::size_t gridStart = LengthOf(intact, "Tree_float_5_4_3") + 4 + 16 + 4;
    int64_t start = 0;
    std::memcpy(&start, &intact[gridStart], 8);
    struct Field
    {
        const char* name;
        std::size_t offset;
        uint32_t value;
        const char* expected;
    };
    const Field fields[] = {
        {"root tile count", rootTiles, 0x7FFFFFFF, kDamagedRootCounts},
        {"root child count", rootTiles + 4, 0x7FFFFFFF, kDamagedRootCounts},
        {"grid metadata count", std::size_t(start) + 4, 0x7FFFFFFF, "the entry count of the grid metadata"},
    };
    for (const Field& f : fields) {
        SCOPED_TRACE(f.name);
        std::string bytes = intact;
        Set32(bytes, f.offset, f.value);
        const std::filesystem::path file = dir / "sparse.vdb";
        std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes;
        std::filesystem::resize_file(file, std::uintmax_t(64) << 30);

        const std::string problem = CheckVdbFileLengths(file.string());
        EXPECT_THAT(problem, HasSubstr(file.string() + ": damaged: " + f.expected));
        EXPECT_THAT(problem, HasSubstr("goes past the end of its grid, at byte " + std::to_string(gridEnd)));
        EXPECT_EQ(CheckVdbFileLengths(file.string(), "density"), problem);

        // The command's read and the plug-in's reader refuse it at once,
        // with that message: the reader warns and answers zero.
        app::GridExtent extent;
        std::string error;
        EXPECT_FALSE(app::readGridExtent(file.string(), "density", extent, error));
        EXPECT_EQ(error, problem);
        const ReaderLoad load = LoadWithReader(file, "density");
        EXPECT_FALSE(load.valid);
        EXPECT_THAT(load.messages, ::testing::ElementsAre("[VDB][IO]: " + problem));
        EXPECT_EQ(load.sample, 0.0f);
    }

    // A grid count of billions in such a file: the first descriptor is the
    // grid's, the hole after its end reads as descriptors of zeros, whose
    // end (byte 0) would send the walk back to the header.
    std::string bytes = intact;
    Set32(bytes, 61, 0x40000000); // 36 bytes each: within 64 GB
    const std::filesystem::path file = dir / "sparse.vdb";
    std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes;
    std::filesystem::resize_file(file, std::uintmax_t(64) << 30);
    EXPECT_THAT(CheckVdbFileLengths(file.string()), HasSubstr(": damaged: the offsets of a grid"));
    EXPECT_THAT(CheckVdbFileLengths(file.string(), "density"), HasSubstr(": damaged: the end of a grid"));
    const ReaderLoad load = LoadWithReader(file, "density");
    EXPECT_FALSE(load.valid);
    ASSERT_EQ(load.messages.size(), 1u);
    EXPECT_THAT(load.messages[0], HasSubstr("[VDB][IO]: " + file.string() + ": damaged: the end of a grid"));
}

TEST(DamagedLengths, TheSizeFieldOfAFixedSizeValueIsNotRead)
{
    // OpenVDB reads a value of a type it registers (a vec3i here) as that
    // many bytes, whatever the size field in front of it says: such a file
    // loads, and the check must not refuse it.
    TempDir dir;
    const openvdb::FloatGrid::Ptr grid = FilledGrid("density", 3.0f, 7);
    const std::filesystem::path file = dir / "sized.vdb";
    openvdb::io::File(file.string()).write({grid});
    for (const uint32_t size : {0u, 5u, 0xFFFFFFFFu}) {
        SCOPED_TRACE(size);
        std::string bytes = Bytes(file);
        Set32(bytes, LengthOf(bytes, "file_bbox_min") + 4 + 13 + 4 + 5, size);
        std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes;

        EXPECT_THAT(CheckVdbFileLengths(file.string()), IsEmpty());
        EXPECT_THAT(CheckVdbFileLengths(file.string(), "density"), IsEmpty());
        const ReaderLoad load = LoadWithReader(file, "density");
        EXPECT_TRUE(load.valid);
        EXPECT_THAT(load.messages, IsEmpty());
        EXPECT_EQ(load.sample, 3.0f);
    }
}

TEST(DamagedLengths, DamageToAnotherGridLeavesTheAskedGridToOpenVdb)
{
    // A file of two grids, "density" and a second one whose first metadata
    // name's length now points far beyond the end. OpenVDB reads a grid's
    // metadata only when it reads that grid: for "density" (and
    // "density[0]") the first, also when the second has the same name and is
    // asked for as "density[1]".
    struct Case
    {
        const char* secondName;
        std::string secondStored;
        const char* secondAsked;
    };
    const Case cases[] = {{"heat", "heat", "heat"}, {"density", std::string("density\x1e" "1"), "density[1]"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.secondAsked);
        TempDir dir;
        const openvdb::GridPtrVec grids{FilledGrid("density", 2.0f, 7), FilledGrid(c.secondName, 5.0f, 7)};
        const std::filesystem::path file = dir / "two.vdb";
        openvdb::io::File(file.string()).write(grids);
        const std::filesystem::path intactFile = dir / "intact.vdb";
        openvdb::io::File(intactFile.string()).write(grids);
        std::string bytes = Bytes(file);
        const std::size_t second =
            bytes.find(std::string("\x0d\0\0\0file_bbox_max", 17), LengthOf(bytes, c.secondStored));
        ASSERT_NE(second, std::string::npos);
        Set32(bytes, second, 0xFFFFFFFF);
        std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes;

        const std::string refused = "damaged: the length of a metadata name";
        EXPECT_THAT(CheckVdbFileLengths(file.string()), HasSubstr(refused));
        EXPECT_THAT(CheckVdbFileLengths(file.string(), c.secondAsked), HasSubstr(refused));
        EXPECT_THAT(CheckVdbFileLengths(file.string(), "density"), IsEmpty());
        EXPECT_THAT(CheckVdbFileLengths(file.string(), "density[0]"), IsEmpty());

        const ReaderLoad density = LoadWithReader(file, "density");
        EXPECT_TRUE(density.valid);
        EXPECT_THAT(density.messages, IsEmpty());
        EXPECT_EQ(density.sample, 2.0f);
        const ReaderLoad damaged = LoadWithReader(file, c.secondAsked);
        EXPECT_FALSE(damaged.valid);
        ASSERT_EQ(damaged.messages.size(), 1u);
        EXPECT_THAT(damaged.messages[0], HasSubstr("[VDB][IO]: " + file.string() + ": " + refused));

        // A listing of every grid (info, the starter scene) goes through the
        // damaged one too.
        try {
            app::listGrids(file, false);
            ADD_FAILURE() << "the listing read a damaged file";
        } catch (const app::VdbFileError& e) {
            EXPECT_THAT(e.what(), HasSubstr(file.string() + ": " + refused));
        }

        // The command reads what the reader reads: the damaged grid is
        // refused with the reader's message, and the frame of "density" has
        // the region, the map and the image of the intact file.
        app::GridExtent extent;
        std::string error;
        EXPECT_FALSE(app::readGridExtent(file.string(), c.secondAsked, extent, error));
        EXPECT_EQ("[VDB][IO]: " + error, damaged.messages[0]);
        EXPECT_TRUE(app::readGridExtent(file.string(), "density", extent, error)) << error;
        const app::VolumeRegion region = DensityRegion(file);
        const app::VolumeRegion intactRegion = DensityRegion(intactFile);
        EXPECT_FALSE(region.empty);
        EXPECT_EQ(region.bounds, extent.worldBounds);
        EXPECT_EQ(region.bounds, intactRegion.bounds);
        EXPECT_EQ(region.bounds, app::BBox(app::Vec3(-1.0), app::Vec3(8.0))) << "voxels 0..7, reach of one voxel";
        EXPECT_NE(region.occupancy, nullptr) << region.emptySpace.why;

        const app::Image image = RenderDensity(file);
        float alphaMax = 0.0f;
        for (std::size_t i = 3; i < image.rgba.size(); i += 4) alphaMax = std::max(alphaMax, image.rgba[i]);
        EXPECT_GT(alphaMax, 0.5f) << "the density is in view";
        EXPECT_EQ(image.rgba, RenderDensity(intactFile).rgba);
    }
}

TEST(DamagedLengths, IntactFilesPassTheCheck)
{
    TempDir dir;
    std::vector<SmallGridFile> files = WriteSmallGridFiles(dir.path());
    for (const SmallGridFile& f : SmallRealFiles(realDataDir(), std::uintmax_t(1) << 32)) files.push_back(f);
    for (const SmallGridFile& f : files) {
        SCOPED_TRACE(f.path.string());
        EXPECT_THAT(CheckVdbFileLengths(f.path.string()), IsEmpty());
        EXPECT_THAT(CheckVdbFileLengths(f.path.string(), f.gridName), IsEmpty());
        app::GridExtent extent;
        std::string error;
        EXPECT_TRUE(app::readGridExtent(f.path.string(), f.gridName, extent, error)) << error;
    }
    if (realDataDir().empty()) std::printf("real data folder absent: only the small files were checked\n");
}

TEST(DamagedLengths, MessagesAreCutToASaneLength)
{
    EXPECT_EQ(app::shortened("short"), "short");
    const std::string cut = app::shortened(std::string(1 << 20, 'x'));
    EXPECT_LT(cut.size(), 400u);
    EXPECT_THAT(cut, HasSubstr("... (1048276 more bytes)"));
}

} // namespace
} // namespace vdbshade::test
