// Damaged length and count fields in a .vdb file, where the vdbshade command
// reads the file itself (the volume's bounds, the map of empty space).
// OpenVDB trusts such a field: one 32-bit length set to 0xFFFFFFFF costs
// gigabytes, a count a loop of billions, and the message may quote a name of
// gigabytes. The command checks the fields against the file's size first;
// it must refuse every damaged copy at once with a short message, and never
// refuse an intact file.

#include "volume_region.h"
#include "small_grids.h"
#include "test_support.h"
#include "vdb_file_check.h"

#include <gmock/gmock.h>

#include <openvdb/io/File.h>
#include <openvdb/openvdb.h>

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

TEST(DamagedLengths, AreRefusedBeforeOpenVdbReadsThem)
{
    TempDir dir;
    openvdb::initialize();
    openvdb::FloatGrid::Ptr grid = openvdb::FloatGrid::create(0.0f);
    grid->fill(openvdb::CoordBBox(openvdb::Coord(0), openvdb::Coord(15)), 1.0f);
    grid->tree().voxelizeActiveTiles();
    grid->setName("density");
    const std::filesystem::path intactFile = dir / "intact.vdb";
    openvdb::io::File(intactFile.string()).write({grid}); // no file metadata
    const std::string intact = Bytes(intactFile);
    ASSERT_THAT(app::checkVdbFileLengths(intactFile.string()), IsEmpty());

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
    const Field fields[] = {
        {"file metadata count", 57, 0x7FFFFFFF, "the entry count of the file metadata at byte 57"},
        {"grid count", 61, 0x7FFFFFFF, "the grid count at byte 61"},
        {"grid name length", gridName, 0xFFFFFFFF, "the length of a grid name"},
        {"grid type name length", gridName + 4 + 7, 0xFFFFFFFF, "the length of a grid type name"},
        {"metadata name length", bboxName, 0xFFFFFFFF, "the length of a metadata name"},
        {"metadata value size", bboxName + 4 + 13 + 4 + 5, 0xFFFFFFFF, "the size of a metadata value"},
    };
    for (const Field& f : fields) {
        SCOPED_TRACE(f.name);
        std::string bytes = intact;
        Set32(bytes, f.offset, f.value);
        const std::filesystem::path file = dir / "damaged.vdb";
        std::ofstream(file, std::ios::binary) << bytes;

        const std::string problem = app::checkVdbFileLengths(file.string());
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
        EXPECT_EQ(region.marchedWhole, problem);
    }
}

TEST(DamagedLengths, IntactFilesPassTheCheck)
{
    TempDir dir;
    std::vector<SmallGridFile> files = WriteSmallGridFiles(dir.path());
    for (const SmallGridFile& f : SmallRealFiles(realDataDir(), std::uintmax_t(1) << 32)) files.push_back(f);
    for (const SmallGridFile& f : files) {
        SCOPED_TRACE(f.path.string());
        EXPECT_THAT(app::checkVdbFileLengths(f.path.string()), IsEmpty());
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
