// The statistics of renders that the benchmarks report, over the pixels that
// the volume covers in a reference image (its silhouette: alpha above 0.05).
// Reads EXR files (as vdbshade render writes them with --float, and as
// Blender writes them).
//
//   vdbshade_image_diff REFERENCE.exr OTHER.exr
//       "difference D (P pixels), mean M, rms R": over the silhouette of
//       REFERENCE, the mean absolute difference of linear RGB relative to
//       REFERENCE's mean there; the difference of the means (OTHER's over
//       REFERENCE's, less one: the brightness); and the root mean square of
//       the pixels' differences (of each pixel's mean of RGB), relative to
//       REFERENCE's mean
//   vdbshade_image_diff --mean MASK.exr IMAGE.exr
//       "mean M (P pixels)": IMAGE's mean of linear RGB (the mean of the three
//       channels) over the silhouette of MASK
//   vdbshade_image_diff --noise MASK.exr A.exr B.exr
//       "noise N (P pixels)": the noise of one render, from two renders of
//       the same frame with other seeds: the RMS of A - B over the silhouette
//       of MASK (every channel), over sqrt 2, relative to the mean of A there
//   vdbshade_image_diff --png OUT.png A.exr B.exr ...
//       the images side by side over black, sRGB-encoded and clipped at 1,
//       to look at
//
// Exit status 2 when an image can't be read or the sizes differ.
#include <ImfArray.h>
#include <ImfRgbaFile.h>
#include <png.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <exception>
#include <vector>

namespace {

constexpr int kMostSideBySide = 8; ///< images in one --png

struct Image {
    Imf::Array2D<Imf::Rgba> pixels;
    int width = 0;
    int height = 0;
};

bool read(const char* path, Image& image)
{
    try {
        Imf::RgbaInputFile file(path);
        const Imath::Box2i window = file.dataWindow();
        image.width = window.max.x - window.min.x + 1;
        image.height = window.max.y - window.min.y + 1;
        image.pixels.resizeErase(image.height, image.width);
        file.setFrameBuffer(&image.pixels[0][0] - window.min.x - window.min.y * image.width, 1, image.width);
        file.readPixels(window.min.y, window.max.y);
        return true;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "vdbshade_image_diff: %s: %s\n", path, e.what());
        return false;
    }
}

/// Reads every file into images of one size; false (said why) otherwise.
bool readAll(char** paths, int count, Image* images)
{
    for (int i = 0; i < count; ++i) {
        if (!read(paths[i], images[i])) return false;
        if (images[i].width != images[0].width || images[i].height != images[0].height) {
            std::fprintf(stderr, "vdbshade_image_diff: %dx%d against %dx%d\n", images[0].width, images[0].height,
                         images[i].width, images[i].height);
            return false;
        }
    }
    return true;
}

/// The pixels of the silhouette, as indices y * width + x.
std::vector<long> silhouette(const Image& mask)
{
    std::vector<long> covered;
    for (int y = 0; y < mask.height; ++y)
        for (int x = 0; x < mask.width; ++x)
            if (float(mask.pixels[y][x].a) > 0.05f) covered.push_back(long(y) * mask.width + x);
    return covered;
}

const Imf::Rgba& at(const Image& image, long index)
{
    return image.pixels[int(index / image.width)][int(index % image.width)];
}

/// Sum over the pixels of |r| + |g| + |b|.
double absoluteSum(const Image& image, const std::vector<long>& pixels)
{
    double sum = 0;
    for (long i : pixels) {
        const Imf::Rgba& p = at(image, i);
        sum += std::abs(double(p.r)) + std::abs(double(p.g)) + std::abs(double(p.b));
    }
    return sum;
}

/// The mean of the three channels over the pixels.
double mean(const Image& image, const std::vector<long>& pixels)
{
    double sum = 0;
    for (long i : pixels) {
        const Imf::Rgba& p = at(image, i);
        sum += double(p.r) + double(p.g) + double(p.b);
    }
    return pixels.empty() ? 0.0 : sum / (3.0 * double(pixels.size()));
}

/// The mean absolute difference of RGB over the pixels, relative to the
/// reference's mean absolute value there.
double relativeDifference(const Image& reference, const Image& other, const std::vector<long>& pixels)
{
    double diff = 0;
    for (long i : pixels) {
        const Imf::Rgba& p = at(reference, i);
        const Imf::Rgba& q = at(other, i);
        diff += std::abs(double(p.r) - double(q.r)) + std::abs(double(p.g) - double(q.g)) +
                std::abs(double(p.b) - double(q.b));
    }
    const double sum = absoluteSum(reference, pixels);
    return sum > 0 ? diff / sum : 0.0;
}

/// The root mean square of the difference of each pixel's mean of RGB,
/// relative to the reference's mean.
double relativeRms(const Image& reference, const Image& other, const std::vector<long>& pixels)
{
    double squares = 0;
    for (long i : pixels) {
        const Imf::Rgba& p = at(reference, i);
        const Imf::Rgba& q = at(other, i);
        const double d = (double(q.r) + double(q.g) + double(q.b) - double(p.r) - double(p.g) - double(p.b)) / 3.0;
        squares += d * d;
    }
    const double m = mean(reference, pixels);
    return m > 0 && !pixels.empty() ? std::sqrt(squares / double(pixels.size())) / m : 0.0;
}

/// The noise of one of two renders that differ by their seeds alone: the RMS
/// of their difference over sqrt 2 (each holds the noise once), relative to
/// the first one's mean.
double relativeNoise(const Image& a, const Image& b, const std::vector<long>& pixels)
{
    double squares = 0;
    for (long i : pixels) {
        const Imf::Rgba& p = at(a, i);
        const Imf::Rgba& q = at(b, i);
        const double dr = double(p.r) - double(q.r), dg = double(p.g) - double(q.g), db = double(p.b) - double(q.b);
        squares += dr * dr + dg * dg + db * db;
    }
    const double m = mean(a, pixels);
    if (pixels.empty() || !(m > 0)) return 0.0;
    return std::sqrt(squares / (3.0 * double(pixels.size())) / 2.0) / m;
}

unsigned char srgb(float linear)
{
    const double x = std::clamp(double(linear), 0.0, 1.0);
    const double encoded = x <= 0.0031308 ? 12.92 * x : 1.055 * std::pow(x, 1.0 / 2.4) - 0.055;
    return static_cast<unsigned char>(std::lround(encoded * 255.0));
}

/// Writes the images side by side into an 8-bit RGB PNG.
bool writeSideBySide(const char* path, const Image* images, int count)
{
    const int width = images[0].width * count, height = images[0].height;
    std::vector<unsigned char> rows(size_t(width) * size_t(height) * 3);
    for (int i = 0; i < count; ++i)
        for (int y = 0; y < height; ++y)
            for (int x = 0; x < images[i].width; ++x) {
                const Imf::Rgba& p = images[i].pixels[y][x];
                unsigned char* out = &rows[(size_t(y) * width + size_t(i) * images[i].width + x) * 3];
                out[0] = srgb(p.r);
                out[1] = srgb(p.g);
                out[2] = srgb(p.b);
            }
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    image.width = png_uint_32(width);
    image.height = png_uint_32(height);
    image.format = PNG_FORMAT_RGB;
    if (!png_image_write_to_file(&image, path, 0, rows.data(), width * 3, nullptr)) {
        std::fprintf(stderr, "vdbshade_image_diff: %s: %s\n", path, image.message);
        return false;
    }
    return true;
}

int usage()
{
    std::fprintf(stderr, "usage: vdbshade_image_diff REFERENCE.exr OTHER.exr\n"
                         "       vdbshade_image_diff --mean MASK.exr IMAGE.exr\n"
                         "       vdbshade_image_diff --noise MASK.exr A.exr B.exr\n"
                         "       vdbshade_image_diff --png OUT.png A.exr B.exr ...\n");
    return 2;
}

} // namespace

int main(int argc, char** argv)
{
    Image images[kMostSideBySide];
    if (argc == 3 && argv[1][0] != '-') {
        if (!readAll(argv + 1, 2, images)) return 2;
        const std::vector<long> covered = silhouette(images[0]);
        const double m = mean(images[0], covered);
        std::printf("difference %.4f (%zu pixels), mean %+.4f, rms %.4f\n",
                    relativeDifference(images[0], images[1], covered), covered.size(),
                    m > 0 ? mean(images[1], covered) / m - 1.0 : 0.0, relativeRms(images[0], images[1], covered));
        return 0;
    }
    if (argc == 4 && std::strcmp(argv[1], "--mean") == 0) {
        if (!readAll(argv + 2, 2, images)) return 2;
        const std::vector<long> covered = silhouette(images[0]);
        std::printf("mean %.6g (%zu pixels)\n", mean(images[1], covered), covered.size());
        return 0;
    }
    if (argc == 5 && std::strcmp(argv[1], "--noise") == 0) {
        if (!readAll(argv + 2, 3, images)) return 2;
        const std::vector<long> covered = silhouette(images[0]);
        std::printf("noise %.4f (%zu pixels)\n", relativeNoise(images[1], images[2], covered), covered.size());
        return 0;
    }
    if (argc >= 4 && argc <= 3 + kMostSideBySide && std::strcmp(argv[1], "--png") == 0) {
        if (!readAll(argv + 3, argc - 3, images)) return 2;
        return writeSideBySide(argv[2], images, argc - 3) ? 0 : 2;
    }
    return usage();
}
