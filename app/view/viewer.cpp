#include "viewer.h"

#include "framing.h"
#include "image_io.h"
#include "tone_curve.h"
#include "volume_region.h"

#include <algorithm>
#include <cmath>
#include <future>

namespace vdbshade::app {

namespace {

/// The most lines of the log the page is sent.
constexpr std::size_t kLogLines = 12;
/// Why a pass stops short: a setting changed, or nobody looks.
const char* const kSuperseded = "superseded";

double secondsSince(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

/// The up axis nearest to @a up.
UpAxis nearestAxis(const Vec3& up)
{
    return std::abs(up.z()) > std::abs(up.y()) ? UpAxis::Z : UpAxis::Y;
}

} // namespace

std::vector<ViewPass> viewPasses(int width, int height, int samples)
{
    std::vector<ViewPass> passes;
    int divisor = 1;
    while (width / (divisor * 2) >= kViewCoarsest && height / (divisor * 2) >= 1) divisor *= 2;
    for (; divisor > 1; divisor /= 2) passes.push_back({divisor, 1});
    passes.push_back({1, 1});
    if (samples > 1) passes.push_back({1, samples});
    return passes;
}

Viewer::Viewer(const ViewSetup& setup, std::function<bool()> watched) : mSetup(setup), mWatched(std::move(watched))
{
    mChoices.densityGrids = setup.densityGrids;
    mChoices.fireGrids = setup.fireGrids;
    mSettings.look = setup.look;
    mSettings.exposure = setup.exposure;
    mShownExposure = setup.exposure;
}

Viewer::~Viewer()
{
    {
        std::lock_guard<std::mutex> lock(mMutex);
        mStopping = true;
    }
    mGeneration++; // stops the pass in flight
    mWork.notify_all();
    if (mThread.joinable()) mThread.join();
}

void Viewer::start()
{
    if (const std::string problem = openLook(mSettings.look); !problem.empty()) throw SceneError(problem);
    const SceneDesc& scene = mLoaded.session->scene();
    mSettings.camera = scene.camera;
    if (!scene.lights.empty()) mSettings.light = scene.lights.front().direction;
    mSettings.frame = scene.options.frame;
    if (!scene.framesOnDisk.empty()) {
        mChoices.frames = scene.framesOnDisk;
    } else {
        for (int f = scene.options.frame; f <= scene.options.lastFrame; ++f) mChoices.frames.push_back(f);
    }
    mPasses = viewPasses(scene.options.width, scene.options.height, scene.options.samples);
    mThread = std::thread([this] { run(); });
}

std::string Viewer::change(const nlohmann::json& change)
{
    std::lock_guard<std::mutex> lock(mMutex);
    ViewSettings changed = mSettings;
    if (std::string refused = applyViewChange(change, mChoices, changed); !refused.empty()) return refused;
    const bool exposureOnly = change.size() == 1 && change.contains("exposure");
    mSettings = changed;
    if (!exposureOnly) {
        mGeneration++;
        mPass = 0;
        mChangedAt = std::chrono::steady_clock::now();
        mProblem.clear(); // it was of the settings before
    }
    bump();
    mWork.notify_all();
    return {};
}

void Viewer::frameIt()
{
    std::lock_guard<std::mutex> lock(mMutex);
    mFrameIt = true;
    mGeneration++;
    mPass = 0;
    mChangedAt = std::chrono::steady_clock::now();
    mWork.notify_all();
}

void Viewer::nudge()
{
    std::lock_guard<std::mutex> lock(mMutex);
    if (mPass == 0) mChangedAt = std::chrono::steady_clock::now(); // the time unwatched counts for nothing
    mWork.notify_all();
}

uint64_t Viewer::version() const
{
    std::lock_guard<std::mutex> lock(mMutex);
    return mVersion;
}

void Viewer::waitPast(uint64_t after, std::chrono::milliseconds timeout) const
{
    std::unique_lock<std::mutex> lock(mMutex);
    mChanged.wait_for(lock, timeout, [&] { return mVersion > after || mStopping; });
}

ViewImage Viewer::image() const
{
    std::lock_guard<std::mutex> lock(mMutex);
    return mImage;
}

nlohmann::json Viewer::state() const
{
    std::lock_guard<std::mutex> lock(mMutex);
    nlohmann::json s;
    s["version"] = mVersion;
    s["title"] = mSetup.title;
    s["settings"] = viewSettingsJson(mSettings);
    s["choices"] = {{"density", mChoices.densityGrids}, {"temperature", mChoices.fireGrids},
                    {"frames", mChoices.frames}};
    s["image"] = mImage.number;
    s["stats"] = mStats;
    s["problem"] = mProblem;
    s["log"] = mLog;
    return s;
}

void Viewer::bump()
{
    ++mVersion;
    mChanged.notify_all();
}

void Viewer::logLine(const std::string& line)
{
    std::lock_guard<std::mutex> lock(mMutex);
    mLog.push_back(line);
    if (mLog.size() > kLogLines) mLog.erase(mLog.begin());
    bump();
}

bool Viewer::workLeft() const
{
    if (mStopping) return true;
    if (mLast && mShownExposure != mSettings.exposure) return true;
    return mPass < mPasses.size() && mWatched();
}

void Viewer::run()
{
    std::unique_lock<std::mutex> lock(mMutex);
    while (!mStopping) {
        // Clients come and go without a word: looked at again now and then.
        mWork.wait_for(lock, std::chrono::milliseconds(250), [this] { return workLeft(); });
        if (mStopping) break;
        if (mLast && mShownExposure != mSettings.exposure) {
            const Image last = *mLast;
            const double exposure = mSettings.exposure;
            lock.unlock();
            publish(last, exposure, std::nullopt);
            lock.lock();
            continue;
        }
        if (!workLeft()) continue;
        const ViewSettings wanted = mSettings;
        const uint64_t generation = mGeneration;
        const std::size_t pass = mPass;
        lock.unlock();
        step(wanted, generation, pass);
        lock.lock();
    }
}

void Viewer::step(const ViewSettings& wanted, uint64_t generation, std::size_t pass)
{
    if (pass == 0) {
        if (const std::string problem = prepare(wanted, generation); !problem.empty()) {
            failed(problem, generation);
            return;
        }
    }
    std::unique_lock<std::mutex> lock(mMutex);
    if (generation != mGeneration) return;
    const ViewSettings shown = mSettings; // with the framed camera, when asked
    lock.unlock();
    renderPass(shown, generation, pass);
}

/// Opens the look, loads the frame and fills the shadow caches of the
/// lights, each only when what it depends on changed; frames the camera
/// when asked. Answers what stopped it, or an empty text.
std::string Viewer::prepare(const ViewSettings& wanted, uint64_t generation)
{
    if (!mLoaded.session || wanted.look != mLoaded.look) {
        const bool reframe = wanted.look.up != mLoaded.look.up;
        if (std::string problem = openLook(wanted.look); !problem.empty()) {
            if (wanted.look != mLoaded.look) openLook(mLoaded.look); // the look shown before, which opened
            std::lock_guard<std::mutex> lock(mMutex);
            if (generation == mGeneration) mSettings.look = mLoaded.look;
            return problem;
        }
        if (reframe) { // a new up axis: the starter's camera and lights for it
            std::lock_guard<std::mutex> lock(mMutex);
            mSettings.camera = mLoaded.scene.camera;
            if (!mLoaded.scene.lights.empty()) mSettings.light = mLoaded.scene.lights.front().direction;
        }
    }
    if (mLoaded.frame != wanted.frame) {
        if (std::string problem = loadFrame(wanted.frame); !problem.empty()) return problem;
    }
    std::lock_guard<std::mutex> lock(mMutex);
    if (generation != mGeneration) return {};
    if (mFrameIt && !mLoaded.region.empty) {
        const RenderOptions& o = mLoaded.scene.options;
        mSettings.camera = frameBox(mLoaded.region.bounds, nearestAxis(mSettings.camera.up), mSettings.camera.fov,
                                    o.width, o.height);
    }
    mFrameIt = false;
    mProblem.clear();
    bump();
    return {};
}

/// The session of @a look, its frame not loaded yet; answers why it can't
/// be opened, or an empty text.
std::string Viewer::openLook(const ViewLook& look)
{
    mLoaded.frame.reset();
    mLoaded.plan.reset();
    mLoaded.shadows = {};
    // A session's log takes the host's messages over from the one before
    // for as long as it lives: the old one goes first.
    mLoaded.session.reset();
    try {
        mLoaded.session = mSetup.open(look);
    } catch (const std::exception& e) {
        return e.what();
    }
    mLoaded.session->log().setListener([this](host::Severity severity, const std::string& text) {
        logLine(std::string(host::severityName(severity)) + ": " + text);
    });
    mLoaded.look = look;
    mLoaded.scene = mLoaded.session->scene();
    std::lock_guard<std::mutex> lock(mMutex);
    mBase = mLoaded.scene;
    return {};
}

/// Loads frame @a frame's grids, reading its region while the readers
/// load, as render starts a frame; answers why it can't be rendered, or an
/// empty text.
std::string Viewer::loadFrame(int frame)
{
    const auto start = std::chrono::steady_clock::now();
    SceneSession& session = *mLoaded.session;
    mLoaded.frame.reset();
    mLoaded.plan.reset();
    mLoaded.shadows = {};
    session.log().setFrame(frame);
    std::future<VolumeRegion> reading;
    bool started = false;
    try {
        const ShaderSummary& summary = session.summary();
        started = session.startFrame(frame, [&] {
            reading = std::async(std::launch::async, readRegion, regionSource(summary, mLoaded.scene, frame));
        });
        mLoaded.region = reading.valid() ? reading.get() : VolumeRegion();
    } catch (const std::exception& e) {
        if (reading.valid()) reading.wait();
        return "frame " + std::to_string(frame) + ": " + e.what();
    }
    if (!started || host::renderFailed())
        return "frame " + std::to_string(frame) + " failed: a node reported a fatal error (see the log)";
    mLoaded.frame = frame;
    mLoaded.loadSeconds = secondsSince(start);
    return {};
}

void Viewer::renderPass(const ViewSettings& wanted, uint64_t generation, std::size_t pass)
{
    Loaded& l = mLoaded;
    SceneSettings scene = l.scene;
    scene.camera = wanted.camera;
    if (wanted.light && !scene.lights.empty()) scene.lights.front().direction = *wanted.light;
    // The caches hang on the lights alone, of what the page changes.
    const bool relight = !l.plan || l.plan->lights().size() != scene.lights.size() ||
                         !std::equal(scene.lights.begin(), scene.lights.end(), l.plan->lights().begin(),
                                     [](const DirectionalLight& a, const DirectionalLight& b) {
                                         return a.direction == b.direction;
                                     });
    if (relight) {
        l.plan.emplace(planShadows(scene, l.region));
        l.shadows = fillShadowCaches(l.session->universe(), l.session->shader(), l.region, *l.plan, mSetup.threads);
    }
    const ViewPass& p = mPasses[pass];
    scene.options.width = std::max(1, scene.options.width / p.divisor);
    scene.options.height = std::max(1, scene.options.height / p.divisor);
    scene.options.samples = p.samples;
    FrameRequest request;
    request.scene = &scene;
    request.frame = wanted.frame;
    request.threads = mSetup.threads;
    request.region = &l.region;
    request.shadows = &*l.plan;
    request.caches = l.shadows.caches.get();
    request.check = [this, generation](const FrameProgress&) {
        return generation != mGeneration || !mWatched() ? std::string(kSuperseded) : std::string();
    };
    const FrameResult result = renderFrame(l.session->universe(), l.session->shader(), request);
    if (!result.stopped.empty()) return;
    if (pass == 0) l.fillSeconds = 0;
    if (relight) l.fillSeconds += l.shadows.seconds;

    std::unique_lock<std::mutex> lock(mMutex);
    const double exposure = mSettings.exposure;
    const nlohmann::json stats = {{"frame", wanted.frame},
                                  {"width", scene.options.width},
                                  {"height", scene.options.height},
                                  {"spp", p.samples},
                                  {"pass", pass + 1},
                                  {"passes", mPasses.size()},
                                  {"seconds", result.seconds},
                                  {"since_change", secondsSince(mChangedAt)},
                                  {"evaluations", result.evaluations},
                                  {"cache_seconds", l.fillSeconds},
                                  {"load_seconds", l.loadSeconds},
                                  {"shadows", result.shadows},
                                  {"converged", pass + 1 == mPasses.size()}};
    lock.unlock();
    publish(result.image, exposure, PassDone{generation, pass, stats});
}

/// Encodes @a image at @a exposure as render encodes a PNG, and makes it
/// the page's; with @a done, as the pass of its generation that it is
/// (nothing, when the generation is past).
void Viewer::publish(const Image& image, double exposure, const std::optional<PassDone>& done)
{
    Image shown = image;
    applyExposure(shown, exposure);
    applyPngToneCurve(shown);
    auto png = std::make_shared<const std::vector<char>>(encodePng(shown, "the view's image"));
    std::lock_guard<std::mutex> lock(mMutex);
    if (done) {
        if (done->generation != mGeneration) return;
        mPass = done->pass + 1;
        mStats = done->stats;
        mLast = image;
    }
    mShownExposure = exposure;
    mImage.png = std::move(png);
    mImage.number++;
    bump();
}

void Viewer::failed(const std::string& problem, uint64_t generation)
{
    std::lock_guard<std::mutex> lock(mMutex);
    if (generation != mGeneration) return;
    mProblem = problem;
    mPass = mPasses.size(); // nothing to render until the next change
    bump();
}

SavedView Viewer::save()
{
    std::unique_lock<std::mutex> lock(mMutex);
    SceneSettings shown = mBase;
    shown.camera = mSettings.camera;
    if (mSettings.light && !shown.lights.empty()) shown.lights.front().direction = *mSettings.light;
    const ViewLook look = mSettings.look;
    const double exposure = mSettings.exposure;
    lock.unlock(); // saving may log, and the log takes the lock
    return mSetup.save(look, shown, exposure);
}

} // namespace vdbshade::app
