// The blackbody colour table: one linear RGB colour for every whole kelvin
// from 0 K to 9999 K, filled once per node update so that a shading sample
// only has to pick an entry.
//
// Each entry integrates Planck's law against the CIE 1931 colour-matching
// functions, reduces the sums to a chromaticity, converts it to RGB, raises it
// to 1/eyeAdoptation, scales it by an intensity that blends a constant with the
// Stefan-Boltzmann T^4 law, and clamps it. The precision of every step (single
// or double) is fixed in blackbody_lut.cpp and is part of the result: the
// table comes out the same bit for bit whatever optimisation flags the library
// is built with, given the same libm (pow, exp, powf).
#pragma once

#include "renderer_api.h"

#include <cstddef>

namespace vdbshade {

/// Entries of a table: entry T is the colour of a black body at T kelvin.
constexpr int kBlackbodyLutSize = 10000;
/// Floats per entry, in the order R, G, B.
constexpr int kBlackbodyLutChannels = 3;
/// Floats in a table; entry T starts at float index 3 * T.
constexpr int kBlackbodyLutFloats = kBlackbodyLutSize * kBlackbodyLutChannels;
/// Size of a table block: plain floats, no header (120000 bytes).
constexpr std::size_t kBlackbodyLutBytes = sizeof(float) * kBlackbodyLutFloats;

/// Chromaticities (x, y, z) of the three primaries of an RGB colour system.
struct ColourSystem
{
    float xRed, yRed, zRed;
    float xGreen, yGreen, zGreen;
    float xBlue, yBlue, zBlue;
};

/// The colour system of the table: the BT.709 primaries. The z values are
/// stored as written, not computed as 1 - x - y.
constexpr ColourSystem kBlackbodyColourSystem = {
    0.64f, 0.33f, 0.03f, // red
    0.30f, 0.60f, 0.10f, // green
    0.15f, 0.06f, 0.79f, // blue
};

/// x and y of the table's white point; its z is 1 - (w + w).
constexpr float kBlackbodyWhite = 0.32f;

/// Converts (X, Y, Z) to linear RGB relative to the primaries of
/// @a colourSystem, scaled so that the white point (white, white,
/// 1 - (white + white)) maps to equal R, G and B. Single precision
/// throughout, in a fixed grouping; pure, and linear in (X, Y, Z).
RGB XyzToRgb(const ColourSystem& colourSystem, float white, float X, float Y, float Z);

/// Fills all kBlackbodyLutSize entries of @a lut (kBlackbodyLutFloats floats,
/// written in increasing temperature, never read) from the four tone settings:
/// @param eyeAdoptation      each channel is raised to 1 / eyeAdoptation
/// @param physicalIntensity  weight of the T^4 law in the intensity: 0 scales
///                           by sigma, 1 by sigma * T^4 / 65536
/// @param clampOut           true clamps each channel to @a clampOutValue;
///                           false only turns +inf into the largest float
/// @param clampOutValue      upper bounds of R, G and B when @a clampOut is set
/// Negative channels and NaNs always become 0. No setting is validated; the
/// fill cannot fail, takes no lock, allocates nothing and throws nothing. It
/// runs on the caller's thread alone and writes the entries in increasing
/// temperature. Safe to call from any thread, including from inside a TBB
/// task, for different tables at once.
/// @warning Nothing may read @a lut while it is being filled.
void BuildBlackbodyLut(float* lut, float eyeAdoptation, float physicalIntensity, bool clampOut,
                       RGB clampOutValue) noexcept;

} // namespace vdbshade
