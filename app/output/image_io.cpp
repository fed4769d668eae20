#include "image_io.h"
#include "atomic_file.h"
#include "tone_curve.h"

#include <OpenEXR/ImfChannelList.h>
#include <OpenEXR/ImfFrameBuffer.h>
#include <OpenEXR/ImfHeader.h>
#include <OpenEXR/ImfInputFile.h>
#include <OpenEXR/ImfOutputFile.h>
#include <OpenEXR/ImfIO.h>
#include <OpenEXR/ImfStringAttribute.h>
#include <Imath/half.h>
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
           (record.warnings == 1 ? " warning" : " warnings") + ", vdbshade " VDBSHADE_VERSION +
           (record.digest.empty() ? "" : ", scene " + record.digest);
}

constexpr char kDigestField[] = ", scene ";
constexpr std::size_t kDigestDigits = 32;

std::optional<ImageRecord> parseRecord(const std::string& text)
{
    ImageRecord record;
    unsigned long warnings = 0;
    int consumed = 0;
    if (std::sscanf(text.c_str(), "frame %d, %lu warning%n", &record.frame, &warnings, &consumed) != 2 || consumed == 0)
        return std::nullopt;
    record.warnings = warnings;
    const std::size_t at = text.find(kDigestField);
    if (at != std::string::npos) {
        const std::string digest = text.substr(at + std::strlen(kDigestField), kDigestDigits);
        if (digest.size() == kDigestDigits && digest.find_first_not_of("0123456789abcdef") == std::string::npos)
            record.digest = digest;
    }
    return record;
}

/// Up to @a limit leading bytes of the file @a path.
std::string leadingBytes(const std::string& path, std::size_t limit)
{
    std::ifstream in(path, std::ios::binary);
    std::string bytes(limit, '\0');
    in.read(bytes.data(), std::streamsize(limit));
    bytes.resize(std::size_t(std::max<std::streamsize>(in.gcount(), 0)));
    return bytes;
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

constexpr unsigned char kPngMagic[kPngSignature] = {137, 80, 78, 71, 13, 10, 26, 10};

/// The text of the tEXt chunk named @a key among the chunks before the
/// pixel data of the PNG file whose leading bytes are @a head; empty when
/// there is none among them.
std::optional<std::string> readPngText(const std::string& head, const std::string& key)
{
    if (head.size() < kPngSignature || std::memcmp(head.data(), kPngMagic, kPngSignature) != 0) return std::nullopt;
    const auto* bytes = reinterpret_cast<const unsigned char*>(head.data());
    for (std::size_t at = kPngSignature; at + 8 <= head.size();) {
        const uint32_t length = readBigEndian(bytes + at);
        const std::string type(head, at + 4, 4);
        if (type == "IDAT" || type == "IEND" || length > head.size() - at - 8) return std::nullopt;
        if (type == "tEXt") {
            const std::string data(head, at + 8, length);
            const std::size_t nul = data.find('\0');
            if (nul != std::string::npos && data.compare(0, nul, key) == 0) return data.substr(nul + 1);
        }
        at += 8 + std::size_t(length) + 4;
    }
    return std::nullopt;
}

/// Why the PNG file @a in, @a size bytes long, is not whole: each chunk
/// read against its CRC, the first the IHDR of @a width x @a height, the
/// last an IEND that ends the file.
std::string pngDamage(std::ifstream& in, uintmax_t size, int width, int height)
{
    unsigned char field[8];
    if (!in.read(reinterpret_cast<char*>(field), kPngSignature) || std::memcmp(field, kPngMagic, kPngSignature) != 0)
        return "is not a PNG file";
    std::vector<char> data;
    for (uintmax_t at = kPngSignature; at < size;) {
        if (!in.read(reinterpret_cast<char*>(field), 8)) return "is cut short at byte " + std::to_string(at);
        const uint32_t length = readBigEndian(field);
        const std::string type(reinterpret_cast<const char*>(field + 4), 4);
        if (length > size - at) return "is cut short in its " + type + " chunk at byte " + std::to_string(at);
        data.resize(std::size_t(length) + 4);
        if (!in.read(data.data(), std::streamsize(data.size())))
            return "is cut short in its " + type + " chunk at byte " + std::to_string(at);
        uLong crc = crc32(0L, field + 4, 4);
        crc = crc32(crc, reinterpret_cast<const Bytef*>(data.data()), uInt(length));
        if (crc != readBigEndian(reinterpret_cast<const unsigned char*>(data.data()) + length))
            return "is damaged: the CRC of its " + type + " chunk at byte " + std::to_string(at) + " does not match";
        if (at == kPngSignature &&
            (type != "IHDR" || length != 13 ||
             readBigEndian(reinterpret_cast<const unsigned char*>(data.data())) != uint32_t(width) ||
             readBigEndian(reinterpret_cast<const unsigned char*>(data.data()) + 4) != uint32_t(height)))
            return "is not an image of " + std::to_string(width) + "x" + std::to_string(height);
        at += 8 + uintmax_t(length) + 4;
        if (type == "IEND") return at == size ? std::string() : "has bytes after its end";
    }
    return "is cut short: it has no end chunk";
}

/// What an EXR file's header holds of what a rerun checks.
struct ExrHeader
{
    std::optional<std::string> record;
    bool dataWindowFound = false;
    int32_t dataWindow[4] = {}; ///< xMin, yMin, xMax, yMax
    std::size_t channels = 0;   ///< in its channel list
};

int32_t readLittleEndian(const unsigned char* p)
{
    return int32_t(uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24);
}

/// The channels in the channel list of @a size bytes at @a at in @a head:
/// each a name and its terminator, then 16 bytes of type and sampling; a
/// terminator ends the list.
std::size_t countExrChannels(const std::string& head, std::size_t at, std::size_t size)
{
    constexpr std::size_t kChannelFields = 16;
    std::size_t count = 0;
    for (const std::size_t end = at + size; at < end && head[at] != '\0'; ++count) {
        const std::size_t nameEnd = head.find('\0', at);
        if (nameEnd == std::string::npos || nameEnd >= end) break;
        at = nameEnd + 1 + kChannelFields;
    }
    return count;
}

/// The header of a single-part scan-line EXR file whose leading bytes are
/// @a head, read here rather than by OpenEXR, which trusts what it reads
/// there (a forged data window makes it allocate gigabytes); empty when
/// the header is not whole within them or not of such a file.
std::optional<ExrHeader> readExrHeader(const std::string& head, const std::string& key)
{
    const auto* bytes = reinterpret_cast<const unsigned char*>(head.data());
    // The magic number, then the version 2 without the flags of tiles,
    // deep data or several parts.
    if (head.size() < 8 || readLittleEndian(bytes) != 20000630 || bytes[4] != 2 || (bytes[5] & 0x1a) != 0)
        return std::nullopt;
    ExrHeader header;
    for (std::size_t at = 8; at < head.size();) {
        if (head[at] == '\0') return header;
        const std::size_t nameEnd = head.find('\0', at);
        const std::size_t typeEnd = nameEnd == std::string::npos ? nameEnd : head.find('\0', nameEnd + 1);
        if (typeEnd == std::string::npos || typeEnd + 5 > head.size()) return std::nullopt;
        const std::string name(head, at, nameEnd - at), type(head, nameEnd + 1, typeEnd - nameEnd - 1);
        const int32_t size = readLittleEndian(bytes + typeEnd + 1);
        const std::size_t value = typeEnd + 5;
        if (size < 0 || std::size_t(size) > head.size() - value) return std::nullopt;
        if (name == key && type == "string") header.record = std::string(head, value, std::size_t(size));
        if (name == "channels" && type == "chlist") header.channels = countExrChannels(head, value, std::size_t(size));
        if (name == "dataWindow" && type == "box2i" && size == 16) {
            header.dataWindowFound = true;
            for (int i = 0; i < 4; ++i) header.dataWindow[i] = readLittleEndian(bytes + value + 4 * std::size_t(i));
        }
        at = value + std::size_t(size);
    }
    return std::nullopt;
}

/// Why the EXR file @a path is not a whole image of @a width x @a height:
/// its header read here first, then every pixel by OpenEXR.
std::string exrDamage(const std::string& path, int width, int height)
{
    const std::optional<ExrHeader> header = readExrHeader(leadingBytes(path, kImageHeaderBytes), kImageRecordKey);
    if (!header) return "has no EXR header that this version reads";
    const int32_t expected[4] = {0, 0, width - 1, height - 1};
    if (!header->dataWindowFound || !std::equal(expected, expected + 4, header->dataWindow))
        return "is not an image of " + std::to_string(width) + "x" + std::to_string(height);
    try {
        Imf::InputFile file(path.c_str());
        if (!file.isComplete()) return "is cut short: some of its scan lines are missing";
        // Every channel into the same plane: they are read to be checked, not kept.
        std::vector<float> pixels(std::size_t(width) * std::size_t(height));
        Imf::FrameBuffer buffer;
        for (auto c = file.header().channels().begin(); c != file.header().channels().end(); ++c)
            buffer.insert(c.name(), Imf::Slice(Imf::FLOAT, reinterpret_cast<char*>(pixels.data()), sizeof(float),
                                               sizeof(float) * std::size_t(width)));
        file.setFrameBuffer(buffer);
        file.readPixels(0, height - 1);
    } catch (const std::exception& e) {
        return std::string("is damaged: ") + e.what();
    }
    return {};
}

/// The most bytes that writeImage writes for an image of @a width x
/// @a height: its pixels at their widest (for an EXR, a float for each of
/// @a exrChannels, the beauty's and the passes'; four bytes for a PNG) as if
/// they did not compress at all, doubled, with room for the header and a
/// line table.
uintmax_t largestImageBytes(ImageFormat format, int width, int height, std::size_t exrChannels)
{
    const uintmax_t pixels = uintmax_t(width) * uintmax_t(height);
    const uintmax_t raw = format == ImageFormat::Exr ? pixels * 4 * exrChannels + uintmax_t(height) * 16
                                                     : pixels * 4 + uintmax_t(height);
    return 2 * raw + kImageHeaderBytes;
}


/// Adds the @a count interleaved channels at @a base (@a count values of
/// @a type a pixel) to @a header and @a buffer, named @a prefix + "R", "G",
/// "B" and "A" in turn.
void addExrChannels(Imf::Header& header, Imf::FrameBuffer& buffer, int width, const char* base, Imf::PixelType type,
                    int count, const std::string& prefix)
{
    static const char* const kNames[] = {"R", "G", "B", "A"};
    const std::size_t size = type == Imf::HALF ? sizeof(half) : sizeof(float);
    const std::size_t xStride = std::size_t(count) * size;
    const std::size_t yStride = xStride * std::size_t(width);
    for (int c = 0; c < count; ++c) {
        const std::string name = prefix + kNames[c];
        header.channels().insert(name, Imf::Channel(type));
        // OpenEXR only reads through the slice's pointer while it writes.
        buffer.insert(name, Imf::Slice(type, const_cast<char*>(base + std::size_t(c) * size), xStride, yStride));
    }
}

/// The image as an EXR file: its RGBA, then each pass as the layer of its
/// name ("emission.R", ...), all of one type. OpenEXR writes a channel only
/// from values of its own type: half channels are written from a half copy.
std::vector<char> encodeExr(const Image& image, const std::string& path, bool floatChannels,
                            const ImageRecord& record)
{
    MemoryOStream stream;
    try {
        Imf::Header header(image.width, image.height);
        header.insert(kImageRecordKey, Imf::StringAttribute(recordText(record)));
        const Imf::PixelType type = floatChannels ? Imf::FLOAT : Imf::HALF;
        std::vector<std::vector<half>> halves; // one for the beauty and each layer, when half
        const auto base = [&](const std::vector<float>& values) {
            if (floatChannels) return reinterpret_cast<const char*>(values.data());
            halves.emplace_back(values.begin(), values.end());
            return reinterpret_cast<const char*>(halves.back().data());
        };
        halves.reserve(1 + image.layers.size()); // the planes don't move once made
        Imf::FrameBuffer buffer;
        addExrChannels(header, buffer, image.width, base(image.rgba), type, 4, "");
        for (const ImageLayer& layer : image.layers)
            addExrChannels(header, buffer, image.width, base(layer.rgb), type, 3, layer.name + ".");
        Imf::OutputFile file(stream, header);
        file.setFrameBuffer(buffer);
        file.writePixels(image.height);
    } catch (const std::exception& e) {
        throw ImageWriteError(path + ": cannot write the EXR image: " + e.what());
    }
    return std::move(stream.bytes());
}

} // namespace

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

void writeRenderedImage(Image& image, const std::string& path, double exposure, bool floatExr,
                        const ImageRecord& record)
{
    // Exposure and the tone curve in place: no second frame-sized buffer.
    applyExposure(image, exposure);
    ImageFormat format;
    if (imageFormatOf(path, format) && format == ImageFormat::Png) applyPngToneCurve(image);
    writeImage(image, path, floatExr, record);
}

std::optional<ImageRecord> readImageRecord(const std::string& path)
{
    ImageFormat format;
    std::error_code ec;
    if (!imageFormatOf(path, format) || !std::filesystem::is_regular_file(path, ec)) return std::nullopt;
    const std::string head = leadingBytes(path, kImageHeaderBytes);
    if (format == ImageFormat::Png) {
        const std::optional<std::string> text = readPngText(head, kImageRecordKey);
        return text ? parseRecord(*text) : std::nullopt;
    }
    const std::optional<ExrHeader> header = readExrHeader(head, kImageRecordKey);
    return header && header->record ? parseRecord(*header->record) : std::nullopt;
}

RgbPixels readExrRgb(const std::string& path, std::size_t maxPixels)
{
    std::error_code ec;
    if (!std::filesystem::is_regular_file(path, ec)) throw ImageReadError("there is no such file");
    RgbPixels pixels;
    try {
        Imf::InputFile file(path.c_str());
        const Imath::Box2i window = file.header().dataWindow();
        const int64_t width = int64_t(window.max.x) - window.min.x + 1;
        const int64_t height = int64_t(window.max.y) - window.min.y + 1;
        if (width < 1 || height < 1 || uint64_t(width) * uint64_t(height) > maxPixels)
            throw ImageReadError("its " + std::to_string(width) + "x" + std::to_string(height) +
                                 " pixels are more than the " + std::to_string(maxPixels) + " read");
        const Imf::ChannelList& channels = file.header().channels();
        if (!channels.findChannel("R") && !channels.findChannel("G") && !channels.findChannel("B"))
            throw ImageReadError("it has no R, G or B channel");
        if (!file.isComplete()) throw ImageReadError("it is cut short: some of its scan lines are missing");
        pixels.width = int(width);
        pixels.height = int(height);
        pixels.rgb.assign(std::size_t(width) * std::size_t(height) * 3, 0.0f);
        // The slices' base sits where pixel (0, 0) of the file's frame
        // would be, as OpenEXR addresses them from the data window's corner.
        const std::ptrdiff_t xStride = 3 * sizeof(float), yStride = xStride * width;
        char* const base = reinterpret_cast<char*>(pixels.rgb.data()) - window.min.x * xStride - window.min.y * yStride;
        Imf::FrameBuffer buffer;
        const char* names[3] = {"R", "G", "B"};
        for (int c = 0; c < 3; ++c)
            buffer.insert(names[c], Imf::Slice(Imf::FLOAT, base + c * sizeof(float), xStride, yStride, 1, 1, 0.0));
        file.setFrameBuffer(buffer);
        file.readPixels(window.min.y, window.max.y);
    } catch (const ImageReadError&) {
        throw;
    } catch (const std::exception& e) {
        throw ImageReadError(std::string("it is no EXR that can be read: ") + e.what());
    }
    return pixels;
}

std::string imageDamage(const std::string& path, int width, int height)
{
    ImageFormat format;
    std::error_code ec;
    if (!imageFormatOf(path, format) || !std::filesystem::is_regular_file(path, ec)) return "is not an image file";
    const uintmax_t size = std::filesystem::file_size(path, ec);
    if (ec) return "can't be read";
    // An EXR's channels as its header lists them, when it has one; the
    // beauty's four otherwise (its header is then found wanting below).
    std::size_t channels = 4;
    if (format == ImageFormat::Exr)
        if (const std::optional<ExrHeader> header = readExrHeader(leadingBytes(path, kImageHeaderBytes), kImageRecordKey))
            channels = header->channels;
    if (size > largestImageBytes(format, width, height, channels))
        return "is larger than any image of " + std::to_string(width) + "x" + std::to_string(height);
    if (format == ImageFormat::Exr) return exrDamage(path, width, height);
    std::ifstream in(path, std::ios::binary);
    return pngDamage(in, size, width, height);
}

} // namespace vdbshade::app
