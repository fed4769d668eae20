// The blackbody fill as first written, the yardstick of the library's fill.
#pragma once

#include "renderer_api.h"

namespace vdbshade::bench {

/// Fills a table as BuildBlackbodyLut does, the plain way: one thread, pow of
/// every wavelength computed again for every entry. Same precision at every
/// step, so the same bits.
void StraightforwardBlackbodyFill(float* lut, float eyeAdoptation, float physicalIntensity, bool clampOut,
                                  RGB clampOutValue);

} // namespace vdbshade::bench
