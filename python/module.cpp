// _vdbshade: the binding under the Python package vdbshade (see
// vdbshade/__init__.py, which documents the calls). It turns Python's
// arguments into the calls of module_calls.h and their answers into NumPy
// arrays and plain Python objects. Errors become Python exceptions with the
// command's messages; nothing thrown leaves as a crash.
#include "module_calls.h"

#include "grid_file.h"
#include "image_io.h"
#include "scene.h"

#include "host.h"

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <future>

namespace py = pybind11;

namespace vdbshade::python {

namespace {

/// How often a render's calling thread wakes to let Python handle a signal
/// (Ctrl-C) and to report progress.
constexpr std::chrono::milliseconds kWatchInterval{20};

py::tuple vec3(const app::Vec3& v)
{
    return py::make_tuple(v.x(), v.y(), v.z());
}

// Builds the Python description of one grid, so the GIL must be held. What the file can't supply
// becomes None instead of a made-up number: the box of an empty grid, an unknown value range, a
// missing background.
py::dict gridDict(const app::GridInfo& g)
{
    py::dict d;
    // Grid names are raw bytes and need not be UTF-8. A plain conversion would raise on a bad
    // byte; surrogateescape keeps it as a lone surrogate, so 0xFF becomes U+DCFF and encoding the
    // name the same way gives the byte back.
    d["name"] = py::bytes(g.name).attr("decode")("utf-8", "surrogateescape");
    d["type"] = g.valueType;
    d["grid_class"] = g.gridClass;
    d["voxel_size"] = vec3(g.voxelSize);
    // Both arms of the conditional need one common type, hence the py::object around None here and
    // around the tuple or float below.
    d["world_box"] = g.empty ? py::object(py::none()) : py::make_tuple(vec3(g.worldBounds.min()), vec3(g.worldBounds.max()));
    d["active_voxels"] = g.activeVoxels;
    d["value_range"] = g.values.known ? py::object(py::make_tuple(g.values.min, g.values.max)) : py::none();
    d["non_finite"] = g.values.nonFinite;
    d["background"] = g.values.background ? py::object(py::float_(*g.values.background)) : py::none();
    d["memory"] = g.memoryBytes;
    return d;
}

py::dict infoDict(const app::VdbFileInfo& info)
{
    py::list grids;
    for (const app::GridInfo& g : info.grids) grids.append(gridDict(g));
    py::dict d;
    d["path"] = info.file;
    d["grids"] = grids;
    d["frames"] = info.framesOnDisk;
    d["creator"] = info.origin.creator;
    return d;
}

// Copies the pixels into a new array of shape (height, width, 4), so the result doesn't depend on
// the image's lifetime. The copy length comes from rgba, not from the shape: the buffer must hold
// height x width x 4 floats, row by row, which is 32 for a 4 x 2 image.
py::array_t<float> imageArray(const app::Image& image)
{
    py::array_t<float> array({std::size_t(image.height), std::size_t(image.width), std::size_t(4)});
    std::memcpy(array.mutable_data(), image.rgba.data(), image.rgba.size() * sizeof(float));
    return array;
}

// The part of the report that renders and probes have in common; renderCall and probeCall add
// their own keys to the dict returned here.
py::dict logDict(const CallLog& log)
{
    py::dict d;
    d["messages"] = log.lines;
    d["warnings"] = log.warnings;
    d["warning_summary"] = log.summary;
    return d;
}

/// A Python error raised on the calling thread while the render ran, held
/// until the render has stopped.
class PendingError
{
public:
    // Dropping references needs the GIL. After raise() the pointers are null and nothing is
    // dropped.
    ~PendingError() { Py_XDECREF(mType); Py_XDECREF(mValue); Py_XDECREF(mTrace); }
    explicit operator bool() const { return mType != nullptr; }
    /// Takes the error set in Python (the GIL held).
    void fetch() { PyErr_Fetch(&mType, &mValue, &mTrace); }
    /// Raises it again (the GIL held).
    [[noreturn]] void raise()
    {
        // PyErr_Restore takes over the three references, so the members are cleared to keep the
        // destructor from releasing them a second time. error_already_set then picks up the
        // restored error as it is constructed.
        PyErr_Restore(mType, mValue, mTrace);
        mType = mValue = mTrace = nullptr;
        throw py::error_already_set();
    }

private:
    PyObject* mType = nullptr;
    PyObject* mValue = nullptr;
    PyObject* mTrace = nullptr;
};

/// Renders on a thread of its own with the GIL released. The calling
/// thread wakes every kWatchInterval to let Python handle its signals and
/// to call @a progress (done, total) with the GIL held; a KeyboardInterrupt,
/// or any error of @a progress, stops the frame at its next check and is
/// raised once the render threads have stopped.
RenderOutput watchedRender(const RenderArgs& args, const py::object& progress)
{
    // Must be declared before the future. The task refers to control and args by reference, and
    // the destructor of a std::async future waits for its task, so on every way out the render
    // ends before control is destroyed.
    RenderControl control;
    std::future<RenderOutput> rendering = std::async(std::launch::async, [&] { return render(args, control); });
    PendingError pending;
    int shown = -1;
    for (;;) {
        {
            py::gil_scoped_release release;
            // The wait returns as soon as the render is ready, so a short one isn't held for the
            // whole interval. Leaving by break still runs the destructor of release, so the code
            // after the loop holds the GIL again.
            if (rendering.wait_for(kWatchInterval) == std::future_status::ready) break;
        }
        // Once an error is held, the loop only waits for the render to end. Another fetch would
        // overwrite the first error, and progress must not be called again.
        if (pending) continue;
        // Python runs signal handlers on its main thread only; when called from another thread
        // this returns 0 and does nothing.
        if (PyErr_CheckSignals() != 0) {
            pending.fetch();
            control.stop = true;
            continue;
        }
        const int done = control.done, total = control.total;
        // A total of 0 means there is nothing to report yet. As shown starts at -1, a count of 0
        // is reported too; after that, progress is called only when the count has changed.
        if (progress.is_none() || total == 0 || done == shown) continue;
        shown = done;
        try {
            progress(done, total);
        } catch (py::error_already_set& e) {
            // Moves the error from the C++ exception back into Python's indicator, where fetch can
            // take it. That leaves the indicator clear before the GIL is released again.
            e.restore();
            pending.fetch();
            control.stop = true;
        }
    }
    if (pending) {
        try {
            // The render has finished, so this doesn't block. It collects the result or the
            // exception of the stopped render, and both are dropped.
            rendering.get();
        } catch (...) { // the interrupt or the callback's error is what the caller hears of
        }
        pending.raise();
    }
    // Rethrows here, on the calling thread, whatever the render threw.
    RenderOutput out = rendering.get();
    const int total = control.total;
    // The loop may end before it sees the last step. If it last showed 6 of 8, this call reports
    // (8, 8); if 8 was already shown, it is skipped. An error raised by this call goes straight to
    // the caller.
    if (!progress.is_none() && total > 0 && shown != total) progress(total, total);
    return out;
}

SceneInput sceneInput(const std::string& path, const std::string& text)
{
    return SceneInput{path, text};
}

std::optional<app::Resolution> resolutionOf(const std::optional<std::pair<int, int>>& res)
{
    if (!res) return std::nullopt;
    const auto [width, height] = *res;
    if (width < 1 || height < 1 || width > app::kMaxImageSide || height > app::kMaxImageSide)
        throw py::value_error("res=(" + std::to_string(width) + ", " + std::to_string(height) +
                              "): expected (width, height), each from 1 to " + std::to_string(app::kMaxImageSide));
    return app::Resolution{width, height};
}

// Gives 0 when no count was asked for. That can't be mistaken for a request, because an explicit 0
// is refused.
int samplesOf(const std::optional<int>& samples)
{
    if (!samples) return 0;
    if (*samples < 1 || *samples > app::kMaxSamplesPerPixel)
        throw py::value_error("samples=" + std::to_string(*samples) + ": expected 1 to " +
                              std::to_string(app::kMaxSamplesPerPixel));
    return *samples;
}

// Checks the arguments before any render thread starts, so a bad value raises at once. The GIL is
// held throughout except while watchedRender waits.
py::tuple renderCall(const std::string& path, const std::string& text, std::optional<int> frame,
                     std::optional<std::pair<int, int>> res, std::optional<int> samples, bool preview,
                     bool exactShadows, std::vector<std::string> settings, bool noLimits, int threads,
                     const py::object& progress)
{
    RenderArgs args;
    args.scene = sceneInput(path, text);
    args.frame = frame;
    args.resolution = resolutionOf(res);
    args.samples = samplesOf(samples);
    args.march.preview = preview;
    args.march.exactShadows = exactShadows;
    args.settings = std::move(settings);
    args.noLimits = noLimits;
    if (threads < 0 || threads > app::kMaxThreads)
        throw py::value_error("threads=" + std::to_string(threads) + ": expected 0 (every core) to " +
                              std::to_string(app::kMaxThreads));
    args.threads = threads;
    const RenderOutput out = watchedRender(args, progress);
    py::dict report = logDict(out.log);
    report["frame"] = out.frame;
    report["width"] = out.image.width;
    report["height"] = out.image.height;
    report["samples"] = out.samples;
    report["seconds"] = out.seconds;
    report["shader_samples"] = out.evaluations;
    report["march"] = out.march;
    report["empty_space"] = out.emptySpace;
    report["stopped"] = out.stopped;
    return py::make_tuple(imageArray(out.image), report);
}

// Evaluates one node at each given point and returns (values, report), with one row for each
// point. An input of shape (0, 3) passes the check and gives an array with no rows.
py::tuple probeCall(const std::string& path, const std::string& text, const std::string& node,
                    const py::array_t<double, py::array::c_style | py::array::forcecast>& points,
                    std::optional<int> frame, bool shadow, std::vector<std::string> settings, bool noLimits)
{
    if (points.ndim() != 2 || points.shape(1) != 3)
        throw py::value_error("points: expected an (N, 3) array of world points");
    ProbeArgs args;
    args.scene = sceneInput(path, text);
    args.node = node;
    args.frame = frame;
    args.shadow = shadow;
    args.noLimits = noLimits;
    args.settings = std::move(settings);
    // unchecked skips bounds and dimension tests, so it relies on the shape check above.
    auto p = points.unchecked<2>();
    // Copies the points while the GIL is held, so that the probe can run without touching Python's
    // memory. Coordinates narrow from double to float: 16777217 becomes 16777216.
    for (py::ssize_t i = 0; i < p.shape(0); ++i)
        args.points.push_back(Vector{float(p(i, 0)), float(p(i, 1)), float(p(i, 2))});
    ProbeOutput out;
    {
        py::gil_scoped_release release;
        out = probe(args);
    }
    const std::size_t rows = args.points.size(), columns = std::size_t(out.columns);
    // The element type follows the node's output, so integer results arrive as int32 and not as
    // floats.
    py::array values = out.integer ? py::array(py::array_t<int32_t>({rows, columns}))
                                   : py::array(py::array_t<float>({rows, columns}));
    // The values lie flat, row after row, and must number rows x columns. With 3 columns, value 7
    // lands in row 2, column 1.
    for (std::size_t i = 0; i < out.values.size(); ++i) {
        if (out.integer) static_cast<int32_t*>(values.mutable_data())[i] = int32_t(out.values[i]);
        else static_cast<float*>(values.mutable_data())[i] = float(out.values[i]);
    }
    py::dict report = logDict(out.log);
    report["frame"] = out.frame;
    report["columns"] = out.names;
    return py::make_tuple(values, report);
}

void checkPositive(const char* name, double value)
{
    // Written as a negated comparison so that NaN, for which every comparison is false, is refused
    // too; the second test refuses infinity.
    if (!(value > 0) || !std::isfinite(value))
        throw py::value_error(std::string(name) + "=" + std::to_string(value) + ": expected a number above 0");
}

py::tuple sceneCall(const std::string& vdb, std::optional<std::string> relativeTo, std::optional<std::string> up,
                    std::optional<std::pair<int, int>> res, std::optional<int> samples, std::string density,
                    std::string temperature, double densityScale, double fireScale,
                    std::optional<std::pair<double, double>> fireRange, bool noColor)
{
    app::StarterSettings settings;
    if (up) {
        app::UpAxis axis;
        if (!app::parseUpAxis(*up, axis)) throw py::value_error("up='" + *up + "': expected 'y' or 'z'");
        settings.up = axis;
    }
    // Without res, width and height keep the defaults of StarterSettings.
    if (const auto r = resolutionOf(res)) {
        settings.width = r->width;
        settings.height = r->height;
    }
    // The guard matters: samplesOf answers 0 for a missing count, which would overwrite the
    // default.
    if (samples) settings.samples = samplesOf(samples);
    settings.density = std::move(density);
    settings.temperature = std::move(temperature);
    checkPositive("density_scale", densityScale);
    checkPositive("fire_scale", fireScale);
    settings.densityScale = densityScale;
    settings.fireScale = fireScale;
    if (fireRange) {
        const auto [lo, hi] = *fireRange;
        // The negated comparisons refuse NaN in either bound, and an infinite lo fails because no
        // hi lies above it. Only an infinite hi needs its own test. (0, 1500) passes; (1500, 1500)
        // doesn't.
        if (!(lo >= 0) || !(hi > lo) || !std::isfinite(hi))
            throw py::value_error("fire_range: expected (lo, hi) in kelvin, 0 <= lo < hi");
        settings.fireRange = app::KelvinRange{lo, hi};
    }
    settings.noColor = noColor;
    StarterOutput out;
    {
        py::gil_scoped_release release;
        out = starterScene(vdb, settings, relativeTo);
    }
    return py::make_tuple(out.text, out.notes);
}

void writeImageCall(const py::array_t<float, py::array::c_style | py::array::forcecast>& array,
                    const std::string& path, bool floatExr, double exposure)
{
    // The dimension count is tested first, because shape(2) exists only for a three-dimensional
    // array.
    if (array.ndim() != 3 || array.shape(2) != 4 || array.shape(0) < 1 || array.shape(1) < 1)
        throw py::value_error("expected an (H, W, 4) array of linear RGBA, premultiplied");
    if (!std::isfinite(exposure) || std::abs(exposure) > 64)
        throw py::value_error("exposure: expected -64 to 64 stops");
    app::Image image;
    image.height = int(array.shape(0));
    image.width = int(array.shape(1));
    // Copies the pixels before the GIL is released, so the write below reads no memory that Python
    // code could change meanwhile.
    image.rgba.assign(array.data(), array.data() + array.size());
    // Stays released to the end of the function. If the write throws, the destructor takes the GIL
    // back before pybind11 turns the exception into a Python one.
    py::gil_scoped_release release;
    app::writeRenderedImage(image, path, exposure, floatExr, app::ImageRecord{});
}

} // namespace

} // namespace vdbshade::python

PYBIND11_MODULE(_vdbshade, m)
{
    using namespace vdbshade;
    m.doc() = "The binding under the vdbshade package; use vdbshade's own calls.";
    // The last argument is the Python base class, so callers can catch the built-in type:
    // ValueError also covers SceneError and RequestError, OSError covers VdbFileError and
    // ImageWriteError, and RuntimeError covers HostError and RenderError.
    py::register_exception<app::SceneError>(m, "SceneError", PyExc_ValueError);
    py::register_exception<app::VdbFileError>(m, "VdbFileError", PyExc_OSError);
    py::register_exception<host::HostError>(m, "HostError", PyExc_RuntimeError);
    py::register_exception<python::RequestError>(m, "RequestError", PyExc_ValueError);
    py::register_exception<python::RenderError>(m, "RenderError", PyExc_RuntimeError);
    py::register_exception<app::ImageWriteError>(m, "ImageWriteError", PyExc_OSError);

    using namespace py::literals;
    m.def("info", [](const std::string& path) {
        app::VdbFileInfo info;
        {
            // Only the file reading runs without the GIL; infoDict creates Python objects and must
            // come after this scope.
            py::gil_scoped_release release;
            info = python::fileInfo(path);
        }
        return python::infoDict(info);
    }, "path"_a);
    // The names bind to the C++ parameters by position, so both lists must change together. No
    // defaults are declared here: callers pass every argument, with None for an optional one left
    // out.
    m.def("scene", &python::sceneCall, "vdb"_a, "relative_to"_a, "up"_a, "res"_a, "samples"_a, "density"_a,
          "temperature"_a, "density_scale"_a, "fire_scale"_a, "fire_range"_a, "no_color"_a);
    m.def("check_scene_file", &python::checkSceneFile, "path"_a);
    m.def("render", &python::renderCall, "path"_a, "text"_a, "frame"_a, "res"_a, "samples"_a, "preview"_a,
          "exact_shadows"_a, "settings"_a, "no_limits"_a, "threads"_a, "progress"_a);
    m.def("probe", &python::probeCall, "path"_a, "text"_a, "node"_a, "points"_a, "frame"_a, "shadow"_a,
          "settings"_a, "no_limits"_a);
    m.def("write_image", &python::writeImageCall, "array"_a, "path"_a, "float_exr"_a, "exposure"_a);
    m.def("read_image", [](const std::string& path) {
        try {
            return python::imageArray(python::readExr(path));
        } catch (const std::exception& e) {
            // Any standard exception from the reader becomes a ValueError that names the path.
            throw py::value_error(path + ": can't be read as an EXR: " + e.what());
        }
    }, "path"_a);
    m.def("plugin_path", &python::modulePluginPath);
    m.def("default_scene_path", &python::moduleScenePath);
}
