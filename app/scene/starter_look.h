// The look of a starter scene, measured on the cache rather than guessed:
// how thick its smoke is and how bright its fire, so that a first render of
// any cache, whatever its units, reads as smoke and as fire. The measure is
// taken through a coarse set of the camera's own rays, over the frames of
// the sequence (every one, or kLookFrames spread evenly over it), so that
// every frame gets the same settings whichever file of it is named, and a
// weak or empty frame changes nothing.
#pragma once

#include "cache_roles.h"
#include "scene_settings.h"

#include <filesystem>
#include <string>
#include <vector>

namespace vdbshade::app {

/// The most frames of a sequence the look is measured on.
inline constexpr std::size_t kLookFrames = 8;
/// The median optical depth, over the volume's silhouette, of the camera's
/// rays through the smoke: thick enough to read as smoke, thin enough to
/// see into.
inline constexpr double kMedianDepth = 2.0;
/// The linear radiance of the brightest rays through the fire (their 99th
/// percentile, red channel): the hottest part yellow-white, rolled off by
/// the PNG tone curve short of white.
inline constexpr double kHotRadiance = 1.0;

/// The indices, into @a count frames, that the look is measured on: all of
/// them up to kLookFrames, otherwise kLookFrames spread evenly from the
/// first to the last.
std::vector<std::size_t> lookFrameIndices(std::size_t count);

/// What the look is measured on: the files of the frames (see
/// lookFrameIndices), the grids and how the density is read, the camera.
struct LookInput
{
    std::vector<std::filesystem::path> files;
    std::string density;        ///< the density grid
    std::string fire;           ///< the fire grid; empty: none
    bool fireIsDensity = false; ///< the fire, mapped onto 0 to 1, is the density
    KelvinRange kelvin;         ///< what the fire's range is mapped onto
    Camera camera;
    double aspect = 4.0 / 3.0;  ///< of the image
};

/// The look measured, at a density scale and fire scale of 1.
struct StarterLook
{
    /// Multiplies the density into its extinction; 0 when no frame had a
    /// ray through the volume.
    double extinction = 0;
    double medianDepth = 0; ///< of the density as it is, over the silhouette
    /// Multiplies the extinction into the emission; 0 when there is no fire
    /// or nothing of it in view.
    double glow = 0;
    /// The fire's values over the frames measured, and the kelvin they map
    /// onto.
    KelvinMapping fire;
    /// The fire's (or, taken as the density, the density's) range over the
    /// frames measured.
    ValueRange fireValues;
    std::size_t framesRead = 0; ///< frames whose grids could be read
};

/// Measures the look of @a input: the extinction that gives the median ray
/// over the silhouette an optical depth of kMedianDepth (the median over
/// the frames of each frame's median), the fire's value range over the
/// frames, and the glow that gives the 99th percentile of the fire's rays a
/// radiance of kHotRadiance, its colours those of the plug-in's blackbody.
/// Frames whose files can't be read are left out (their render says why).
StarterLook measureLook(const LookInput& input);

} // namespace vdbshade::app
