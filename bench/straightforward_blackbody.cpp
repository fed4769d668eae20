// The library's table source is compiled here once more under another
// namespace name, for its constant data and its per-entry steps after the
// spectral sums: only the sums and the loop over the entries below are the
// bench's own.
#define vdbshade vdbshade_straightforward
#include "blackbody_lut.cpp"
#undef vdbshade

#include "straightforward_blackbody.h"

namespace vdbshade::bench {

void StraightforwardBlackbodyFill(float* lut, float eyeAdoptation, float physicalIntensity, bool clampOut,
                                  RGB clampOutValue)
{
    using namespace vdbshade_straightforward;
    // The setup's per-wavelength terms go unused: this fill computes them
    // again for every entry, and fills the entries in order on this thread.
    const FillSetup setup = MakeFillSetup(eyeAdoptation, physicalIntensity, clampOut, clampOutValue);
    for (int t = 0; t < kBlackbodyLutSize; ++t) {
        const double kelvin = double(t);
        float X = 0.0f, Y = 0.0f, Z = 0.0f;
        int k = 0;
        for (float lambdaNm = kFirstWavelengthNm; double(lambdaNm) < kWavelengthBoundNm;
             lambdaNm += kWavelengthStepNm, ++k) {
            const double metres = double(lambdaNm) * kMetresPerNm;
            const double exitance = (kFirstRadiation * ::pow(metres, kPlanckExponent)) /
                                    (::exp(kSecondRadiation / (kelvin * metres)) - 1.0);
            X = float(double(kColourMatch[k][0]) * exitance + double(X));
            Y = float(double(kColourMatch[k][1]) * exitance + double(Y));
            Z = float(double(kColourMatch[k][2]) * exitance + double(Z));
        }
        FinishEntry(lut, t, X, Y, Z, setup);
    }
}

} // namespace vdbshade::bench
