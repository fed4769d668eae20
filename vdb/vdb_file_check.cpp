#include "vdb_file_check.h"

#include <openvdb/version.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>

namespace vdbshade {

namespace {

constexpr int64_t kMagic = openvdb::OPENVDB_MAGIC;
/// The layout read here: per-grid compression (222) to the current one.
constexpr uint32_t kFirstVersion = 222;
constexpr uint32_t kLastVersion = 224;
constexpr int64_t kHeaderBytes = 8 + 4 + 4 + 4 + 1 + 36; // magic .. uuid

/// A read position in the file that never goes past its end.
class Cursor
{
public:
    Cursor(std::ifstream& in, int64_t size) : mIn(in), mSize(size) {}

    int64_t at() const { return mAt; }
    int64_t left() const { return mSize - mAt; }
    bool seek(int64_t offset)
    {
        if (offset < 0 || offset > mSize) return false;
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
    int64_t mAt = 0;
};

/// The fields of a file, each failure naming the field and its offset.
class Checker
{
public:
    explicit Checker(Cursor& c) : mC(c) {}

    std::string problem;

    bool fail(const std::string& what, int64_t offset)
    {
        problem = what + " at byte " + std::to_string(offset) + " goes past the end of the file";
        return false;
    }

    /// A string: a 32-bit length and that many bytes. With @a text, the
    /// string is read into it when it is no longer than @a keep bytes (and
    /// left empty otherwise).
    bool string(const char* what, std::string* text = nullptr, uint32_t keep = 0)
    {
        const int64_t at = mC.at();
        uint32_t length = 0;
        if (!mC.read(length) || int64_t(length) > mC.left()) return fail(std::string("the length of ") + what, at);
        if (text) {
            text->clear();
            if (length <= keep && !mC.readBytes(*text, length)) return fail(std::string("the length of ") + what, at);
        }
        return mC.seek(at + 4 + int64_t(length));
    }

    /// A metadata map: a count, then per entry a name, a type name, a 32-bit
    /// size and the value's bytes (at least 12 bytes an entry).
    bool metadata(const char* what)
    {
        const int64_t at = mC.at();
        int32_t count = 0;
        if (!mC.read(count) || count < 0 || int64_t(count) * 12 > mC.left())
            return fail(std::string("the entry count of the ") + what, at);
        for (int32_t i = 0; i < count; ++i) {
            if (!string("a metadata name") || !string("a metadata type name")) return false;
            const int64_t sizeAt = mC.at();
            uint32_t size = 0;
            if (!mC.read(size) || !mC.skip(size)) return fail("the size of a metadata value", sizeAt);
        }
        return true;
    }

private:
    Cursor& mC;
};

/// The name of a stored grid, or of a grid asked for, without what tells
/// grids of one name apart: a stored "name\x1eN", an asked "name[N]".
std::string BaseName(const std::string& name, bool stored)
{
    if (stored) return name.substr(0, name.find('\x1e'));
    const std::size_t open = name.rfind('[');
    if (open == std::string::npos || name.size() < open + 3 || name.back() != ']') return name;
    for (std::size_t i = open + 1; i + 1 < name.size(); ++i)
        if (!std::isdigit(static_cast<unsigned char>(name[i]))) return name;
    return name.substr(0, open);
}

/// The check; with @a gridName, only what reading that grid goes through.
std::string Check(const std::string& file, const std::string* gridName)
{
    // Opening a FIFO would wait for a writer for ever, and a device may never
    // end: only a regular file is read. A missing one is left to the caller.
    std::error_code ec;
    const std::filesystem::file_status status = std::filesystem::status(file, ec);
    if (!ec && std::filesystem::exists(status) && !std::filesystem::is_regular_file(status))
        return file + ": not a regular file";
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
    // A descriptor: three strings and three offsets, at least 36 bytes.
    if (!c.read(grids) || grids < 0 || int64_t(grids) * 36 > c.left()) {
        check.fail("the grid count", countAt);
        return failed();
    }
    // Grid names are compared only when a grid is asked for; a stored name
    // longer than any asked for is skipped unread.
    const std::string wanted = gridName ? BaseName(*gridName, false) : std::string();
    const uint32_t keep = gridName ? uint32_t(std::max(gridName->size(), wanted.size()) + 32) : 0;
    for (int32_t g = 0; g < grids; ++g) {
        const int64_t descriptorAt = c.at();
        std::string name;
        if (!check.string("a grid name", gridName ? &name : nullptr, keep) || !check.string("a grid type name") ||
            !check.string("a grid's instance parent name"))
            return failed();
        int64_t gridPos = 0, blockPos = 0, endPos = 0;
        const int64_t offsetsAt = c.at();
        if (!c.read(gridPos) || !c.read(blockPos) || !c.read(endPos)) {
            check.fail("the offsets of a grid", offsetsAt);
            return failed();
        }
        const bool last = g + 1 == grids;
        if (gridName) {
            // OpenVDB reads the next descriptor at this grid's end, and the
            // grid itself only when it is the one asked for.
            if (!last && (endPos < 0 || endPos > size)) {
                check.fail("the end of a grid", offsetsAt);
                return failed();
            }
            const std::string base = BaseName(name, true);
            if (base != *gridName && base != wanted) {
                c.seek(last ? c.at() : endPos);
                continue;
            }
        } else if (gridPos < c.at() || blockPos < gridPos || endPos < blockPos || endPos > size) {
            check.fail("the offsets of a grid", offsetsAt);
            return failed();
        }
        // The grid itself: its compression flags, then its metadata.
        uint32_t compression = 0;
        if (!c.seek(gridPos) || !c.read(compression)) {
            check.fail("a grid's compression flags", gridPos);
            return failed();
        }
        if (!check.metadata("grid metadata")) return failed();
        if (gridName) {
            c.seek(last ? c.at() : endPos);
            continue;
        }
        if (!c.seek(endPos) || endPos <= descriptorAt) {
            check.fail("the end of a grid", offsetsAt);
            return failed();
        }
    }
    return {};
}

} // namespace

std::string CheckVdbFileLengths(const std::string& file)
{
    return Check(file, nullptr);
}

std::string CheckVdbFileLengths(const std::string& file, const std::string& gridName)
{
    return Check(file, &gridName);
}

} // namespace vdbshade
