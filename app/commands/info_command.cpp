// vdbshade info: what .vdb files hold and where it lies in the world; and
// vdbshade scene: the starter scene of a .vdb file, written out to edit.
#include "commands.h"
#include "memory_estimate.h"
#include "render_setup.h"
#include "starter_scene.h"
#include "vdb_inspect.h"

#include <cstdio>
#include <fstream>

namespace vdbshade::app {

namespace {

void printFile(const std::string& file, const std::vector<GridInfo>& grids)
{
    std::printf("%s\n", file.c_str());
    const FileSequence seq = findSequence(file);
    if (seq.isSequence())
        std::printf("  sequence     %s.vdb, frames %s on disk (%zu files)\n", seq.fileName.c_str(),
                    describeFrames(seq.frames).c_str(), seq.frames.size());
    if (grids.empty()) std::printf("  no grids\n");
    for (const GridInfo& g : grids) {
        std::printf("  grid '%s'  %s, %s\n", g.name.c_str(), g.valueType.c_str(), g.gridClass.c_str());
        const Vec3& v = g.voxelSize;
        if (v.x() == v.y() && v.y() == v.z()) std::printf("    voxel size     %.6g\n", v.x());
        else std::printf("    voxel size     %.6g x %.6g x %.6g\n", v.x(), v.y(), v.z());
        if (g.empty) {
            std::printf("    world box      empty (no active voxels)\n");
        } else {
            const Vec3 lo = g.worldBounds.min(), hi = g.worldBounds.max(), size = g.worldBounds.extents();
            std::printf("    world box      (%.6g, %.6g, %.6g) to (%.6g, %.6g, %.6g), size %.6g x %.6g x %.6g\n",
                        lo.x(), lo.y(), lo.z(), hi.x(), hi.y(), hi.z(), size.x(), size.y(), size.z());
        }
        std::printf("    active voxels  %llu\n", static_cast<unsigned long long>(g.activeVoxels));
        if (g.hasRange) std::printf("    values         %.6g to %.6g\n", g.minValue, g.maxValue);
        if (g.memoryBytes) std::printf("    memory         %s\n", formatBytes(g.memoryBytes).c_str());
    }
}

} // namespace

int infoCommand(const std::vector<std::string>& files)
{
    int status = kExitOk;
    for (std::size_t i = 0; i < files.size(); ++i) {
        try {
            // The value range needs the voxels of the scalar grids; the rest
            // is the file's metadata.
            const std::vector<GridInfo> grids = inspectVdbFile(files[i], true);
            if (i) std::printf("\n");
            printFile(files[i], grids);
        } catch (const VdbFileError& e) {
            std::fflush(stdout);
            std::fprintf(stderr, "vdbshade info: %s\n", e.what());
            status = kExitUsage;
        }
    }
    if (std::fflush(stdout) != 0) {
        std::fprintf(stderr, "vdbshade info: cannot write the output\n");
        return kExitFailed;
    }
    return status;
}

int sceneCommand(const SceneArgs& args)
{
    RenderArgs quick;
    quick.resolution = args.resolution;
    quick.samples = args.samples;
    quick.up = args.up;
    if (const std::string bad = checkQuickLookArgs(quick); !bad.empty()) {
        std::fprintf(stderr, "vdbshade scene: %s\n", bad.c_str());
        return kExitUsage;
    }
    StarterSettings settings;
    parseUpAxis(args.up, settings.up);
    parseResolution(args.resolution, settings.width, settings.height);
    if (args.samples > 0) settings.samples = args.samples;
    const std::filesystem::path sceneDir =
        args.output.empty() ? std::filesystem::current_path() : std::filesystem::path(args.output).parent_path();
    const StarterScene scene = makeStarterScene(args.vdb, settings, sceneDir.empty() ? "." : sceneDir, true);
    if (args.output.empty()) {
        std::fputs(scene.json.c_str(), stdout);
        return std::fflush(stdout) == 0 ? kExitOk : kExitFailed;
    }
    std::error_code ec;
    if (std::filesystem::path(args.output).has_parent_path())
        std::filesystem::create_directories(std::filesystem::path(args.output).parent_path(), ec);
    std::ofstream out(args.output, std::ios::binary | std::ios::trunc);
    out << scene.json;
    out.close();
    if (!out) {
        std::fprintf(stderr, "vdbshade scene: cannot write %s\n", args.output.c_str());
        return kExitFailed;
    }
    return kExitOk;
}

} // namespace vdbshade::app
