// What render does before its first frame, beyond reading a scene file: a
// .vdb given in place of a scene becomes its starter scene; the quick-look
// options (--res, --samples, the march's) replace the scene's; a scene without a camera
// is framed automatically; a level-set density is warned about.
#pragma once

#include "commands.h"
#include "framing.h"
#include "session.h"
#include "starter_scene.h"
#include "volume_region.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vdbshade::app {

/// --preview's steps, in voxels of the density grid: coarse enough for a
/// first look at a production cache in seconds.
inline constexpr double kPreviewStep = 2.0;
inline constexpr double kPreviewShadowStep = 8.0;

/// The march that the command line asks for, over the scene's @a options:
/// --preview's steps and one sample per pixel (unless --samples was given,
/// @a samplesGiven), then --step and --shadow-step (a --step alone takes
/// the automatic shadow step of four camera steps with it, unless the
/// scene sets its own), --exact-shadows, --scattering and --bounces.
void applyMarchArgs(const MarchArgs& march, bool samplesGiven, RenderOptions& options);

/// The starter scene of @a vdbFile (see makeStarterScene), its notes
/// printed on stderr (or through @a printer), and, unless @a quiet, what it
/// took for what. Throws as makeStarterScene.
StarterScene starterScene(const std::filesystem::path& vdbFile, const StarterSettings& settings,
                          const std::filesystem::path& sceneDir, bool relative, bool quiet = false,
                          const CommandLog::Printer& printer = {});

/// What is wrong with @a request's --density, --temperature and the look's
/// options (--density-scale, --fire-scale, --fire-range, --no-color) for the
/// input @a input (they shape a .vdb file's starter scene; a scene file sets
/// its own), or an empty text.
std::string gridOptionsProblem(const std::string& input, const RenderRequest& request);

/// A frame's region read before the frame starts (to frame the camera and
/// look at the density), kept so that the frame's render need not read the
/// files again.
class KeptRegion
{
public:
    void keep(int frame, VolumeRegion region)
    {
        mFrame = frame;
        mRegion = std::move(region);
    }
    /// The region kept for @a frame, once; nothing for any other frame.
    std::optional<VolumeRegion> take(int frame)
    {
        std::optional<VolumeRegion> kept;
        if (mRegion && mFrame == frame) kept.swap(mRegion);
        mRegion.reset();
        return kept;
    }

private:
    std::optional<VolumeRegion> mRegion;
    int mFrame = 0;
};

/// The settings of a .vdb input's starter scene that @a request gives: its
/// up axis, its grids (by --density and --temperature, or by --set on the
/// starter scene's grid readers: "density.GridName=smoke"), its size,
/// samples and look. Throws SceneError when an option and a --set name
/// different grids.
StarterSettings starterOf(const RenderRequest& request);

/// The scene of a render's @a input: a scene file, or a .vdb file's starter
/// scene (with @a request's starter settings). Throws SceneError or
/// VdbFileError.
SceneDesc renderInput(const RenderRequest& request, const std::string& input);

/// The scene file or .vdb of @a input, read, adjusted by @a request and
/// built into a session; the region of the scene's first frame, read to
/// frame it, into @a kept when that frame renders first. Throws SceneError,
/// VdbFileError or HostError.
std::unique_ptr<SceneSession> openRenderSession(const RenderRequest& request, const std::string& input,
                                                KeptRegion& kept);

/// The same with the scene read already (see renderInput).
std::unique_ptr<SceneSession> openRenderSession(const RenderRequest& request, SceneDesc scene, KeptRegion& kept);

/// The camera that frames @a region, the volume of the scene's first
/// frame, for a scene without one; the scene's own camera when there is
/// nothing to frame.
Camera automaticCamera(const SceneDesc& scene, const VolumeRegion& region, UpAxis up);

/// Logs one warning when the grid behind the shader's Density in @a region
/// is a level set: its negative inside reads as no density at all.
void warnIfLevelSetDensity(const VolumeRegion& region);

} // namespace vdbshade::app
