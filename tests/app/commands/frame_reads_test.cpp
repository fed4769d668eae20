// What the command reads of a grid file: beside the readers' own loads, one
// read of a frame's file for the camera, the volume's bounds and the
// empty-space map, and no temporary copy of the file; for info, one read of
// a file however many grids it holds.
#include "app_test_support.h"
#include "commands.h"
#include "vdb_inspect.h"

#include <dlfcn.h>
#include <fcntl.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>
#include <set>

using namespace vdbshade;

namespace {

// Every file this process opens, counted by path while a test asks for it:
// the C library's open functions are replaced by ones that count, then call
// the real ones. (inotify would merge the events of two opens in a row.)
std::mutex gOpensMutex;
std::map<std::string, int>* gOpens = nullptr;

void noteOpen(const char* path)
{
    if (!path) return;
    std::lock_guard<std::mutex> lock(gOpensMutex);
    if (gOpens) ++(*gOpens)[path];
}

template <typename F>
F real(const char* name)
{
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

mode_t modeOf(int flags, va_list args)
{
    return (flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE ? mode_t(va_arg(args, int)) : 0;
}

/// Counts the opens of every file while it lives.
class OpenCount
{
public:
    OpenCount()
    {
        std::lock_guard<std::mutex> lock(gOpensMutex);
        gOpens = &mOpens;
    }
    ~OpenCount()
    {
        std::lock_guard<std::mutex> lock(gOpensMutex);
        gOpens = nullptr;
    }
    OpenCount(const OpenCount&) = delete;
    OpenCount& operator=(const OpenCount&) = delete;

    std::map<std::string, int> opens() const
    {
        std::lock_guard<std::mutex> lock(gOpensMutex);
        return mOpens;
    }

private:
    std::map<std::string, int> mOpens;
};

} // namespace

extern "C" {

int open(const char* path, int flags, ...)
{
    va_list args;
    va_start(args, flags);
    const mode_t mode = modeOf(flags, args);
    va_end(args);
    noteOpen(path);
    static const auto next = real<int (*)(const char*, int, ...)>("open");
    return next(path, flags, mode);
}

int open64(const char* path, int flags, ...)
{
    va_list args;
    va_start(args, flags);
    const mode_t mode = modeOf(flags, args);
    va_end(args);
    noteOpen(path);
    static const auto next = real<int (*)(const char*, int, ...)>("open64");
    return next(path, flags, mode);
}

int openat(int dir, const char* path, int flags, ...)
{
    va_list args;
    va_start(args, flags);
    const mode_t mode = modeOf(flags, args);
    va_end(args);
    noteOpen(path);
    static const auto next = real<int (*)(int, const char*, int, ...)>("openat");
    return next(dir, path, flags, mode);
}

int openat64(int dir, const char* path, int flags, ...)
{
    va_list args;
    va_start(args, flags);
    const mode_t mode = modeOf(flags, args);
    va_end(args);
    noteOpen(path);
    static const auto next = real<int (*)(int, const char*, int, ...)>("openat64");
    return next(dir, path, flags, mode);
}

FILE* fopen(const char* path, const char* mode)
{
    noteOpen(path);
    static const auto next = real<FILE* (*)(const char*, const char*)>("fopen");
    return next(path, mode);
}

FILE* fopen64(const char* path, const char* mode)
{
    noteOpen(path);
    static const auto next = real<FILE* (*)(const char*, const char*)>("fopen64");
    return next(path, mode);
}

} // extern "C"

namespace {

/// Sets an environment variable for the life of the object.
class ScopedEnv
{
public:
    ScopedEnv(const char* name, const std::string& value) : mName(name)
    {
        if (const char* old = std::getenv(name)) mOld = old;
        setenv(name, value.c_str(), 1);
    }
    ~ScopedEnv()
    {
        if (mOld) setenv(mName, mOld->c_str(), 1);
        else unsetenv(mName);
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    const char* mName;
    std::optional<std::string> mOld;
};

/// A frame file with a density and a temperature grid, as a simulation
/// writes them.
void writeFrame(const std::filesystem::path& file)
{
    openvdb::initialize();
    openvdb::GridPtrVec grids;
    for (const char* name : {"density", "temperature"}) {
        auto grid = openvdb::FloatGrid::create(0.0f);
        grid->setName(name);
        grid->setTransform(openvdb::math::Transform::createLinearTransform(0.05));
        grid->fill(openvdb::CoordBBox(openvdb::Coord(-6), openvdb::Coord(5)), 1.0f);
        grid->tree().voxelizeActiveTiles();
        grids.push_back(grid);
    }
    openvdb::io::File(file.string()).write(grids);
}

TEST(FrameReads, OneOpenOfTheFrameFileBesideTheReadersAndNoTemporaryCopy)
{
    test::TempDir dir;
    std::filesystem::create_directories(dir / "grids");
    std::filesystem::create_directories(dir / "tmp");
    for (const char* frame : {"0001", "0002"}) writeFrame(dir / (std::string("grids/smoke.") + frame + ".vdb"));
    // Two readers of one file, as in the default scene; the shader's
    // Density is mapped for skipping empty space.
    test::writeText(dir / "scene.json", R"({
      "options": {"width": 16, "height": 12, "frames": [1, 2]},
      "nodes": [
        {"name": "density", "type": "VDBGridReaderScalar_ai",
         "params": {"FilePath": "grids", "FileName": "smoke.$F4", "GridName": "density"}},
        {"name": "temperature", "type": "VDBGridReaderScalar_ai",
         "params": {"FilePath": "grids", "FileName": "smoke.$F4", "GridName": "temperature"}},
        {"name": "fire", "type": "VDBBlackbody_ai", "params": {"temperature": {"link": "temperature"}}},
        {"name": "smoke", "type": "VDBVolumeShaderSimple_ai",
         "params": {"Density": {"link": "density"}, "AmbientColor": {"link": "fire"}}}
      ]})");

    // OpenVDB puts its copies for delayed loading here.
    const ScopedEnv tmpdir("TMPDIR", (dir / "tmp").string());
    const ScopedEnv openvdbTmp("OPENVDB_TEMP_DIR", (dir / "tmp").string());
    std::map<std::string, int> opens;

    app::RenderRequest args;
    args.plugin = test::pluginPath();
    args.scene = (dir / "scene.json").string();
    args.output = (dir / "out.$F4.exr").string();
    args.quiet = true;
    {
        const OpenCount count;
        ASSERT_EQ(app::renderCommand(args), app::kExitOk);
        opens = count.opens();
    }
    for (const char* frame : {"0001", "0002"}) {
        const std::string file = (dir / (std::string("grids/smoke.") + frame + ".vdb")).string();
        // Each read opens the file twice: once to check its length fields
        // against its size, once for OpenVDB.
        EXPECT_EQ(opens[file], 2 * 3) << file << ": the two readers' loads, and one read for the bounds and the map";
    }
    for (const auto& [path, count] : opens)
        EXPECT_EQ(path.find("openvdb_temp"), std::string::npos) << "a temporary copy was opened: " << path;
    EXPECT_TRUE(std::filesystem::is_empty(dir / "tmp")) << "a file was left in the temporary folder";
}

TEST(FileReads, InfoReadsEveryGridOfAFileInOneOpenEachWithItsOwnRange)
{
    // Grids named alike are told apart as OpenVDB's "name[N]": reading each
    // by its name alone would give each the first one's values.
    test::TempDir dir;
    openvdb::initialize();
    openvdb::GridPtrVec grids;
    for (int i = 0; i < 60; ++i) {
        auto grid = openvdb::FloatGrid::create(0.0f);
        grid->setName(i < 3 ? "density" : "grid" + std::to_string(i));
        grid->fill(openvdb::CoordBBox(openvdb::Coord(0), openvdb::Coord(1)), float(i));
        grid->tree().setValue(openvdb::Coord(3), float(i) + 0.5f);
        grids.push_back(grid);
    }
    const std::filesystem::path file = dir / "many.vdb";
    openvdb::io::File(file.string()).write(grids);

    std::map<std::string, int> opens;
    std::vector<app::GridInfo> info;
    {
        const OpenCount count;
        info = app::inspectVdbFile(file, true);
        opens = count.opens();
    }
    EXPECT_EQ(opens[file.string()], 2) << "once to check its length fields, once for OpenVDB";
    ASSERT_EQ(info.size(), grids.size());
    std::multiset<double> seen;
    for (const app::GridInfo& g : info) {
        ASSERT_TRUE(g.values.known) << g.name;
        EXPECT_EQ(g.values.max, g.values.min + 0.5) << g.name;
        if (g.name != "density") EXPECT_EQ(g.name, "grid" + std::to_string(int(g.values.min)));
        else seen.insert(g.values.min);
    }
    EXPECT_EQ(seen, (std::multiset<double>{0, 1, 2}));
}

} // namespace
