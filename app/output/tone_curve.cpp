/*
 * Scales or rolls off an image's premultiplied RGBA floats in place; the curve is not linear, so
 * exposure applied before or after it gives different results.
 */
#include "tone_curve.h"

#include <cmath>

namespace vdbshade::app {

float toneCurve(float x)
{
    if (!(x > 0.0f)) return 0.0f; // NaN too
    if (x <= kToneKnee) return x;
    const float room = 1.0f - kToneKnee;
    // expm1 keeps precision just above the knee, where 1 - exp would cancel.
    return kToneKnee + room * -std::expm1(-(x - kToneKnee) / room);
}

void applyPngToneCurve(Image& image)
{
    for (std::size_t i = 0; i + 3 < image.rgba.size(); i += 4) {
        float* px = &image.rgba[i];
        const float alpha = px[3];
        if (!(alpha > 0.0f)) continue;
        const float a = alpha < 1.0f ? alpha : 1.0f;
        // Premultiplied 0.5 at alpha 0.5 is straight 1.0, which becomes 0.926 and is stored as
        // 0.463.
        for (int c = 0; c < 3; ++c) px[c] = toneCurve(px[c] / a) * a;
    }
}

void applyExposure(Image& image, double ev)
{
    if (ev == 0.0) return;
    const float scale = float(std::exp2(ev));
    for (std::size_t i = 0; i + 3 < image.rgba.size(); i += 4)
        for (int c = 0; c < 3; ++c) image.rgba[i + c] *= scale;
    for (ImageLayer& layer : image.layers)
        if (layer.light)
            for (float& v : layer.rgb) v *= scale;
}

} // namespace vdbshade::app
