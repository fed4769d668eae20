// The viewer's renderer: one thread that renders what the page shows, pass
// after pass, each finer than the last, and starts again from the coarsest
// whenever a setting changes (the pass in flight stopped through the frame's
// check). What a pass needs is kept as long as what it depends on stays:
//
//   the scene (session)   the look: grids, scales, up axis
//   the frame's grids     the frame, loaded while it is shown
//   region                the frame
//   shadow caches         the frame and the lights (not the camera)
//
// so that a camera move costs only its passes. The exposure costs no render:
// the last image is encoded again.
#pragma once

#include "view_settings.h"

#include "image.h"
#include "render.h"

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace vdbshade::app {

/// One pass of the refinement: the scene's image divided down by
/// @c divisor on each side, at @c samples per pixel.
struct ViewPass
{
    int divisor = 1;
    int samples = 1;
};

/// The passes for an image of @a width x @a height at @a samples per pixel:
/// coarser images by halves down to one at least kViewCoarsest pixels wide
/// (or the image itself), one sample each; then the whole image at one
/// sample; then, when the scene takes more, at the scene's samples, which
/// is the image that `vdbshade render` writes.
std::vector<ViewPass> viewPasses(int width, int height, int samples);
inline constexpr int kViewCoarsest = 40;

/// An image as the page gets it: the latest pass, encoded.
struct ViewImage
{
    uint64_t number = 0; ///< 0: none yet
    std::shared_ptr<const std::vector<char>> png;
};

class Viewer
{
public:
    /// @a watched answers whether a client is looking: while none is, no
    /// pass renders and the one in flight stops.
    Viewer(const ViewSetup& setup, std::function<bool()> watched);
    ~Viewer();
    Viewer(const Viewer&) = delete;
    Viewer& operator=(const Viewer&) = delete;

    /// Opens the first scene and starts the render thread. Throws as
    /// ViewSetup::open.
    void start();

    /// Applies a change from the page (see applyViewChange); answers why it
    /// is refused, or an empty text.
    std::string change(const nlohmann::json& change);
    /// Frames the camera on the frame's volume, as render frames a scene
    /// without a camera.
    void frameIt();
    /// Writes what is shown as a scene file (see ViewSetup::save).
    SavedView save();

    /// What the page shows: the settings, what it may pick from, the
    /// image's number and statistics, the current problem and the log.
    nlohmann::json state() const;
    /// The state's number: it grows whenever the state changes.
    uint64_t version() const;
    /// Waits until the state's number passes @a after, or @a timeout.
    void waitPast(uint64_t after, std::chrono::milliseconds timeout) const;
    ViewImage image() const;
    /// Wakes the render thread: a client came or went.
    void nudge();

private:
    /// What a frame's render reuses while it is shown.
    struct Loaded
    {
        std::unique_ptr<SceneSession> session;
        ViewLook look;
        SceneSettings scene; ///< the session's, its camera and lights as shown
        std::optional<int> frame; ///< whose grids are loaded
        VolumeRegion region;
        std::optional<ShadowPlan> plan;
        FilledShadows shadows;
        double loadSeconds = 0; ///< loading the frame's grids and region
        double fillSeconds = 0; ///< filling shadow caches since the change
    };

    void run();
    bool workLeft() const;
    void step(const ViewSettings& wanted, uint64_t generation, std::size_t pass);
    std::string prepare(const ViewSettings& wanted, uint64_t generation);
    std::string openLook(const ViewLook& look);
    std::string loadFrame(int frame);
    void renderPass(const ViewSettings& wanted, uint64_t generation, std::size_t pass);
    /// A pass rendered to its end.
    struct PassDone
    {
        uint64_t generation;
        std::size_t pass;
        nlohmann::json stats;
    };
    void publish(const Image& image, double exposure, const std::optional<PassDone>& done);
    void failed(const std::string& problem, uint64_t generation);
    void logLine(const std::string& line);
    void bump();

    const ViewSetup& mSetup;
    const std::function<bool()> mWatched;
    Loaded mLoaded; ///< the render thread's alone, but for start()

    mutable std::mutex mMutex;
    mutable std::condition_variable mChanged; ///< the state changed
    std::condition_variable mWork;            ///< the render thread has work
    ViewChoices mChoices;
    ViewSettings mSettings;
    SceneSettings mBase; ///< the open scene's, before the page's camera and light
    std::atomic<uint64_t> mGeneration{1}; ///< grows with each change but the exposure's
    std::size_t mPass = 0;                ///< the next pass of the generation
    std::vector<ViewPass> mPasses;
    bool mFrameIt = false;
    std::string mProblem;                 ///< why nothing renders now; empty when it does
    std::vector<std::string> mLog;        ///< the latest messages of the nodes and the viewer
    nlohmann::json mStats;
    std::optional<Image> mLast;           ///< the latest pass, before exposure
    double mShownExposure = 0;            ///< of the image encoded
    ViewImage mImage;
    uint64_t mVersion = 1;
    std::chrono::steady_clock::time_point mChangedAt = std::chrono::steady_clock::now();
    bool mStopping = false;
    std::thread mThread;
};

} // namespace vdbshade::app
