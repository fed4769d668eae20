// Hostile input to the built vdbshade command that needs files of its own:
// grid paths that are no regular files, grids whose voxels or blocks would
// make a march never end, bounds metadata that lies, output that can't be
// written. Each must end in bounded time with one message and a failing exit
// status (or, where the file is sound, in an image).

#include "command_runner.h"
#include "test_support.h"

#include <gmock/gmock.h>

#include <openvdb/io/File.h>
#include <openvdb/openvdb.h>

#include <sys/stat.h>
#include <sys/wait.h>

#include <climits>
#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>

namespace vdbshade::test {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

/// A 32x24 render of one grid file, "grid.vdb" in the test's folder.
const char* const kGridScene = R"({
  "options": {"width": 32, "height": 24},
  "nodes": [
    {"name": "density", "type": "VDBGridReaderScalar_ai",
     "params": {"FilePath": ".", "FileName": "grid", "GridName": "density"}},
    {"name": "s", "type": "VDBVolumeShaderSimple_ai", "params": {"Density": {"link": "density"}}}
  ]
})";

void WriteGrid(const std::filesystem::path& file, openvdb::FloatGrid::Ptr grid)
{
    grid->setName("density");
    openvdb::io::File(file.string()).write({grid});
}

/// A grid of ones over the voxels 0 to @a last on each axis.
openvdb::FloatGrid::Ptr OnesCube(int last, const std::string& name = "density")
{
    openvdb::initialize();
    auto grid = openvdb::FloatGrid::create(0.0f);
    grid->fill(openvdb::CoordBBox({0, 0, 0}, {last, last, last}), 1.0f);
    grid->setName(name);
    return grid;
}

TEST(GridPath, ThatIsNoRegularFileIsRefusedBeforeAnyNodeOpensIt)
{
    struct Case
    {
        const char* name;
        const char* expected;
    };
    for (const Case& c : {Case{"fifo", "is a FIFO, not a regular file"}, Case{"folder", "is a folder, not a regular file"},
                          Case{"device", "is a device, not a regular file"}}) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const std::filesystem::path grid = dir / "grid.vdb";
        if (std::string(c.name) == "fifo") {
            ASSERT_EQ(::mkfifo(grid.c_str(), 0600), 0);
        }
        if (std::string(c.name) == "folder") std::filesystem::create_directory(grid);
        if (std::string(c.name) == "device") std::filesystem::create_symlink("/dev/zero", grid);
        writeText(dir / "scene.json", kGridScene);
        // A reader that opened the FIFO would wait for a writer for ever.
        // For render it is the frame's failure, named (the other frames
        // would render); probe has only that frame.
        const Outcome render = vdbshade(dir.path(), "render scene.json -o x.png");
        ASSERT_TRUE(render.exited) << render.err;
        EXPECT_EQ(render.status, 3) << render.err;
        EXPECT_THAT(render.err, HasSubstr("frame 1 failed: node 'density': the grid file " + grid.string() + " " +
                                          c.expected));
        const Outcome probe = vdbshade(dir.path(), "probe scene.json density 0,0,0");
        ASSERT_TRUE(probe.exited) << probe.err;
        EXPECT_EQ(probe.status, 2) << probe.err;
        EXPECT_THAT(probe.err, HasSubstr("scene.json:4:5: node 'density': the grid file " + grid.string() + " " +
                                         c.expected));
        EXPECT_FALSE(std::filesystem::exists(dir / "x.png"));
    }
}

TEST(PluginPath, ThatIsNoRegularFileIsRefusedUnopened)
{
    TempDir dir;
    ASSERT_EQ(::mkfifo((dir / "fifo.so").c_str(), 0600), 0);
    std::filesystem::create_symlink("/dev/zero", dir / "zero.so");
    for (const char* plugin : {"fifo.so", "zero.so"}) {
        // Opening the FIFO would wait for a writer for ever.
        const Outcome run = vdbshade(dir.path(), std::string("--plugin ") + plugin + " nodes");
        ASSERT_TRUE(run.exited) << run.err;
        EXPECT_EQ(run.status, 2) << run.err;
        EXPECT_THAT(run.err, HasSubstr("cannot load plug-in '" + std::string(plugin) + "': not a regular file"));
    }
}

TEST(Output, ThatCannotBeWrittenFailsTheCommand)
{
    TempDir dir;
    writeText(dir / "scene.json", "{\"nodes\": [{\"name\": \"b\", \"type\": \"VDBBlackbody_ai\"}]}");
    for (const char* args : {"nodes", "probe scene.json b 0,0,0", "probe scene.json b --points points.txt"}) {
        SCOPED_TRACE(args);
        std::string points;
        for (int i = 0; i < 100000; ++i) points += "0 0 0\n";
        writeText(dir / "points.txt", points);
        const Outcome run = vdbshade(dir.path(), args, "/dev/full");
        ASSERT_TRUE(run.exited) << run.err;
        EXPECT_EQ(run.status, 1) << run.err;
        EXPECT_THAT(run.err, HasSubstr("vdbshade: cannot write the output: No space left on device"));
    }
}

TEST(PointsFile, StopsAtTheFirstMalformedLine)
{
    TempDir dir;
    writeText(dir / "scene.json", "{\"nodes\": [{\"name\": \"b\", \"type\": \"VDBBlackbody_ai\"}]}");
    writeText(dir / "points.txt", "0 0 0\n1 2\n" + std::string(1 << 20, 'x'));
    const Outcome run = vdbshade(dir.path(), "probe scene.json b --points points.txt");
    ASSERT_TRUE(run.exited) << run.err;
    EXPECT_EQ(run.status, 2);
    EXPECT_THAT(run.err, HasSubstr("points.txt:2: expected three numbers \"x y z\", got \"1 2\""));
}

// Grids whose own extent, in voxels, is beyond any march: refused with the
// estimate before rendering.
TEST(WorkEstimate, RefusesGridsThatNoMarchCouldCross)
{
    struct Case
    {
        const char* name;
        openvdb::FloatGrid::Ptr grid;
        const char* expected;
    };
    openvdb::initialize();
    // Voxels of (1, 1, 1e-12): one voxel per step is 1e-12 world units.
    openvdb::FloatGrid::Ptr thin = openvdb::FloatGrid::create(0.0f);
    thin->fill(openvdb::CoordBBox(openvdb::Coord(0), openvdb::Coord(7)), 1.0f);
    openvdb::math::Mat4d scale = openvdb::math::Mat4d::identity();
    scale.preScale(openvdb::Vec3d(1, 1, 1e-12));
    thin->setTransform(openvdb::math::Transform::createLinearTransform(scale));
    // Two blocks at the ends of the index range.
    openvdb::FloatGrid::Ptr far = openvdb::FloatGrid::create(0.0f);
    far->tree().setValue(openvdb::Coord(INT_MIN, 0, 0), 1.0f);
    far->tree().setValue(openvdb::Coord(INT_MAX - 7, 0, 0), 1.0f);
    for (const Case& c : {Case{"thin_voxels", thin, "steps per camera ray (a volume diagonal of 12.7 in steps of 1e-12)"},
                          Case{"blocks_at_int_limits", far, "steps per camera ray (a volume diagonal of 4.29e+09"}}) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        WriteGrid(dir / "grid.vdb", c.grid);
        writeText(dir / "scene.json", kGridScene);
        const Outcome run = vdbshade(dir.path(), "render scene.json -o x.png");
        ASSERT_TRUE(run.exited) << run.err;
        EXPECT_EQ(run.status, 2) << run.err;
        EXPECT_THAT(run.err, HasSubstr(c.expected));
        EXPECT_FALSE(std::filesystem::exists(dir / "x.png"));
    }
}

/// Overwrites the value of the Vec3i metadata @a name in the file's bytes.
void PatchVec3iMetadata(std::string& bytes, const std::string& name, int32_t value)
{
    const std::size_t at = bytes.find(name);
    ASSERT_NE(at, std::string::npos) << name;
    // name, then the type name "vec3i" with its length, the value's size (12)
    // and the value.
    const std::size_t valueAt = at + name.size() + 4 + 5 + 4;
    ASSERT_EQ(bytes.substr(at + name.size() + 4, 5), "vec3i");
    for (int axis = 0; axis < 3; ++axis) std::memcpy(&bytes[valueAt + 4 * std::size_t(axis)], &value, 4);
}

TEST(WorkEstimate, DistrustsBoundsMetadataThatDisagreesWithTheGrid)
{
    // A small grid whose file_bbox metadata lies: +-2^31, where the march
    // would take billions of steps if it believed it, or a box turned inside
    // out, which would leave the frame blank. The tree is trusted instead.
    struct Case
    {
        const char* name;
        int min, max;
    };
    for (const Case& c : {Case{"wide", INT_MIN, INT_MAX}, Case{"inverted", 100, -100}}) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        openvdb::initialize();
        openvdb::FloatGrid::Ptr grid = openvdb::FloatGrid::create(0.0f);
        grid->fill(openvdb::CoordBBox(openvdb::Coord(-4), openvdb::Coord(3)), 1.0f);
        grid->setTransform(openvdb::math::Transform::createLinearTransform(0.25));
        WriteGrid(dir / "grid.vdb", grid);
        std::string bytes = readFile(dir / "grid.vdb");
        PatchVec3iMetadata(bytes, "file_bbox_min", c.min);
        PatchVec3iMetadata(bytes, "file_bbox_max", c.max);
        writeText(dir / "grid.vdb", bytes);
        // Whether or not the density grid is mapped for skipping empty space,
        // and framed by the starter scene.
        const std::string whole = std::string(kGridScene).replace(std::string(kGridScene).find("\"width\""), 0,
                                                                  "\"skip_empty_space\": false, ");
        writeText(dir / "scene.json", kGridScene);
        writeText(dir / "whole.json", whole);
        for (const char* args : {"render scene.json -o x.png", "render whole.json -o x.png",
                                 "render grid.vdb -o x.png --res 32x24 --samples 1"}) {
            SCOPED_TRACE(args);
            const Outcome run = vdbshade(dir.path(), args);
            ASSERT_TRUE(run.exited) << run.err;
            EXPECT_EQ(run.status, 0) << run.err;
            int width = 0, height = 0;
            const std::vector<unsigned char> rgba = readPng(dir / "x.png", width, height);
            bool covered = false;
            for (std::size_t i = 3; i < rgba.size(); i += 4) covered = covered || rgba[i] > 0;
            EXPECT_TRUE(covered) << "a blank frame";
            std::filesystem::remove(dir / "x.png");
        }
        const Outcome info = vdbshade(dir.path(), "info grid.vdb");
        EXPECT_THAT(info.out, HasSubstr("world box      (-1.125, -1.125, -1.125) to (0.875, 0.875, 0.875)"));
    }
}

// A transform whose voxels are 0, NaN, infinite or smaller than any map
// OpenVDB makes (patched into a file it wrote: it makes no such map) reads
// without complaint. Every command that opens the file says so once, naming
// the file and the grid: info, scene and the starter's render fail, a
// render or probe of a scene goes on without the reader's grid and exits
// with the status of warnings. Voxels of 1e-6 are sound, if small.
TEST(GridTransform, ThatIsDegenerateIsNamedByEveryCommand)
{
    struct Case
    {
        const char* name;
        double voxel;
        const char* printed; ///< "" for a sound transform
    };
    const Case cases[] = {{"tiny", 1e-30, "voxel size 1e-30 x 1e-30 x 1e-30"}, {"zero", 0.0, "voxel size 0 x 0 x 0"},
                          {"nan", std::nan(""), "voxel size nan x nan x nan"},
                          {"inf", HUGE_VAL, "voxel size inf x inf x inf"}, {"small", 1e-6, ""}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        openvdb::initialize();
        openvdb::FloatGrid::Ptr grid = openvdb::FloatGrid::create(0.0f);
        grid->fill(openvdb::CoordBBox(openvdb::Coord(0), openvdb::Coord(7)), 1.0f);
        WriteGrid(dir / "grid.vdb", grid);
        // A uniform scale map holds its scale, the voxel size, the inverse,
        // its square and half of it, three doubles each.
        std::string bytes = readFile(dir / "grid.vdb");
        const std::string map("\x0f\0\0\0UniformScaleMap", 19);
        const std::size_t at = bytes.find(map);
        ASSERT_NE(at, std::string::npos);
        const double s = c.voxel, stored[5] = {s, s, 1 / s, 1 / (s * s), 1 / (2 * s)};
        for (int v = 0; v < 15; ++v) std::memcpy(&bytes[at + map.size() + 8 * std::size_t(v)], &stored[v / 3], 8);
        writeText(dir / "grid.vdb", bytes);
        writeText(dir / "scene.json", kGridScene);

        const std::string message = "grid.vdb: grid 'density': a degenerate transform: " + std::string(c.printed);
        struct Run
        {
            const char* args;
            int status; ///< for a degenerate transform
        };
        for (const Run& r : {Run{"info grid.vdb", 2}, Run{"scene grid.vdb", 2},
                             Run{"render grid.vdb -o x.png --res 32x24 --samples 1", 2},
                             Run{"render scene.json -o y.png", 3}, Run{"probe scene.json density 0,0,0", 3}}) {
            SCOPED_TRACE(r.args);
            const Outcome run = vdbshade(dir.path(), r.args);
            ASSERT_TRUE(run.exited) << run.err;
            if (!*c.printed) {
                EXPECT_EQ(run.status, 0) << run.err;
                continue;
            }
            EXPECT_EQ(run.status, r.status) << run.err;
            EXPECT_THAT(run.err, HasSubstr(message));
            EXPECT_THAT(run.err, ::testing::Not(HasSubstr("ArithmeticError")));
            if (r.status == 3) {
                EXPECT_THAT(run.err, HasSubstr("warning: [VDB][IO]: " + (dir / "grid.vdb").string()));
            }
        }
        EXPECT_EQ(std::filesystem::exists(dir / "x.png"), !*c.printed) << "the starter's render fails";
        EXPECT_TRUE(std::filesystem::exists(dir / "y.png")) << "the scene's render goes on without the grid";
    }
}

/// A scene that renders in a blink: one shader, no grids, explicit bounds.
const char* const kBoundsScene = R"({"options": {"width": 8, "height": 6},
  "bounds": {"min": [-1, -1, -1], "max": [1, 1, 1]},
  "nodes": [{"name": "s", "type": "VDBVolumeShaderSimple_ai"}]})";

std::string ReadBytes(const std::filesystem::path& file)
{
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// vdbshade scene -o never writes over a grid file: the cache itself, another
// cache, a name that says .vdb, or a cache under another name.
TEST(SceneOutput, NeverReplacesAGridFile)
{
    TempDir dir;
    const auto grid = OnesCube(3);
    WriteGrid(dir / "smoke.vdb", grid);
    WriteGrid(dir / "other.vdb", grid->deepCopy());
    std::filesystem::copy_file(dir / "smoke.vdb", dir / "renamed.json");
    const std::string cache = ReadBytes(dir / "smoke.vdb"), other = ReadBytes(dir / "other.vdb");
    struct Case
    {
        const char* output;
        const char* expected;
    };
    for (const Case& c : {Case{"smoke.vdb", "a .vdb name, but a scene file is JSON"},
                          Case{"./other.vdb", "a .vdb name, but a scene file is JSON"},
                          Case{"new.VDB", "a .vdb name, but a scene file is JSON"},
                          Case{"renamed.json", "a .vdb file is there; a scene is never written over a grid file"}}) {
        SCOPED_TRACE(c.output);
        const Outcome run = vdbshade(dir.path(), std::string("scene smoke.vdb -o ") + c.output);
        ASSERT_TRUE(run.exited) << run.err;
        EXPECT_EQ(run.status, 2) << run.err;
        EXPECT_THAT(run.err, HasSubstr(std::string("-o ") + c.output + ": " + c.expected));
    }
    // Compared whole, not printed: they are binary.
    EXPECT_TRUE(ReadBytes(dir / "smoke.vdb") == cache);
    EXPECT_TRUE(ReadBytes(dir / "other.vdb") == other);
    EXPECT_TRUE(ReadBytes(dir / "renamed.json") == cache);
    EXPECT_FALSE(std::filesystem::exists(dir / "new.VDB"));

    const Outcome good = vdbshade(dir.path(), "scene smoke.vdb -o scenes/smoke.json");
    ASSERT_EQ(good.status, 0) << good.err;
    EXPECT_THAT(ReadBytes(dir / "scenes/smoke.json"), HasSubstr("\"VDBVolumeShaderSimple_ai\""));
}

// Only a token in the image's own name is a frame number: '#' and "$F" in a
// folder's name are part of that name.
TEST(OutputName, FoldersKeepTheirTokens)
{
    TempDir dir;
    writeText(dir / "scene.json", kBoundsScene);
    for (const char* args : {"render scene.json -q -o 'take#2/one.png'",
                             "render scene.json -q -o 'take#2/seq.$F4.png' --frames 1-2",
                             "render scene.json -q -o 'shot$F/one.png'"}) {
        const Outcome run = vdbshade(dir.path(), args);
        EXPECT_EQ(run.status, 0) << args << "\n" << run.err;
    }
    for (const char* image : {"take#2/one.png", "take#2/seq.0001.png", "take#2/seq.0002.png", "shot$F/one.png"})
        EXPECT_TRUE(std::filesystem::is_regular_file(dir / image)) << image;
    EXPECT_FALSE(std::filesystem::exists(dir / "take12"));
    EXPECT_FALSE(std::filesystem::exists(dir / "shot1"));
}

// A grid name is the file's to choose: an escape sequence or a newline in it
// reaches the terminal written out, never acted on.
TEST(InfoText, GridNamesReachTheTerminalEscaped)
{
    TempDir dir;
    openvdb::initialize();
    auto grid = openvdb::FloatGrid::create(0.0f);
    grid->fill(openvdb::CoordBBox({0, 0, 0}, {1, 1, 1}), 1.0f);
    grid->setName("a\x1b[2Jb\nc");
    openvdb::io::File((dir / "names.vdb").string()).write({grid});
    const Outcome run = vdbshade(dir.path(), "info names.vdb");
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_THAT(run.out, HasSubstr("grid 'a\\x1b[2Jb\\x0ac'  float"));
    EXPECT_EQ(run.out.find('\x1b'), std::string::npos);
}

// Names are bytes: a folder, a file or a grid named in Latin-1 works
// wherever no JSON text has to hold it, and a scene file that would have to
// is refused with the name written out, never with the JSON library's error.
TEST(Text, NamesThatAreNotUtf8)
{
    TempDir dir;
    const std::string folder = "caf\xe9";
    std::filesystem::create_directory(dir / folder);
    openvdb::io::File((dir / folder / "plain.vdb").string()).write({OnesCube(7)});
    openvdb::io::File((dir / folder / "latin.vdb").string()).write({OnesCube(7, "sm\xf6ke")});

    struct Case { std::string args; int status; std::vector<std::string> said; };
    const std::vector<Case> cases = {
        {"render 'caf\xe9/latin.vdb' -q --res 16x12 -o a.png", 0, {}},
        {"render 'caf\xe9/plain.vdb' -q --res 16x12 -o b.png", 0, {}},
        {"scene 'caf\xe9/plain.vdb' --res 16x12 -o 'caf\xe9/s.json'", 0, {}},
        {"render 'caf\xe9/s.json' -q -o c.png", 0, {}},
        {"render 'caf\xe9/s.json' -q -o d.png --set 'density.GridName=x\xff'", 3, {"no grid 'x\\xff'"}},
        {"scene 'caf\xe9/plain.vdb' -o s.json", 2, {"'caf\\xe9'", "FilePath", "not UTF-8", "cache's own folder"}},
        {"scene 'caf\xe9/latin.vdb' -o 'caf\xe9/t.json'", 2, {"'sm\\xf6ke'", "GridName", "not UTF-8"}},
    };
    for (const Case& c : cases) {
        const Outcome run = vdbshade(dir.path(), c.args);
        EXPECT_EQ(run.status, c.status) << c.args << "\n" << run.err;
        for (const std::string& text : c.said) EXPECT_THAT(run.err, HasSubstr(text)) << c.args;
        EXPECT_THAT(run.err, Not(HasSubstr("json.exception"))) << c.args;
        EXPECT_EQ(run.err.find('\xe9'), std::string::npos) << c.args;
    }
    for (const char* image : {"a.png", "b.png", "c.png", "d.png"})
        EXPECT_TRUE(std::filesystem::is_regular_file(dir / image)) << image;
    EXPECT_FALSE(std::filesystem::exists(dir / "s.json"));
    EXPECT_FALSE(std::filesystem::exists(dir / folder / "t.json"));
}

// "$F" in a cache's name or in its grid's name would be read as a frame
// number by the grid readers, so the starter scene refuses it by name rather
// than render smoke1.vdb, or nothing, instead.
TEST(OutputName, CacheNamesWithAFrameToken)
{
    TempDir dir;
    WriteGrid(dir / "smoke$F.vdb", OnesCube(7));
    WriteGrid(dir / "smoke1.vdb", OnesCube(7));
    openvdb::io::File((dir / "named.vdb").string()).write({OnesCube(7, "d$F")});
    for (const auto& [args, said] : {std::pair{"render 'smoke$F.vdb' -o x.png", "file name 'smoke$F'"},
                                     std::pair{"render named.vdb -o x.png", "grid name 'd$F'"}}) {
        const Outcome run = vdbshade(dir.path(), args);
        EXPECT_EQ(run.status, 2) << args << "\n" << run.err;
        EXPECT_THAT(run.err, HasSubstr(said)) << args;
        EXPECT_THAT(run.err, HasSubstr("rename it")) << args;
    }
    EXPECT_FALSE(std::filesystem::exists(dir / "x.png"));
}

// A reader given no folder reads from the scene's folder, as one given a
// relative folder does, not from the root of the file system.
TEST(ReaderFolder, DefaultsToTheScenesFolder)
{
    TempDir dir;
    std::filesystem::create_directory(dir / "shot");
    WriteGrid(dir / "shot" / "grid.vdb", OnesCube(7));
    writeText(dir / "shot" / "scene.json", R"({"options": {"width": 8, "height": 6},
  "nodes": [{"name": "density", "type": "VDBGridReaderScalar_ai", "params": {"FileName": "grid", "GridName": "density"}},
            {"name": "s", "type": "VDBVolumeShaderSimple_ai", "params": {"Density": {"link": "density"}}}]})");
    const Outcome run = vdbshade(dir.path(), "render shot/scene.json -o one.png");
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_THAT(run.err, HasSubstr(", 0 warnings"));
}

// How the command was started: closed standard streams behave as if sent to
// /dev/null (an image never takes descriptor 1 and receives the progress
// lines), and a file size limit ends the command with a message, its
// temporary file removed, instead of SIGXFSZ.
TEST(Process, ClosedStreamsAndFileSizeLimit)
{
    TempDir dir;
    writeText(dir / "scene.json", kBoundsScene);
    const auto shell = [&](const std::string& line) {
        const int raw = std::system(("cd '" + dir.path().string() + "' && " + line).c_str());
        return WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
    };
    const std::string exe = "'" VDBSHADE_EXE "' ";
    EXPECT_EQ(shell(exe + "render scene.json -o closed.png >&- 2>&-"), 0);
    int width = 0, height = 0;
    EXPECT_EQ(readPng(dir / "closed.png", width, height).size(), std::size_t(8 * 6 * 4));
    EXPECT_EQ(shell(exe + "nodes <&- >&-"), 0);

    EXPECT_EQ(shell("ulimit -f 1 && " + exe + "render scene.json --res 256x256 -o big.exr 2>err.txt"), 1);
    EXPECT_THAT(ReadBytes(dir / "err.txt"), HasSubstr("File too large"));
    for (const auto& entry : std::filesystem::directory_iterator(dir.path()))
        EXPECT_EQ(entry.path().filename().string().find("big.exr"), std::string::npos) << entry.path();
}

} // namespace
} // namespace vdbshade::test
