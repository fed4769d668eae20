// One frame of a render, from its start to its traced image: what the render
// command does for each frame before it writes the image, and what the
// Python module does for the frame it is asked for.
#pragma once

#include "commands.h"
#include "image_io.h"
#include "render.h"
#include "render_setup.h"
#include "session.h"

#include <functional>
#include <string>

namespace vdbshade::app {

/// Why a frame of @a options' size can't be rendered here: its image
/// buffers (an image of @a format, with @a passes beside its RGBA) need
/// more memory than the machine has available; or nothing.
std::string imageMemoryProblem(const RenderOptions& options, ImageFormat format, bool floatExr, std::size_t passes);

/// How a frame ended (see FrameRender::render).
struct FrameOutcome
{
    enum Kind {
        Traced,  ///< the image is whole (a node may have warned)
        Refused, ///< the work limits or the check stopped it: problem says why (exit status 2)
        Failed   ///< a node logged a fatal message (exit status 1)
    };
    Kind kind = Traced;
    std::string problem;
    FrameResult result;
};

/// The frames of a session rendered one at a time, with the policy the
/// render command holds them to: a frame's region is read while its readers
/// load their grids (the first frame's is the one read to frame the
/// camera, when kept), what is noted of the density grid is said once, and
/// a frame whose work is beyond the caps of --max-steps and --max-samples,
/// or, unless --no-limits, longer than the time limit here, is refused
/// before it is traced and stopped while it is.
class FrameRender
{
public:
    FrameRender(const RenderRequest& args, SceneSession& session, KeptRegion& kept)
        : mArgs(args), mSession(session), mKept(kept)
    {
    }

    /// What a caller hears of a frame as it renders; each may be empty.
    struct Hooks
    {
        std::function<void(int done, int total)> progress; ///< as FrameRequest::progress
        std::function<void(const std::string& march)> planned; ///< as FrameRequest::planned
        /// Asked with the limits while the frame is traced: why it must stop
        /// (an interrupt), or nothing to go on.
        std::function<std::string()> stop;
    };

    /// Frame @a number started, checked and traced with @a look. The log
    /// counts what is said from now on as this frame's.
    FrameOutcome render(int number, const FrameLook& look, const Hooks& hooks);

private:
    bool start(int number, VolumeRegion& region);
    std::string workProblemOf(const VolumeRegion& region, const ShadowPlan& shadows, int number,
                              const std::vector<std::size_t>& marched = {}) const;
    std::string timeChange() const;
    std::string progressProblem(const FrameProgress& progress, const VolumeRegion& region, const ShadowPlan& shadows,
                                int number) const;

    const RenderRequest& mArgs;
    SceneSession& mSession;
    KeptRegion& mKept; ///< the first frame's region, read before it started
    std::string mDensityNote; ///< what was noted last of the density grid
};

} // namespace vdbshade::app
