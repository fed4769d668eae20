// The image a frame renders into, as the writers and the tone curve take it.
#pragma once

#include <cstddef>
#include <vector>

namespace vdbshade::app {

/// A linear image, RGBA with alpha premultiplied, rows from the top.
struct Image
{
    int width = 0;
    int height = 0;
    std::vector<float> rgba;

    float* pixel(int x, int y) { return &rgba[(std::size_t(y) * std::size_t(width) + std::size_t(x)) * 4]; }
    const float* pixel(int x, int y) const
    {
        return &rgba[(std::size_t(y) * std::size_t(width) + std::size_t(x)) * 4];
    }
};

} // namespace vdbshade::app
