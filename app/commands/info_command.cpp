// vdbshade info: what .vdb files hold and where it lies in the world; and
// vdbshade scene: the starter scene of a .vdb file, written out to edit.
#include "atomic_file.h"
#include "commands.h"
#include "file_info.h"
#include "cache_roles.h"
#include "frames.h"
#include "grid_file.h"
#include "memory_estimate.h"
#include "render_setup.h"
#include "starter_scene.h"
#include "terminal_text.h"
#include "vdb_inspect.h"

#include <cmath>
#include <cstdio>

namespace vdbshade::app {

namespace {

/// What the starter scene of @a file would take: its up axis and grids.
void printStarter(const std::string& file, const std::vector<GridInfo>& grids, const FileOrigin& origin)
{
    try {
        const GridRoles roles = chooseGridRoles(file, grids, {}, {});
        const BBox* box = roles.density->empty ? nullptr : &roles.density->worldBounds;
        std::printf("  %s\n", escapeControls(describeUp(chooseUpAxis(origin, box))).c_str());
        std::printf("  starter scene  %s\n", escapeControls(describeRoles(roles)).c_str());
    } catch (const SceneError& e) {
        std::printf("  %s\n", escapeControls(describeUp(chooseUpAxis(origin, nullptr))).c_str());
        std::printf("  starter scene  none: %s\n", escapeControls(e.what()).c_str());
    }
}

void printFile(const VdbFileInfo& info)
{
    const FileOrigin& origin = info.origin;
    std::printf("%s\n", escapeControls(info.file).c_str());
    if (info.sequence.isSequence()) {
        const std::vector<int>& onDisk = info.framesOnDisk;
        const FileSequence& seq = info.sequence;
        std::printf("  sequence     %s.vdb, frame%s %s on disk (%zu file%s)\n", escapeControls(seq.fileName).c_str(),
                    onDisk.size() == 1 ? "" : "s", frameListText(onDisk, kRunsShown).c_str(), onDisk.size(),
                    onDisk.size() == 1 ? "" : "s");
        if (!seq.namedApart.empty()) {
            std::vector<int> apart;
            for (const auto& named : seq.namedApart) apart.push_back(named.first);
            std::printf("  named apart  frame%s %s, numbered otherwise (%s.vdb%s)\n", apart.size() == 1 ? "" : "s",
                        frameListText(apart, kRunsShown).c_str(),
                        escapeControls(seq.namedApart.begin()->second).c_str(), apart.size() == 1 ? "" : ", ...");
        }
        if (!seq.framesApart.empty())
            std::printf("  apart        frame%s %s of the same name, beyond a gap: render one of them for its own\n",
                        seq.framesApart.size() == 1 ? "" : "s", frameListText(seq.framesApart, kRunsShown).c_str());
    }
    if (!origin.creator.empty()) std::printf("  creator      %s\n", escapeControls(origin.creator).c_str());
    printStarter(info.file, info.grids, origin);
    if (info.grids.empty()) std::printf("  no grids\n");
    for (const GridInfo& g : info.grids) {
        // Names and types come from the file: a name may hold a newline or an
        // escape sequence.
        std::printf("  grid '%s'  %s, %s\n", escapeControls(g.name).c_str(), escapeControls(g.valueType).c_str(),
                    g.gridClass.c_str());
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
        if (g.values.known) std::printf("    values         %.6g to %.6g\n", g.values.min, g.values.max);
        if (g.values.nonFinite)
            std::printf("    non-finite     %llu voxel%s (infinity or NaN), left out of the values\n",
                        static_cast<unsigned long long>(g.values.nonFinite), g.values.nonFinite == 1 ? "" : "s");
        // Said when it is not the usual zero: a background that is not a
        // number is read wherever a ray leaves the active voxels.
        if (g.values.background && *g.values.background != 0.0)
            std::printf("    background     %.6g%s\n", *g.values.background,
                        std::isfinite(*g.values.background) ? "" : " (not finite: read outside the active voxels)");
        if (g.memoryBytes) std::printf("    memory         %s\n", formatBytes(g.memoryBytes).c_str());
    }
}

} // namespace

namespace {

/// The files that info describes for @a inputs: a folder's sequences, each
/// by its first file; a pattern by the first file it names. @a status
/// becomes kExitUsage when an input names none.
std::vector<std::string> infoFiles(const std::vector<std::string>& inputs, int& status)
{
    std::vector<std::string> files;
    for (const std::string& input : inputs) {
        std::error_code ec;
        if (std::filesystem::is_directory(input, ec)) {
            const std::vector<FolderSequence> found = sequencesIn(input);
            for (const FolderSequence& s : found) files.push_back(s.first.string());
            if (!found.empty()) continue;
        }
        std::string file;
        if (const std::string bad = sequenceInput(input, file); !bad.empty()) {
            std::fprintf(stderr, "vdbshade info: %s\n", escapeControls(bad).c_str());
            status = kExitUsage;
            continue;
        }
        files.push_back(file);
    }
    return files;
}

} // namespace

VdbFileInfo vdbFileInfo(const std::string& file)
{
    VdbFileInfo info;
    info.file = file;
    // The value range needs the voxels of the scalar grids; the rest is the
    // file's metadata.
    info.grids = inspectVdbFile(file, true, &info.origin);
    info.sequence = findSequence(file);
    // The frames that a render of the file takes, as render plans them.
    if (info.sequence.isSequence())
        info.framesOnDisk = planFrames(info.sequence.frames.front(), info.sequence.frames.back(), std::nullopt,
                                       info.sequence.frames)
                                .frames;
    return info;
}

int infoCommand(const std::vector<std::string>& inputs)
{
    int status = kExitOk;
    const std::vector<std::string> files = infoFiles(inputs, status);
    for (std::size_t i = 0; i < files.size(); ++i) {
        try {
            const VdbFileInfo info = vdbFileInfo(files[i]);
            if (i) std::printf("\n");
            printFile(info);
        } catch (const VdbFileError& e) {
            std::fflush(stdout);
            std::fprintf(stderr, "vdbshade info: %s\n", escapeControls(e.what()).c_str());
            status = kExitUsage;
        }
    }
    if (std::fflush(stdout) != 0) {
        std::fprintf(stderr, "vdbshade info: cannot write the output\n");
        return kExitFailed;
    }
    return status;
}

std::string sceneTargetProblem(const std::filesystem::path& output, const std::filesystem::path& vdb,
                               const std::string& option)
{
    const std::string name = option + " " + output.string();
    if (isVdbFile(output.string())) return name + ": a .vdb name, but a scene file is JSON; name it .json";
    std::error_code ec;
    if (std::filesystem::equivalent(output, vdb, ec)) return name + ": that is the input file";
    if (startsAsVdbFile(output)) return name + ": a .vdb file is there; a scene is never written over a grid file";
    return {};
}

int sceneCommand(const SceneRequest& args)
{
    const std::filesystem::path sceneDir =
        args.output.empty() ? std::filesystem::current_path() : std::filesystem::path(args.output).parent_path();
    const std::string text =
        sceneFileText(starterScene(args.vdb, args.starter, sceneDir.empty() ? "." : sceneDir, true));
    if (args.output.empty()) {
        std::fputs(text.c_str(), stdout);
        return std::fflush(stdout) == 0 ? kExitOk : kExitFailed;
    }
    // Written whole or not at all, and never over a grid file: a scene
    // given the cache's own name would otherwise replace the cache.
    if (const std::string bad = sceneTargetProblem(args.output, args.vdb); !bad.empty()) {
        std::fprintf(stderr, "vdbshade scene: %s\n", escapeControls(bad).c_str());
        return kExitUsage;
    }
    writeFileAtomically(args.output, text.data(), text.size());
    return kExitOk;
}

} // namespace vdbshade::app
