// The blackbody table as built a second time, from the same source, at -O3
// for the build machine's own processor (-march=native: FMA, AVX-512 where
// present). Its fill lives in this namespace so that a test can hold it
// beside the library's default build.
#pragma once

#include "renderer_api.h"

namespace march_native {

void BuildBlackbodyLut(float* lut, float eyeAdoptation, float physicalIntensity, bool clampOut,
                       RGB clampOutValue);

} // namespace march_native
