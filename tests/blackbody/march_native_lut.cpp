// Compiled, like blackbody_lut.cpp beside it in the same target, with
// vdbshade renamed to vdbshade_march_native, so that this build's symbols
// don't clash with the default build's.
#include "march_native_lut.h"

#include "blackbody_lut.h"

void march_native::BuildBlackbodyLut(float* lut, float eyeAdoptation, float physicalIntensity, bool clampOut,
                                     RGB clampOutValue)
{
    vdbshade::BuildBlackbodyLut(lut, eyeAdoptation, physicalIntensity, clampOut, clampOutValue);
}
