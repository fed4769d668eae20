#include "vdb_file_check.h"

#include <openvdb/Metadata.h>
#include <openvdb/Types.h>
#include <openvdb/math/Maps.h>
#include <openvdb/math/Mat4.h>
#include <openvdb/version.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <vector>

namespace vdbshade {

namespace {

constexpr int64_t kMagic = openvdb::OPENVDB_MAGIC;
/// The layout read here: per-grid compression (222) to the current one.
constexpr uint32_t kFirstVersion = 222;
constexpr uint32_t kLastVersion = 224;
constexpr int64_t kHeaderBytes = 8 + 4 + 4 + 4 + 1 + 36; // magic .. uuid

/// A read position in the file that never goes past its end, nor, while a
/// grid is read, past the end of that grid.
class Cursor
{
public:
    Cursor(std::ifstream& in, int64_t size) : mIn(in), mSize(size), mEnd(size) {}

    int64_t at() const { return mAt; }
    int64_t left() const { return mEnd - mAt; }
    int64_t size() const { return mSize; }
    /// Where reads stop: the end of the file, or of the grid being read.
    int64_t end() const { return mEnd; }
    void setEnd(int64_t end) { mEnd = std::min(end, mSize); }
    bool seek(int64_t offset)
    {
        if (offset < 0 || offset > mEnd) return false;
        mAt = offset;
        return true;
    }
    bool skip(int64_t bytes) { return bytes >= 0 && bytes <= left() && seek(mAt + bytes); }

    bool readBytes(std::string& bytes, uint32_t length)
    {
        if (left() < int64_t(length)) return false;
        bytes.resize(length);
        mIn.seekg(mAt);
        if (length > 0 && !mIn.read(&bytes[0], std::streamsize(length))) return false;
        mAt += int64_t(length);
        return true;
    }

    template <typename T>
    bool read(T& value)
    {
        if (left() < int64_t(sizeof(T))) return false;
        mIn.seekg(mAt);
        char bytes[sizeof(T)];
        if (!mIn.read(bytes, sizeof bytes)) return false;
        std::memcpy(&value, bytes, sizeof bytes);
        mAt += int64_t(sizeof(T));
        return true;
    }

private:
    std::ifstream& mIn;
    int64_t mSize;
    int64_t mEnd;
    int64_t mAt = 0;
};

/// Type names of metadata that OpenVDB registers are short; a longer one is
/// of a type it doesn't know.
constexpr uint32_t kLongestTypeName = 64;

template <typename T>
std::pair<std::string, int64_t> Fixed()
{
    return {openvdb::TypedMetadata<T>::staticTypeName(), int64_t(sizeof(T))};
}

/// The bytes OpenVDB reads for a metadata value of type @a type whatever its
/// size field says: a value of one of its plain typed metadata, registered in
/// this process. -1 for the others, which read what the field says (strings,
/// types read by a class of their own such as delayed-load metadata, types
/// not registered).
int64_t FixedValueBytes(const std::string& type)
{
    static const std::pair<std::string, int64_t> kFixed[] = {
        Fixed<bool>(),           Fixed<double>(),         Fixed<float>(),          Fixed<int32_t>(),
        Fixed<int64_t>(),        Fixed<openvdb::Vec2i>(), Fixed<openvdb::Vec2s>(), Fixed<openvdb::Vec2d>(),
        Fixed<openvdb::Vec3i>(), Fixed<openvdb::Vec3s>(), Fixed<openvdb::Vec3d>(), Fixed<openvdb::Vec4i>(),
        Fixed<openvdb::Vec4s>(), Fixed<openvdb::Vec4d>(), Fixed<openvdb::Mat4s>(), Fixed<openvdb::Mat4d>(),
    };
    for (const auto& [name, bytes] : kFixed)
        if (type == name) return openvdb::Metadata::isRegisteredType(type) ? bytes : -1;
    return -1;
}

/// What the root of a tree of a type named "Tree_<value>_<a>_<b>_<c>" (a
/// standard tree: a root over three levels of nodes) stores per tile and
/// per child; valueBytes is 0 for a type not known here.
struct TreeLayout
{
    int64_t valueBytes = 0;
    int64_t childMaskBytes = 0;
};

TreeLayout TreeLayoutOf(std::string type)
{
    static const std::pair<const char*, int64_t> kValues[] = {
        {"float", 4}, {"double", 8}, {"int32", 4}, {"int64", 8}, {"bool", 1}, {"vec3s", 12}, {"vec3d", 24}, {"vec3i", 12},
    };
    const std::string halfSuffix = "_HalfFloat";
    if (type.size() > halfSuffix.size() && type.compare(type.size() - halfSuffix.size(), halfSuffix.size(), halfSuffix) == 0)
        type.resize(type.size() - halfSuffix.size());
    for (const auto& [value, bytes] : kValues) {
        const std::string prefix = std::string("Tree_") + value + "_";
        if (type.compare(0, prefix.size(), prefix) != 0) continue;
        // The first level's log2 of its width: 32^3 children for 5.
        const std::string levels = type.substr(prefix.size());
        if (levels.size() != 5 || levels[1] != '_' || levels[3] != '_') return {};
        const int log2Dim = levels[0] - '0';
        if (log2Dim < 1 || log2Dim > 7) return {};
        return {bytes, (int64_t(1) << (3 * log2Dim)) / 8};
    }
    return {};
}

/// The bytes of a transform's map of type @a type as OpenVDB reads it, or
/// -1 for a type not known here (a frustum's map holds another map).
int64_t MapBytes(const std::string& type)
{
    using namespace openvdb::math;
    constexpr int64_t kVec = sizeof(Vec3d), kMat = sizeof(Mat4d);
    static const std::pair<std::string, int64_t> kMaps[] = {
        {AffineMap::mapType(), kMat},        {UnitaryMap::mapType(), kMat},
        {ScaleMap::mapType(), 5 * kVec},     {UniformScaleMap::mapType(), 5 * kVec},
        {TranslationMap::mapType(), kVec},   {ScaleTranslateMap::mapType(), 6 * kVec},
        {UniformScaleTranslateMap::mapType(), 6 * kVec},
    };
    for (const auto& [name, bytes] : kMaps)
        if (type == name) return bytes;
    return -1;
}

/// The fields of a file, each failure naming the field and its offset.
class Checker
{
public:
    explicit Checker(Cursor& c) : mC(c) {}

    std::string problem;

    bool fail(const std::string& what, int64_t offset)
    {
        const std::string end = mC.end() < mC.size() ? "its grid, at byte " + std::to_string(mC.end()) : "the file";
        problem = what + " at byte " + std::to_string(offset) + " goes past the end of " + end;
        return false;
    }

    /// A string: a 32-bit length and that many bytes. With @a head, its
    /// first bytes, at most @a keep of them, are read into it, and its whole
    /// length into @a length.
    bool string(const char* what, std::string* head = nullptr, uint32_t keep = 0, uint32_t* length = nullptr)
    {
        const int64_t at = mC.at();
        uint32_t bytes = 0;
        if (!mC.read(bytes) || int64_t(bytes) > mC.left()) return fail(std::string("the length of ") + what, at);
        if (head && !mC.readBytes(*head, std::min(bytes, keep))) return fail(std::string("the length of ") + what, at);
        if (length) *length = bytes;
        return mC.seek(at + 4 + int64_t(bytes));
    }

    /// A metadata map: a count, then per entry a name, a type name, a 32-bit
    /// size and the value (at least 12 bytes an entry). OpenVDB takes the size
    /// field at its word only for strings and for types it doesn't know: a
    /// value of a registered fixed-size type (an int32, a vec3i...) is read
    /// as that many bytes, whatever the field says.
    bool metadata(const char* what)
    {
        const int64_t at = mC.at();
        int32_t count = 0;
        if (!mC.read(count) || count < 0 || int64_t(count) * 12 > mC.left())
            return fail(std::string("the entry count of the ") + what, at);
        std::string type;
        uint32_t typeLength = 0;
        for (int32_t i = 0; i < count; ++i) {
            if (!string("a metadata name") || !string("a metadata type name", &type, kLongestTypeName, &typeLength))
                return false;
            const int64_t sizeAt = mC.at();
            uint32_t size = 0;
            if (!mC.read(size)) return fail("the size of a metadata value", sizeAt);
            const int64_t fixed = typeLength == type.size() ? FixedValueBytes(type) : -1;
            if (!mC.skip(fixed >= 0 ? fixed : int64_t(size))) return fail("the size of a metadata value", sizeAt);
        }
        return true;
    }

    /// After a grid's metadata: its transform, then the head of its tree,
    /// whose root lists its tiles and children with 32-bit counts. OpenVDB
    /// reads that many, past the end of the file if need be, inserting each
    /// into the root's table: a damaged count is billions of rounds. Only a
    /// tree and a transform of a layout known here are looked at.
    bool rootCounts(const std::string& gridType)
    {
        const TreeLayout tree = TreeLayoutOf(gridType);
        if (tree.valueBytes == 0) return true;
        std::string map;
        uint32_t mapLength = 0;
        if (!string("a grid's transform type name", &map, kLongestTypeName, &mapLength)) return false;
        const int64_t mapBytes = mapLength == map.size() ? MapBytes(map) : -1;
        int32_t buffers = 0;
        if (mapBytes < 0 || !mC.skip(mapBytes) || !mC.read(buffers) || !mC.skip(tree.valueBytes)) return true;
        const int64_t at = mC.at();
        uint32_t tiles = 0, children = 0;
        if (!mC.read(tiles) || !mC.read(children)) return true;
        // A tile: its origin, its value, its active flag; a child: its
        // origin and at least its two masks.
        const int64_t least = int64_t(tiles) * (12 + tree.valueBytes + 1) + int64_t(children) * (12 + tree.childMaskBytes * 2);
        if (least > mC.left()) return fail(kDamagedRootCounts, at);
        return true;
    }

private:
    Cursor& mC;
};

/// A grid descriptor as the walk saw it: the first bytes of the grid's
/// stored (unique) name, enough to compare it with the name asked for, its
/// whole length, and where the grid and the next descriptor are.
struct Descriptor
{
    std::string head;
    uint32_t length = 0;
    /// The grid's type name ("Tree_float_5_4_3"), when short enough to be
    /// one that this check knows, and whether the grid is an instance of
    /// another (its topology is then the other grid's).
    std::string type;
    uint32_t typeLength = 0;
    bool instance = false;
    int64_t offsetsAt = 0, gridPos = 0, endPos = 0;

    /// Whether the stored name is @a name, whole.
    bool uniqueNameIs(const std::string& name) const { return length == name.size() && head == name; }

    /// Whether the stored name, without its "\x1eN" suffix, is @a name. The
    /// head is two bytes longer than any name compared, so a separator
    /// beyond it leaves a name too long to be equal.
    bool gridNameIs(const std::string& name) const
    {
        const std::size_t sep = head.find(kSeparator);
        if (sep != std::string::npos) return head.compare(0, sep, name) == 0;
        return uniqueNameIs(name);
    }

    static constexpr char kSeparator = '\x1e';
};

/// The descriptor whose grid io::File::readGrid(@a asked) reads, as it
/// chooses among them: the first of the grids named @a asked; failing that,
/// for "name[N]", among the grids named "name", the first stored as
/// "name\x1eN" (or as "name[N]" itself). Null when there is none: OpenVDB then
/// fails on its own.
const Descriptor* DescriptorRead(const std::vector<Descriptor>& descriptors, const std::string& asked)
{
    std::string unique = asked;
    if (!unique.empty() && unique.back() == ']' && unique.find('[') != std::string::npos) {
        unique.pop_back();
        unique[unique.find('[')] = Descriptor::kSeparator;
    }
    std::string gridName = asked;
    bool any = false;
    for (const Descriptor& d : descriptors) any = any || d.gridNameIs(asked);
    if (!any) gridName = unique.substr(0, unique.find(Descriptor::kSeparator));
    for (const Descriptor& d : descriptors) {
        if (!d.gridNameIs(gridName)) continue;
        if (unique == asked || d.uniqueNameIs(unique) || d.uniqueNameIs(asked)) return &d;
    }
    return nullptr;
}

/// The check; with @a gridName, only what reading that grid goes through.
std::string Check(const std::string& file, const std::string* gridName)
{
    // Opening a FIFO would wait for a writer for ever, and a device may never
    // end: only a regular file is read. A missing one is left to the caller.
    std::error_code ec;
    const std::filesystem::file_status status = std::filesystem::status(file, ec);
    if (std::string notRegular = NotRegularFileProblem(file, status); !notRegular.empty()) return notRegular;
    std::ifstream in(file, std::ios::binary | std::ios::ate);
    if (!in) return {};
    const int64_t size = int64_t(in.tellg());
    if (size < kHeaderBytes) return {};
    Cursor c(in, size);
    int64_t magic = 0;
    uint32_t version = 0, major = 0, minor = 0;
    char hasOffsets = 0;
    if (!c.read(magic) || !c.read(version) || !c.read(major) || !c.read(minor) || !c.read(hasOffsets)) return {};
    if (magic != kMagic || version < kFirstVersion || version > kLastVersion || !hasOffsets) return {};
    c.seek(kHeaderBytes);

    Checker check(c);
    auto failed = [&] { return file + ": damaged: " + check.problem; };
    if (!check.metadata("file metadata")) return failed();
    const int64_t countAt = c.at();
    int32_t grids = 0;
    // A descriptor: three strings and three offsets, at least 36 bytes. A
    // count beyond what the rest of the file holds could only be read by
    // going back over descriptors already read, which no writer does.
    if (!c.read(grids) || grids < 0 || int64_t(grids) * 36 > c.left()) {
        check.fail("the grid count", countAt);
        return failed();
    }
    // OpenVDB's open reads every descriptor, each at the end of the grid
    // before it; the grid's own fields are read only for the grid asked for
    // (every grid, without a name).
    const uint32_t keep = gridName ? uint32_t(gridName->size() + 2) : 0;
    std::vector<Descriptor> descriptors;
    for (int32_t g = 0; g < grids; ++g) {
        Descriptor d;
        uint32_t parentLength = 0;
        if (!check.string("a grid name", &d.head, keep, &d.length) ||
            !check.string("a grid type name", &d.type, kLongestTypeName, &d.typeLength) ||
            !check.string("a grid's instance parent name", nullptr, 0, &parentLength))
            return failed();
        d.instance = parentLength > 0;
        d.offsetsAt = c.at();
        int64_t blockPos = 0;
        if (!c.read(d.gridPos) || !c.read(blockPos) || !c.read(d.endPos)) {
            check.fail("the offsets of a grid", d.offsetsAt);
            return failed();
        }
        const bool last = g + 1 == grids;
        if (!gridName && (d.gridPos < c.at() || blockPos < d.gridPos || d.endPos < blockPos || d.endPos > size)) {
            check.fail("the offsets of a grid", d.offsetsAt);
            return failed();
        }
        // The next descriptor follows this one: an end before it would send
        // the walk back over descriptors already read, as often as the count
        // says (a run of zero bytes reads as descriptors ending at byte 0).
        if (!last && (d.endPos < c.at() || d.endPos > size)) {
            check.fail("the end of a grid", d.offsetsAt);
            return failed();
        }
        if (!last) c.seek(d.endPos);
        descriptors.push_back(std::move(d));
    }

    auto checkGrid = [&](const Descriptor& d) {
        // The grid itself: its compression flags, then its metadata. Its
        // fields lie between its start and its end: a count is weighed
        // against what the grid holds, not against the rest of the file,
        // which may be a hole of gigabytes of zeros in a sparse file (read
        // as tiles and entries for minutes). An end outside the file, or
        // before the grid, is not one to go by: OpenVDB reads the grid
        // without it.
        c.setEnd(size);
        uint32_t compression = 0;
        if (!c.seek(d.gridPos) || !c.read(compression)) return check.fail("a grid's compression flags", d.gridPos);
        if (d.endPos > d.gridPos) c.setEnd(d.endPos);
        if (!check.metadata("grid metadata")) return false;
        if (d.instance || d.typeLength != d.type.size()) return true;
        return check.rootCounts(d.type);
    };
    if (gridName) {
        const Descriptor* read = DescriptorRead(descriptors, *gridName);
        if (read && !checkGrid(*read)) return failed();
        return {};
    }
    for (const Descriptor& d : descriptors)
        if (!checkGrid(d)) return failed();
    return {};
}

} // namespace

std::string NotRegularFileProblem(const std::string& file, const std::filesystem::file_status& status)
{
    if (!std::filesystem::exists(status) || std::filesystem::is_regular_file(status)) return {};
    const char* kind = "of another kind";
    switch (status.type()) {
    case std::filesystem::file_type::directory: kind = "a folder"; break;
    case std::filesystem::file_type::fifo: kind = "a FIFO"; break;
    case std::filesystem::file_type::block:
    case std::filesystem::file_type::character: kind = "a device"; break;
    case std::filesystem::file_type::socket: kind = "a socket"; break;
    default: break;
    }
    return file + " is " + kind + ", not a regular file";
}

std::string CheckVdbFileLengths(const std::string& file)
{
    return Check(file, nullptr);
}

std::string CheckVdbFileLengths(const std::string& file, const std::string& gridName)
{
    return Check(file, &gridName);
}

} // namespace vdbshade
