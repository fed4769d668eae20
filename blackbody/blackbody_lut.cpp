// The blackbody colour table; see blackbody_lut.h.
//
// Precision is part of the result here. The spectral sums run in double and
// are rounded to single at every wavelength; the chromaticity, the colour
// conversion, the eye-adaptation power and the scaling run in single; the
// intensity is blended in double. Each local's type is the precision of the
// step that makes it, and every libm call names its precision (::pow and ::exp for double,
// ::powf for single) so that no C++ overload picks another one. This unit is
// built with vdbshade_strict_fp: a*b + c must not become a fused
// multiply-add, whatever -march the library is built with.
#include "blackbody_lut.h"

#include <cmath>
#include <math.h>

namespace vdbshade {
namespace {

// CIE 1931 2-degree standard colorimetric observer, colour-matching functions
// xbar, ybar, zbar at 5 nm intervals from 380 nm to 780 nm, at four decimals.
// Row k is for the wavelength 380 + 5 k nm; each cell is the nearest float to
// the four-decimal value.
constexpr int kColourMatchRows = 81;
// clang-format off
const float kColourMatch[][3] = {
    {0.0014f, 0.0000f, 0.0065f}, // 380 nm
    {0.0022f, 0.0001f, 0.0105f}, // 385 nm
    {0.0042f, 0.0001f, 0.0201f}, // 390 nm
    {0.0076f, 0.0002f, 0.0362f}, // 395 nm
    {0.0143f, 0.0004f, 0.0679f}, // 400 nm
    {0.0232f, 0.0006f, 0.1102f}, // 405 nm
    {0.0435f, 0.0012f, 0.2074f}, // 410 nm
    {0.0776f, 0.0022f, 0.3713f}, // 415 nm
    {0.1344f, 0.0040f, 0.6456f}, // 420 nm
    {0.2148f, 0.0073f, 1.0391f}, // 425 nm
    {0.2839f, 0.0116f, 1.3856f}, // 430 nm
    {0.3285f, 0.0168f, 1.6230f}, // 435 nm
    {0.3483f, 0.0230f, 1.7471f}, // 440 nm
    {0.3481f, 0.0298f, 1.7826f}, // 445 nm
    {0.3362f, 0.0380f, 1.7721f}, // 450 nm
    {0.3187f, 0.0480f, 1.7441f}, // 455 nm
    {0.2908f, 0.0600f, 1.6692f}, // 460 nm
    {0.2511f, 0.0739f, 1.5281f}, // 465 nm
    {0.1954f, 0.0910f, 1.2876f}, // 470 nm
    {0.1421f, 0.1126f, 1.0419f}, // 475 nm
    {0.0956f, 0.1390f, 0.8130f}, // 480 nm
    {0.0580f, 0.1693f, 0.6162f}, // 485 nm
    {0.0320f, 0.2080f, 0.4652f}, // 490 nm
    {0.0147f, 0.2586f, 0.3533f}, // 495 nm
    {0.0049f, 0.3230f, 0.2720f}, // 500 nm
    {0.0024f, 0.4073f, 0.2123f}, // 505 nm
    {0.0093f, 0.5030f, 0.1582f}, // 510 nm
    {0.0291f, 0.6082f, 0.1117f}, // 515 nm
    {0.0633f, 0.7100f, 0.0782f}, // 520 nm
    {0.1096f, 0.7932f, 0.0573f}, // 525 nm
    {0.1655f, 0.8620f, 0.0422f}, // 530 nm
    {0.2257f, 0.9149f, 0.0298f}, // 535 nm
    {0.2904f, 0.9540f, 0.0203f}, // 540 nm
    {0.3597f, 0.9803f, 0.0134f}, // 545 nm
    {0.4334f, 0.9950f, 0.0087f}, // 550 nm
    {0.5121f, 1.0000f, 0.0057f}, // 555 nm
    {0.5945f, 0.9950f, 0.0039f}, // 560 nm
    {0.6784f, 0.9786f, 0.0027f}, // 565 nm
    {0.7621f, 0.9520f, 0.0021f}, // 570 nm
    {0.8425f, 0.9154f, 0.0018f}, // 575 nm
    {0.9163f, 0.8700f, 0.0017f}, // 580 nm
    {0.9786f, 0.8163f, 0.0014f}, // 585 nm
    {1.0263f, 0.7570f, 0.0011f}, // 590 nm
    {1.0567f, 0.6949f, 0.0010f}, // 595 nm
    {1.0622f, 0.6310f, 0.0008f}, // 600 nm
    {1.0456f, 0.5668f, 0.0006f}, // 605 nm
    {1.0026f, 0.5030f, 0.0003f}, // 610 nm
    {0.9384f, 0.4412f, 0.0002f}, // 615 nm
    {0.8544f, 0.3810f, 0.0002f}, // 620 nm
    {0.7514f, 0.3210f, 0.0001f}, // 625 nm
    {0.6424f, 0.2650f, 0.0000f}, // 630 nm
    {0.5419f, 0.2170f, 0.0000f}, // 635 nm
    {0.4479f, 0.1750f, 0.0000f}, // 640 nm
    {0.3608f, 0.1382f, 0.0000f}, // 645 nm
    {0.2835f, 0.1070f, 0.0000f}, // 650 nm
    {0.2187f, 0.0816f, 0.0000f}, // 655 nm
    {0.1649f, 0.0610f, 0.0000f}, // 660 nm
    {0.1212f, 0.0446f, 0.0000f}, // 665 nm
    {0.0874f, 0.0320f, 0.0000f}, // 670 nm
    {0.0636f, 0.0232f, 0.0000f}, // 675 nm
    {0.0468f, 0.0170f, 0.0000f}, // 680 nm
    {0.0329f, 0.0119f, 0.0000f}, // 685 nm
    {0.0227f, 0.0082f, 0.0000f}, // 690 nm
    {0.0158f, 0.0057f, 0.0000f}, // 695 nm
    {0.0114f, 0.0041f, 0.0000f}, // 700 nm
    {0.0081f, 0.0029f, 0.0000f}, // 705 nm
    {0.0058f, 0.0021f, 0.0000f}, // 710 nm
    {0.0041f, 0.0015f, 0.0000f}, // 715 nm
    {0.0029f, 0.0010f, 0.0000f}, // 720 nm
    {0.0020f, 0.0007f, 0.0000f}, // 725 nm
    {0.0014f, 0.0005f, 0.0000f}, // 730 nm
    {0.0010f, 0.0004f, 0.0000f}, // 735 nm
    {0.0007f, 0.0002f, 0.0000f}, // 740 nm
    {0.0005f, 0.0002f, 0.0000f}, // 745 nm
    {0.0003f, 0.0001f, 0.0000f}, // 750 nm
    {0.0002f, 0.0001f, 0.0000f}, // 755 nm
    {0.0002f, 0.0001f, 0.0000f}, // 760 nm
    {0.0001f, 0.0000f, 0.0000f}, // 765 nm
    {0.0001f, 0.0000f, 0.0000f}, // 770 nm
    {0.0001f, 0.0000f, 0.0000f}, // 775 nm
    {0.0000f, 0.0000f, 0.0000f}, // 780 nm
};
// clang-format on
static_assert(sizeof(kColourMatch) / sizeof(kColourMatch[0]) == kColourMatchRows,
              "one colour-matching row per 5 nm from 380 nm to 780 nm");

constexpr float kFirstWavelengthNm = 380.0f; // single: the wavelength steps in float
constexpr float kWavelengthStepNm = 5.0f;    // single
// The spectral loop runs while the wavelength, as a double, is below this
// bound: 81 passes, 380 nm to 780 nm. The bound is checked against the rows.
constexpr double kWavelengthBoundNm = 780.1;
static_assert(double(kFirstWavelengthNm + kWavelengthStepNm * (kColourMatchRows - 1)) < kWavelengthBoundNm &&
                  double(kFirstWavelengthNm + kWavelengthStepNm * kColourMatchRows) >= kWavelengthBoundNm,
              "the wavelength bound must give exactly one pass per colour-matching row");

constexpr double kMetresPerNm = 1e-9;
constexpr double kFirstRadiation = 3.74183e-16; // c1 = 2 pi h c^2, W m^2
constexpr double kSecondRadiation = 0.014388;   // c2 = h c / k, m K
constexpr double kPlanckExponent = -5.0;        // lambda^-5 in Planck's law
constexpr double kStefanBoltzmann = 5.67e-8;    // sigma, W m^-2 K^-4
constexpr float kT4Exponent = 4.0f;             // single: T^4 is taken with powf
// The largest finite float: the upper bound of every channel when clampOut is
// off, so that +inf becomes a finite value.
constexpr float kOpenUpperBound = 3.4028235e38f;

/// The scaled matrix of XyzToRgb, row by row.
struct XyzToRgbMatrix
{
    float rx, ry, rz;
    float gx, gy, gz;
    float bx, by, bz;
};

// Single precision throughout; every product is formed before the sum or
// difference it enters.
XyzToRgbMatrix ScaledMatrix(const ColourSystem& cs, float white)
{
    const float xR = cs.xRed, yR = cs.yRed, zR = cs.zRed;
    const float xG = cs.xGreen, yG = cs.yGreen, zG = cs.zGreen;
    const float xB = cs.xBlue, yB = cs.yBlue, zB = cs.zBlue;
    const float w = white;
    const float zw = 1.0f - (w + w); // the white point is (w, w, zw)

    XyzToRgbMatrix m;
    m.rx = yG * zB - yB * zG;
    m.ry = xB * zG - xG * zB;
    m.rz = xG * yB - xB * yG;
    m.gx = yB * zR - yR * zB;
    m.gy = xR * zB - xB * zR;
    m.gz = xB * yR - xR * yB;
    m.bx = yR * zG - yG * zR;
    m.by = xG * zR - xR * zG;
    m.bz = xR * yG - xG * yR;

    // Scale each row so that the white point gives equal R, G and B.
    const float rw = ((m.rx * w + m.ry * w) + m.rz * zw) / w;
    const float gw = ((m.gx * w + m.gy * w) + m.gz * zw) / w;
    const float bw = ((m.bx * w + m.by * w) + m.bz * zw) / w;
    m.rx /= rw;
    m.ry /= rw;
    m.rz /= rw;
    m.gx /= gw;
    m.gy /= gw;
    m.gz /= gw;
    m.bx /= bw;
    m.by /= bw;
    m.bz /= bw;
    return m;
}

RGB Apply(const XyzToRgbMatrix& m, float X, float Y, float Z)
{
    RGB rgb;
    rgb.r = (m.rx * X + m.ry * Y) + m.rz * Z;
    rgb.g = (m.gx * X + m.gy * Y) + m.gz * Z;
    rgb.b = (m.bx * X + m.by * Y) + m.bz * Z;
    return rgb;
}

// Negative values and NaN become 0 (the lower test comes first); anything
// above the bound becomes the bound. A negative or NaN bound is used as it is,
// so it replaces every non-negative value.
float ClampChannel(float value, float bound)
{
    if (value < 0.0f || std::isnan(value))
        return 0.0f;
    if (bound >= value)
        return value;
    return bound;
}

} // namespace

RGB XyzToRgb(const ColourSystem& colourSystem, float white, float X, float Y, float Z)
{
    return Apply(ScaledMatrix(colourSystem, white), X, Y, Z);
}

namespace {

/// What every entry of one fill shares: the tone settings and, per
/// wavelength, what Planck's law needs independently of the temperature.
struct FillSetup
{
    float exponent;       // 1 / eyeAdoptation, single
    float intensityScale; // 2^-16, single
    double physicalIntensity;
    XyzToRgbMatrix toRgb;
    RGB bound;
    // The wavelength in metres and c1 * lambda^-5 (W m^-3). Computing them
    // once per fill, rather than per entry, gives the same bits and saves
    // 810000 calls of pow.
    double lambdaMetres[kColourMatchRows];
    double planckNumerator[kColourMatchRows];
};

FillSetup MakeFillSetup(float eyeAdoptation, float physicalIntensity, bool clampOut,
                        RGB clampOutValue)
{
    FillSetup setup;
    setup.exponent = 1.0f / eyeAdoptation;       // single division
    setup.intensityScale = ::powf(2.0f, -16.0f); // single, exactly 1/65536
    setup.physicalIntensity = double(physicalIntensity);
    setup.toRgb = ScaledMatrix(kBlackbodyColourSystem, kBlackbodyWhite);
    setup.bound = clampOut ? clampOutValue : RGB{kOpenUpperBound, kOpenUpperBound, kOpenUpperBound};
    int k = 0;
    for (float lambdaNm = kFirstWavelengthNm; double(lambdaNm) < kWavelengthBoundNm;
         lambdaNm += kWavelengthStepNm, ++k) {
        const double metres = double(lambdaNm) * kMetresPerNm;
        setup.lambdaMetres[k] = metres;
        setup.planckNumerator[k] = kFirstRadiation * ::pow(metres, kPlanckExponent);
    }
    return setup;
}

/// Writes entry @a t from its spectral sums X, Y, Z: chromaticity, colour
/// conversion, eye adaptation, intensity and clamp.
void FinishEntry(float* lut, int t, float X, float Y, float Z, const FillSetup& setup)
{
    const double sigma = kStefanBoltzmann;

    // Chromaticity, single. A zero sum (0 K) gives black; a NaN sum takes
    // the division.
    const float sum = (X + Y) + Z;
    float x = 0.0f, y = 0.0f, z = 0.0f;
    if (sum != 0.0f) {
        x = X / sum;
        y = Y / sum;
        z = Z / sum;
    }
    RGB rgb = Apply(setup.toRgb, x, y, z);

    // Eye adaptation, single, on the values as they are: a negative channel
    // with a non-integral exponent gives NaN, cleared below.
    rgb.r = ::powf(rgb.r, setup.exponent);
    rgb.g = ::powf(rgb.g, setup.exponent);
    rgb.b = ::powf(rgb.b, setup.exponent);

    // Intensity: sigma blended towards sigma T^4 / 65536 by
    // physicalIntensity. T^4 in single from T as a float, the blend in
    // double, the result rounded to single.
    const float kelvinT4 = ::powf(float(t), kT4Exponent);
    const double blend =
        ((double(kelvinT4) * sigma) * double(setup.intensityScale) - sigma) * setup.physicalIntensity +
        sigma;
    const float intensity = float(blend);

    float* entry = lut + kBlackbodyLutChannels * t;
    entry[0] = ClampChannel(rgb.r * intensity, setup.bound.r);
    entry[1] = ClampChannel(rgb.g * intensity, setup.bound.g);
    entry[2] = ClampChannel(rgb.b * intensity, setup.bound.b);
}

// Entries whose spectral sums are formed side by side. Each entry's own
// operations stay exactly those of one entry alone, in the same order; only
// the work of neighbouring entries is interleaved between them, so that the
// processor overlaps their exp calls, divisions and sum chains (each running
// sum depends on the one before it and would otherwise wait). The loops over
// the entries of a group have no dependence between lanes, and the compiler
// may use packed instructions for them: each packed operation is the same
// IEEE operation as its scalar form. 10000 is a multiple of the group.
constexpr int kEntriesPerGroup = 8;
static_assert(kBlackbodyLutSize % kEntriesPerGroup == 0, "the groups must cover the table exactly");

/// Writes the kEntriesPerGroup entries from @a first on, in increasing
/// temperature. Each depends on nothing but @a setup and its own temperature.
void FillGroup(float* lut, int first, const FillSetup& setup)
{
    double kelvin[kEntriesPerGroup];
    for (int i = 0; i < kEntriesPerGroup; ++i) kelvin[i] = double(first + i);

    // Spectral sums: each product and sum in double, rounded to single at
    // every wavelength.
    float X[kEntriesPerGroup] = {}, Y[kEntriesPerGroup] = {}, Z[kEntriesPerGroup] = {};
    for (int k = 0; k < kColourMatchRows; ++k) {
        const double metres = setup.lambdaMetres[k];
        const double numerator = setup.planckNumerator[k];
        const double xbar = double(kColourMatch[k][0]);
        const double ybar = double(kColourMatch[k][1]);
        const double zbar = double(kColourMatch[k][2]);
        double expTerm[kEntriesPerGroup];
        for (int i = 0; i < kEntriesPerGroup; ++i) expTerm[i] = kSecondRadiation / (kelvin[i] * metres);
        for (int i = 0; i < kEntriesPerGroup; ++i) expTerm[i] = ::exp(expTerm[i]);
        for (int i = 0; i < kEntriesPerGroup; ++i) {
            // Spectral radiant exitance at this wavelength, W m^-3. At low
            // temperatures exp overflows to +inf and the exitance is 0.
            const double exitance = numerator / (expTerm[i] - 1.0);
            X[i] = float(xbar * exitance + double(X[i]));
            Y[i] = float(ybar * exitance + double(Y[i]));
            Z[i] = float(zbar * exitance + double(Z[i]));
        }
    }
    for (int i = 0; i < kEntriesPerGroup; ++i) FinishEntry(lut, first + i, X[i], Y[i], Z[i], setup);
}

} // namespace

void BuildBlackbodyLut(float* lut, float eyeAdoptation, float physicalIntensity, bool clampOut,
                       RGB clampOutValue) noexcept
{
    // On the caller's thread, in increasing temperature, with nothing but
    // stack storage: the renderer calls this from a node's update, where the
    // plug-in starts no threads of its own and nothing may throw.
    const FillSetup setup = MakeFillSetup(eyeAdoptation, physicalIntensity, clampOut, clampOutValue);
    for (int first = 0; first < kBlackbodyLutSize; first += kEntriesPerGroup) FillGroup(lut, first, setup);
}

} // namespace vdbshade
