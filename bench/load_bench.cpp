// Loading a grid: LoadGrid against OpenVDB's own read of the same grid
// (open without delayed loading, readGrid, close), and the memory each
// takes at its peak, in a fresh process per variant, against the grid's
// own count of its memory (memUsage).

#include "bench_report.h"
#include "bench_volume.h"
#include "grid_handle.h"

#include <openvdb/io/File.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>

namespace vdbshade::bench {
namespace {

struct GridKind
{
    const char* type;
    const char* grid;
};
const GridKind kKinds[] = {{"float", kDensityGrid}, {"vec3s", kVelocityGrid}, {"int32", kMaterialGrid}};

/// How the grid is read, as the child process is told.
const char* const kVariants[] = {"LoadGrid", "OpenVDB", "OpenVDB-delayed"};

struct PeakMemory
{
    double peakBytes = 0;     ///< VmHWM after the load less VmRSS before it
    double codeBytes = 0;     ///< of which file pages: library code run for the first time
    double memUsageBytes = 0; ///< the grid's memUsage()

    /// What the load itself allocated at its peak.
    double heapBytes() const { return peakBytes - codeBytes; }
};
std::map<std::pair<std::string, std::string>, PeakMemory> gPeaks; // by (type, variant)

/// A "VmRSS:"-like line of /proc/self/status, in bytes; 0 if absent.
double StatusBytes(const std::string& key)
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.compare(0, key.size() + 1, key + ":") == 0) {
            std::istringstream fields(line.substr(key.size() + 1));
            double kb = 0;
            fields >> kb;
            return kb * 1024.0;
        }
    }
    return 0;
}

template <typename GridT>
void TouchEveryVoxel(const openvdb::GridBase& grid)
{
    // Reading one voxel of a leaf brings in all of them.
    for (auto leaf = static_cast<const GridT&>(grid).constTree().cbeginLeaf(); leaf; ++leaf)
        benchmark::DoNotOptimize(leaf->getValue(0));
}

template <typename GridT>
void* LoadHandleOf(const std::string& path, const std::string& gridName, openvdb::GridBase::Ptr* grid)
{
    auto* handle = new GridHandle<GridT>;
    std::string error;
    LoadGrid(*handle, path, gridName, error);
    Require(handle->valid, "LoadGrid of " + gridName + ": " + error);
    if (grid) *grid = *handle->grid;
    return handle;
}

/// LoadGrid into a handle of the grid's own type, as its reader does; gives
/// the slot that holds it, and the grid if @a grid is not null.
void* LoadHandle(const std::string& type, const std::string& path, const std::string& gridName,
                 openvdb::GridBase::Ptr* grid = nullptr)
{
    if (type == "vec3s") return LoadHandleOf<openvdb::Vec3SGrid>(path, gridName, grid);
    if (type == "int32") return LoadHandleOf<openvdb::Int32Grid>(path, gridName, grid);
    return LoadHandleOf<openvdb::FloatGrid>(path, gridName, grid);
}

/// Reads @a gridName as @a variant says; returns the grid, kept alive until
/// the peak has been read.
openvdb::GridBase::Ptr ReadAs(const std::string& variant, const std::string& type, const std::string& path,
                              const std::string& gridName, void*& handleSlot)
{
    if (variant == "LoadGrid") {
        openvdb::GridBase::Ptr grid;
        handleSlot = LoadHandle(type, path, gridName, &grid);
        return grid;
    }
    openvdb::io::File file(path);
    file.open(/*delayLoad=*/variant == "OpenVDB-delayed");
    openvdb::GridBase::Ptr grid = file.readGrid(gridName);
    file.close();
    if (variant == "OpenVDB-delayed") {
        // Delayed voxels come in on first use: use them all.
        if (grid->isType<openvdb::FloatGrid>()) TouchEveryVoxel<openvdb::FloatGrid>(*grid);
        if (grid->isType<openvdb::Vec3SGrid>()) TouchEveryVoxel<openvdb::Vec3SGrid>(*grid);
        if (grid->isType<openvdb::Int32Grid>()) TouchEveryVoxel<openvdb::Int32Grid>(*grid);
    }
    return grid;
}

PeakMemory MeasureInChild(const BenchEnv& env, const std::string& variant, const GridKind& kind)
{
    const std::string command = "'" + env.selfPath + "' --peak-memory " + variant + " " + kind.type + " '" +
                                env.volumePath + "' " + kind.grid;
    FILE* pipe = ::popen(command.c_str(), "r");
    Require(pipe != nullptr, "could not run " + command);
    PeakMemory m;
    const int fields = std::fscanf(pipe, "%lf %lf %lf", &m.peakBytes, &m.codeBytes, &m.memUsageBytes);
    const int status = ::pclose(pipe);
    Require(fields == 3 && status == 0, "the memory measurement failed: " + command);
    return m;
}

} // namespace

int PeakMemoryChild(const std::string& variant, const std::string& type, const std::string& path,
                    const std::string& gridName)
{
    openvdb::initialize();
    const double before = StatusBytes("VmRSS");
    const double filesBefore = StatusBytes("RssFile");
    void* handleSlot = nullptr;
    const openvdb::GridBase::Ptr grid = ReadAs(variant, type, path, gridName, handleSlot);
    if (!grid) return 1;
    const double peak = StatusBytes("VmHWM");
    // Pages of the libraries' code that the load ran for the first time
    // (file-backed, shared, paid once per process) are not the grid's.
    const double files = StatusBytes("RssFile") - filesBefore;
    std::printf("%.0f %.0f %.0f\n", peak - before, files, double(grid->memUsage()));
    ReleaseGridHandle(&handleSlot);
    return 0;
}

void SetUpLoading(const BenchEnv& env)
{
    openvdb::initialize();
    for (const GridKind& kind : kKinds) {
        for (const char* variant : kVariants)
            gPeaks[{kind.type, variant}] = MeasureInChild(env, variant, kind);

        const std::string path = env.volumePath;
        const std::string type = kind.type;
        const std::string gridName = kind.grid;
        const std::string base = std::string("load/") + kind.type + "/";
        RegisterItems(base + "LoadGrid", 1, [path, type, gridName](benchmark::State& state) {
            for (auto _ : state) {
                void* slot = LoadHandle(type, path, gridName);
                ReleaseGridHandle(&slot);
            }
        });
        RegisterItems(base + "OpenVDB", 1, [path, gridName](benchmark::State& state) {
            for (auto _ : state) {
                openvdb::io::File file(path);
                file.open(false);
                openvdb::GridBase::Ptr grid = file.readGrid(gridName);
                file.close();
                benchmark::DoNotOptimize(grid.get());
            }
        });
    }
}

void ReportLoading(const Results& results, Report& report)
{
    report.section("loading, per load (ratio to OpenVDB's open(false) + readGrid + close); peak memory of the load in "
                   "a fresh process, heap and all (ratio to the grid's memUsage)",
                   {"LoadGrid", "OpenVDB read", "memUsage", "LoadGrid heap", "LoadGrid all", "OpenVDB heap",
                    "OpenVDB all", "delayed heap"});
    for (const GridKind& kind : kKinds) {
        const std::string base = std::string("load/") + kind.type + "/";
        const auto openvdb = results.ns(base + "OpenVDB");
        const double memUsage = gPeaks[{kind.type, "LoadGrid"}].memUsageBytes;
        const auto mb = [](double bytes, double reference) {
            char buf[64];
            std::snprintf(buf, sizeof buf, "%.1f MB (%.2fx)", bytes / 1e6, bytes / reference);
            return std::string(buf);
        };
        const PeakMemory& ours = gPeaks[{kind.type, "LoadGrid"}];
        const PeakMemory& theirs = gPeaks[{kind.type, "OpenVDB"}];
        const PeakMemory& delayed = gPeaks[{kind.type, "OpenVDB-delayed"}];
        char mem[32];
        std::snprintf(mem, sizeof mem, "%.1f MB", memUsage / 1e6);
        report.row(kind.type, {TimeAndRatio(results.ns(base + "LoadGrid"), openvdb), TimeAndRatio(openvdb, openvdb),
                               mem, mb(ours.heapBytes(), memUsage), mb(ours.peakBytes, memUsage),
                               mb(theirs.heapBytes(), memUsage), mb(theirs.peakBytes, memUsage),
                               mb(delayed.heapBytes(), memUsage)});
        report.target(std::string("LoadGrid / OpenVDB read, ") + kind.type,
                      Ratio(results.ns(base + "LoadGrid"), openvdb), 1.05);
        report.target(std::string("LoadGrid peak heap / memUsage, ") + kind.type, ours.heapBytes() / memUsage, 1.1);
    }
}

} // namespace vdbshade::bench
