// The image a frame renders into, as the writers and the tone curve take it.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace vdbshade::app {

/// A pass beside an image's beauty: three linear channels per pixel, rows
/// from the top, written to an EXR as the channels "NAME.R", "NAME.G" and
/// "NAME.B". A pass of light is premultiplied like the beauty, and the
/// passes of light of an image add up to its colour.
struct ImageLayer
{
    std::string name;
    bool light = true; ///< light (exposure scales it), or a ratio such as transmittance (kept as it is)
    std::vector<float> rgb;

    float* pixel(std::size_t index) { return &rgb[index * 3]; }
};

/// A linear image, RGBA with alpha premultiplied, rows from the top, and
/// the passes that its output asks for (none for a PNG).
struct Image
{
    int width = 0;
    int height = 0;
    std::vector<float> rgba;
    std::vector<ImageLayer> layers;

    float* pixel(int x, int y) { return &rgba[index(x, y) * 4]; }
    const float* pixel(int x, int y) const { return &rgba[index(x, y) * 4]; }
    std::size_t index(int x, int y) const { return std::size_t(y) * std::size_t(width) + std::size_t(x); }
};

} // namespace vdbshade::app
