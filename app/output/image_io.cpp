#include "image_io.h"
#include "atomic_file.h"

#include <OpenEXR/ImfChannelList.h>
#include <OpenEXR/ImfFrameBuffer.h>
#include <OpenEXR/ImfHeader.h>
#include <OpenEXR/ImfInputFile.h>
#include <OpenEXR/ImfOutputFile.h>
#include <OpenEXR/ImfRgbaFile.h>
#include <OpenEXR/ImfIO.h>
#include <OpenEXR/ImfStringAttribute.h>
#include <png.h>
#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <vector>

namespace vdbshade::app {

namespace {

std::string lowerExtension(const std::string& path)
{
    const std::size_t dot = path.rfind('.');
    const std::size_t slash = path.find_last_of("/\\");
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return {};
    std::string ext = path.substr(dot);
    std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    return ext;
}

/// An OpenEXR output stream into memory: the file is encoded whole before any
/// byte reaches the disk, so that a failed write can be told apart from a
/// finished one (OpenEXR's own file stream reports late failures nowhere).
class MemoryOStream : public Imf::OStream
{
public:
    MemoryOStream() : Imf::OStream("memory") {}
    void write(const char c[], int n) override
    {
        if (mPos + std::size_t(n) > mBytes.size()) mBytes.resize(mPos + std::size_t(n));
        std::memcpy(mBytes.data() + mPos, c, std::size_t(n));
        mPos += std::size_t(n);
    }
    uint64_t tellp() override { return mPos; }
    void seekp(uint64_t pos) override { mPos = std::size_t(pos); }
    std::vector<char>& bytes() { return mBytes; }

private:
    std::vector<char> mBytes;
    std::size_t mPos = 0;
};

std::string recordText(const ImageRecord& record)
{
    return "frame " + std::to_string(record.frame) + ", " + std::to_string(record.warnings) +
           (record.warnings == 1 ? " warning" : " warnings") + ", vdbshade " VDBSHADE_VERSION;
}

std::optional<ImageRecord> parseRecord(const std::string& text)
{
    ImageRecord record;
    unsigned long warnings = 0;
    int consumed = 0;
    if (std::sscanf(text.c_str(), "frame %d, %lu warning%n", &record.frame, &warnings, &consumed) != 2 || consumed == 0)
        return std::nullopt;
    record.warnings = warnings;
    return record;
}

void putBigEndian(std::vector<char>& bytes, std::size_t at, uint32_t value)
{
    for (int i = 0; i < 4; ++i) bytes[at + std::size_t(i)] = char((value >> (24 - 8 * i)) & 0xff);
}

uint32_t readBigEndian(const unsigned char* p)
{
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
}

constexpr std::size_t kPngSignature = 8;
/// The signature and the IHDR chunk (length, type, 13 bytes, CRC).
constexpr std::size_t kPngHeaderEnd = kPngSignature + 4 + 4 + 13 + 4;

/// Inserts a tEXt chunk "@a key\0@a text" after the IHDR chunk of the PNG
/// file @a png, where a reader finds it before any pixel data.
void insertPngText(std::vector<char>& png, const std::string& key, const std::string& text)
{
    std::vector<char> chunk(4 + 4 + key.size() + 1 + text.size() + 4);
    putBigEndian(chunk, 0, uint32_t(key.size() + 1 + text.size()));
    std::memcpy(chunk.data() + 4, "tEXt", 4);
    std::memcpy(chunk.data() + 8, key.data(), key.size());
    chunk[8 + key.size()] = '\0';
    std::memcpy(chunk.data() + 9 + key.size(), text.data(), text.size());
    const std::size_t crcAt = chunk.size() - 4;
    putBigEndian(chunk, crcAt,
                 uint32_t(crc32(0L, reinterpret_cast<const Bytef*>(chunk.data() + 4), uInt(crcAt - 4))));
    png.insert(png.begin() + std::ptrdiff_t(kPngHeaderEnd), chunk.begin(), chunk.end());
}

/// The text of the tEXt chunk named @a key among the chunks before the
/// pixel data of the PNG file @a path; empty when there is none.
std::optional<std::string> readPngText(const std::string& path, const std::string& key)
{
    std::ifstream in(path, std::ios::binary);
    unsigned char head[kPngSignature];
    static const unsigned char kSignature[kPngSignature] = {137, 80, 78, 71, 13, 10, 26, 10};
    if (!in.read(reinterpret_cast<char*>(head), kPngSignature) || std::memcmp(head, kSignature, kPngSignature) != 0)
        return std::nullopt;
    // A few chunks come before the pixels; a text chunk of a record is short.
    for (int chunks = 0; chunks < 64; ++chunks) {
        unsigned char field[8];
        if (!in.read(reinterpret_cast<char*>(field), 8)) return std::nullopt;
        const uint32_t length = readBigEndian(field);
        const std::string type(reinterpret_cast<const char*>(field + 4), 4);
        if (type == "IDAT" || type == "IEND" || length > (1u << 20)) return std::nullopt;
        if (type == "tEXt" && length <= 4096) {
            std::string data(length, '\0');
            if (!in.read(data.data(), std::streamsize(length))) return std::nullopt;
            const std::size_t nul = data.find('\0');
            if (nul != std::string::npos && data.compare(0, nul, key) == 0) return data.substr(nul + 1);
            in.seekg(4, std::ios::cur);
        } else {
            in.seekg(std::streamoff(length) + 4, std::ios::cur);
        }
    }
    return std::nullopt;
}

std::vector<char> encodePng(const Image& image, const std::string& path)
{
    // PNG keeps straight alpha: colour is divided by alpha before encoding.
    std::vector<unsigned char> pixels(image.rgba.size());
    for (std::size_t i = 0; i < image.rgba.size(); i += 4) {
        const float a = image.rgba[i + 3];
        const float alpha = a > 0.0f ? std::min(a, 1.0f) : 0.0f; // NaN too: transparent
        for (int c = 0; c < 3; ++c)
            pixels[i + c] = encodeSrgb8(alpha > 0.0f ? image.rgba[i + c] / alpha : 0.0f);
        pixels[i + 3] = static_cast<unsigned char>(std::lround(alpha * 255.0f));
    }
    png_image png;
    std::memset(&png, 0, sizeof png);
    png.version = PNG_IMAGE_VERSION;
    png.width = png_uint_32(image.width);
    png.height = png_uint_32(image.height);
    png.format = PNG_FORMAT_RGBA;
    // Speed over size: a frame's encoding would otherwise take a good part
    // of a small render's time.
    png.flags = PNG_IMAGE_FLAG_FAST;
    // The first call measures, the second encodes.
    png_alloc_size_t size = 0;
    std::vector<char> bytes;
    if (png_image_write_to_memory(&png, nullptr, &size, 0, pixels.data(), 0, nullptr)) {
        bytes.resize(size);
        if (png_image_write_to_memory(&png, bytes.data(), &size, 0, pixels.data(), 0, nullptr)) {
            bytes.resize(size);
            return bytes;
        }
    }
    const std::string why = png.message;
    png_image_free(&png);
    throw ImageWriteError(path + ": cannot write the PNG image: " + why);
}

std::vector<char> encodeExr(const Image& image, const std::string& path, bool floatChannels,
                            const ImageRecord& record)
{
    MemoryOStream stream;
    try {
        Imf::Header header(image.width, image.height);
        header.insert(kImageRecordKey, Imf::StringAttribute(recordText(record)));
        if (!floatChannels) {
            std::vector<Imf::Rgba> pixels(std::size_t(image.width) * std::size_t(image.height));
            for (std::size_t i = 0; i < pixels.size(); ++i) {
                const float* p = &image.rgba[i * 4];
                pixels[i] = Imf::Rgba(p[0], p[1], p[2], p[3]);
            }
            Imf::RgbaOutputFile file(stream, header, Imf::WRITE_RGBA);
            file.setFrameBuffer(pixels.data(), 1, std::size_t(image.width));
            file.writePixels(image.height);
        } else {
            const char* const names[] = {"R", "G", "B", "A"};
            for (const char* name : names) header.channels().insert(name, Imf::Channel(Imf::FLOAT));
            Imf::OutputFile file(stream, header);
            Imf::FrameBuffer buffer;
            const std::size_t xStride = 4 * sizeof(float);
            const std::size_t yStride = xStride * std::size_t(image.width);
            for (int c = 0; c < 4; ++c)
                buffer.insert(names[c], Imf::Slice(Imf::FLOAT, (char*)(image.rgba.data() + c), xStride, yStride));
            file.setFrameBuffer(buffer);
            file.writePixels(image.height);
        }
    } catch (const std::exception& e) {
        throw ImageWriteError(path + ": cannot write the EXR image: " + e.what());
    }
    return std::move(stream.bytes());
}

} // namespace

bool imageFormatOf(const std::string& path, ImageFormat& format)
{
    const std::string ext = lowerExtension(path);
    if (ext == ".png") format = ImageFormat::Png;
    else if (ext == ".exr") format = ImageFormat::Exr;
    else return false;
    return true;
}

unsigned char encodeSrgb8(float linear)
{
    const double v = std::clamp(double(linear), 0.0, 1.0); // NaN stays NaN here...
    if (!(v >= 0.0)) return 0;                              // ...and is drawn black
    const double encoded = v <= 0.0031308 ? 12.92 * v : 1.055 * std::pow(v, 1.0 / 2.4) - 0.055;
    return static_cast<unsigned char>(std::lround(encoded * 255.0));
}

void writeImage(const Image& image, const std::string& path, bool floatExr, const ImageRecord& record)
{
    ImageFormat format;
    if (!imageFormatOf(path, format))
        throw ImageWriteError(path + ": unknown image format (expected a .png or .exr file name)");
    std::vector<char> bytes;
    if (format == ImageFormat::Png) {
        bytes = encodePng(image, path);
        insertPngText(bytes, kImageRecordKey, recordText(record));
    } else {
        bytes = encodeExr(image, path, floatExr, record);
    }
    try {
        writeFileAtomically(path, bytes.data(), bytes.size());
    } catch (const FileWriteError& e) {
        throw ImageWriteError(e.what());
    }
}

std::optional<ImageRecord> readImageRecord(const std::string& path)
{
    ImageFormat format;
    std::error_code ec;
    if (!imageFormatOf(path, format) || !std::filesystem::is_regular_file(path, ec)) return std::nullopt;
    if (format == ImageFormat::Png) {
        const std::optional<std::string> text = readPngText(path, kImageRecordKey);
        return text ? parseRecord(*text) : std::nullopt;
    }
    try {
        // The header alone is read; the pixels stay on disk.
        Imf::InputFile file(path.c_str());
        const auto* text = file.header().findTypedAttribute<Imf::StringAttribute>(kImageRecordKey);
        return text ? parseRecord(text->value()) : std::nullopt;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

} // namespace vdbshade::app
