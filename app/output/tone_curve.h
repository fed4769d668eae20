// The tone curve of PNG output. A PNG holds 8 bits per channel from 0 to 1;
// a render's linear values go above 1 where a fire glows or a light is
// strong. Clipping them flattens the brightest parts into blotches of one
// colour, so PNG output rolls them off instead:
//
//   f(x) = x                                      for x <= k
//   f(x) = k + (1 - k) (1 - exp(-(x - k) / (1 - k)))  for x > k,  k = 0.8
//
// Values up to the knee k keep their exact linear value (the curve only
// touches the top fifth of the range); above it, the curve bends toward 1
// with the slope that it had at the knee, so no value clips: 1.0 becomes
// 0.926, 2.0 becomes 0.9995. The curve acts per channel on the straight
// (un-premultiplied) colour, before the sRGB encoding. EXR output gets no
// curve: it keeps the linear values as rendered.
#pragma once

#include "image.h"

namespace vdbshade::app {

inline constexpr float kToneKnee = 0.8f;

/// The curve above, for one linear value; negative and NaN values give 0.
float toneCurve(float linear);

/// Applies the curve to every pixel's straight colour, in place; alpha
/// stays. Pixels without coverage (alpha 0) are left as they are.
void applyPngToneCurve(Image& image);

/// Scales every pixel's colour, and its passes of light, by 2^@a ev; alpha
/// and the transmittance stay.
void applyExposure(Image& image, double ev);

} // namespace vdbshade::app
