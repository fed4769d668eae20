// The difference between two renders of the same frame, as the benchmarks
// report it, over the pixels that the volume covers in the first image
// (alpha above 0.05): the mean absolute difference of linear RGB, relative
// to their mean; the difference of the means (other's over the reference's,
// less one: the brightness); and the root mean square of the pixels'
// differences (of each pixel's mean of RGB), relative to the reference's
// mean. Reads EXR files (as vdbshade render writes them with --float).
//
//   vdbshade_image_diff REFERENCE.exr OTHER.exr
//
// Prints "difference D (P pixels), mean M, rms R"; exit status 2 when an
// image can't be read or their sizes differ.
#include <ImfArray.h>
#include <ImfRgbaFile.h>

#include <cmath>
#include <cstdio>
#include <exception>

namespace {

bool read(const char* path, Imf::Array2D<Imf::Rgba>& pixels, int& width, int& height)
{
    try {
        Imf::RgbaInputFile file(path);
        const Imath::Box2i window = file.dataWindow();
        width = window.max.x - window.min.x + 1;
        height = window.max.y - window.min.y + 1;
        pixels.resizeErase(height, width);
        file.setFrameBuffer(&pixels[0][0] - window.min.x - window.min.y * width, 1, width);
        file.readPixels(window.min.y, window.max.y);
        return true;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "vdbshade_image_diff: %s: %s\n", path, e.what());
        return false;
    }
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: vdbshade_image_diff REFERENCE.exr OTHER.exr\n");
        return 2;
    }
    Imf::Array2D<Imf::Rgba> a, b;
    int wa = 0, ha = 0, wb = 0, hb = 0;
    if (!read(argv[1], a, wa, ha) || !read(argv[2], b, wb, hb)) return 2;
    if (wa != wb || ha != hb) {
        std::fprintf(stderr, "vdbshade_image_diff: %dx%d against %dx%d\n", wa, ha, wb, hb);
        return 2;
    }
    double diff = 0, sum = 0, other = 0, squares = 0;
    long covered = 0;
    for (int y = 0; y < ha; ++y)
        for (int x = 0; x < wa; ++x) {
            const Imf::Rgba& p = a[y][x];
            const Imf::Rgba& q = b[y][x];
            if (!(float(p.a) > 0.05f)) continue;
            ++covered;
            diff += std::abs(double(p.r) - double(q.r)) + std::abs(double(p.g) - double(q.g)) +
                    std::abs(double(p.b) - double(q.b));
            sum += std::abs(double(p.r)) + std::abs(double(p.g)) + std::abs(double(p.b));
            other += std::abs(double(q.r)) + std::abs(double(q.g)) + std::abs(double(q.b));
            const double d = (double(q.r) + double(q.g) + double(q.b) - double(p.r) - double(p.g) - double(p.b)) / 3.0;
            squares += d * d;
        }
    const double mean = covered ? sum / (3.0 * double(covered)) : 0.0;
    std::printf("difference %.4f (%ld pixels), mean %+.4f, rms %.4f\n", sum > 0 ? diff / sum : 0.0, covered,
                sum > 0 ? other / sum - 1.0 : 0.0, mean > 0 ? std::sqrt(squares / double(covered)) / mean : 0.0);
    return 0;
}
