// Writing rendered images: PNG through libpng (8-bit, sRGB-encoded, straight
// alpha) and OpenEXR through the OpenEXR library (linear, premultiplied
// alpha, half or float channels).
#pragma once

#include "image.h"

#include <cstddef>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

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

/// How an image came to be, kept in the image file itself (a PNG text chunk,
/// an EXR header attribute, both named "vdbshade"), as text that a person
/// can read too: "frame 12, 0 warnings, vdbshade 0.1.0, scene 3f09...". A
/// rerun trusts an image only when its record says that it was written
/// without a warning, from what the rerun would render it from (the digest).
struct ImageRecord
{
    int frame = 0;
    std::size_t warnings = 0;
    /// The digest of what the frame was rendered from (32 hex digits, see
    /// the render command's frame digest); empty in a record without one.
    std::string digest;
};

/// The name of the record in the image's metadata.
inline constexpr char kImageRecordKey[] = "vdbshade";

/// Writes @a image as the format of @a path's extension, with @a record in
/// its metadata; @a floatExr writes 32-bit float EXR channels instead of
/// half. The file is encoded in memory and written atomically (see
/// writeFileAtomically): a failed write leaves the previous file as it was.
/// Throws ImageWriteError.
void writeImage(const Image& image, const std::string& path, bool floatExr, const ImageRecord& record);

/// A rendered image written as the render command writes it: brightened
/// by 2^@a exposure and, for a PNG, rolled off by the tone curve (both in
/// place, see tone_curve.h), then written by writeImage. Throws
/// ImageWriteError, for an extension of neither format too.
void writeRenderedImage(Image& image, const std::string& path, double exposure, bool floatExr,
                        const ImageRecord& record);

/// @a image as the bytes of a PNG file (straight alpha, sRGB), without a
/// record: what writeImage writes to a .png, for a caller that sends it
/// elsewhere. Throws ImageWriteError naming @a path.
std::vector<char> encodePng(const Image& image, const std::string& path);

/// The record of the image at @a path, read from its first chunks (a PNG)
/// or its header (an EXR), without trusting anything in it: at most
/// kImageHeaderBytes of the file are read, whatever its header claims.
/// Empty when the file is not there, not an image of these formats, or
/// holds no record (written by something else).
std::optional<ImageRecord> readImageRecord(const std::string& path);

/// The most of an image's leading bytes that readImageRecord reads.
inline constexpr std::size_t kImageHeaderBytes = 64 * 1024;

/// Why the image at @a path is not a whole image of @a width x @a height as
/// writeImage writes one, or an empty text. Its size is checked first (a
/// file longer than such an image can be is not read); then a PNG's chunks
/// are read through, each against its CRC, up to its end chunk at the end of
/// the file, and an EXR's pixels are read whole by OpenEXR.
std::string imageDamage(const std::string& path, int width, int height);

/// The colour planes of an EXR file: R, G and B of each pixel, rows from the
/// top of its data window.
struct RgbPixels
{
    int width = 0;
    int height = 0;
    std::vector<float> rgb;
};

/// A picture that can't be read; what() says why, without the file's name.
class ImageReadError : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

/// Reads the R, G and B channels of the EXR at @a path, each as floats (a
/// channel the file lacks reads as zero; a file with none of them is
/// refused). Throws ImageReadError when it is not there, not an EXR, cut
/// short, damaged, or larger than @a maxPixels.
RgbPixels readExrRgb(const std::string& path, std::size_t maxPixels);

} // namespace vdbshade::app
