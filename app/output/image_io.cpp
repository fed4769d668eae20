#include "image_io.h"
#include "atomic_file.h"

#include <OpenEXR/ImfChannelList.h>
#include <OpenEXR/ImfFrameBuffer.h>
#include <OpenEXR/ImfHeader.h>
#include <OpenEXR/ImfOutputFile.h>
#include <OpenEXR/ImfRgbaFile.h>
#include <OpenEXR/ImfIO.h>
#include <png.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstring>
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

std::vector<char> encodeExr(const Image& image, const std::string& path, bool floatChannels)
{
    MemoryOStream stream;
    try {
        if (!floatChannels) {
            std::vector<Imf::Rgba> pixels(std::size_t(image.width) * std::size_t(image.height));
            for (std::size_t i = 0; i < pixels.size(); ++i) {
                const float* p = &image.rgba[i * 4];
                pixels[i] = Imf::Rgba(p[0], p[1], p[2], p[3]);
            }
            Imf::RgbaOutputFile file(stream, Imf::Header(image.width, image.height), Imf::WRITE_RGBA);
            file.setFrameBuffer(pixels.data(), 1, std::size_t(image.width));
            file.writePixels(image.height);
        } else {
            Imf::Header header(image.width, image.height);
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

void writeImage(const Image& image, const std::string& path, bool floatExr)
{
    ImageFormat format;
    if (!imageFormatOf(path, format))
        throw ImageWriteError(path + ": unknown image format (expected a .png or .exr file name)");
    const std::vector<char> bytes =
        format == ImageFormat::Png ? encodePng(image, path) : encodeExr(image, path, floatExr);
    try {
        writeFileAtomically(path, bytes.data(), bytes.size());
    } catch (const FileWriteError& e) {
        throw ImageWriteError(e.what());
    }
}

} // namespace vdbshade::app
