// Writing rendered images: PNG through libpng (8-bit, sRGB-encoded, straight
// alpha) and OpenEXR through the OpenEXR library (linear, premultiplied
// alpha, half or float channels).
#pragma once

#include "image.h"

#include <stdexcept>
#include <string>

namespace vdbshade::app {

enum class ImageFormat { Png, Exr };

/// An image that can't be written; what() names the file.
class ImageWriteError : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

/// The format that a file name's extension asks for (".png", ".exr", any
/// case). Answers false for any other extension.
bool imageFormatOf(const std::string& path, ImageFormat& format);

/// sRGB transfer function of a linear value, clamped to [0, 1], as an 8-bit code.
unsigned char encodeSrgb8(float linear);

/// Writes @a image as the format of @a path's extension; @a floatExr writes
/// 32-bit float EXR channels instead of half. The file is encoded in memory
/// and written atomically (see writeFileAtomically): a failed write leaves
/// the previous file as it was. Throws ImageWriteError.
void writeImage(const Image& image, const std::string& path, bool floatExr);

} // namespace vdbshade::app
