// vdbshade_bench: times grid sampling, grid loading and the blackbody fill
// side by side in one run, after checking that every variant timed gives
// the same values as the reference it is compared with, and prints one table
// of ratios.
//
//   vdbshade_bench [--volume=FILE] [--smoke] [Google Benchmark flags...]
//
// --volume  the generated benchmark volume; written there first if missing
//           (default: bench_volume.vdb in the current directory)
// --smoke   a tiny volume in a temporary folder and 0.01 s per benchmark: a
//           few seconds, for the test suite; its times mean nothing
// --table-only  print the checks and the final table, not every run
//
// The program also runs itself, once per loading variant, with
// --peak-memory VARIANT TYPE FILE GRID, to measure memory in a fresh process.

#include "bench_report.h"
#include "bench_volume.h"

#include <openvdb/openvdb.h>

#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using namespace vdbshade::bench;

namespace {

constexpr double kVolumeRadiusVoxels = 96.0; // about 3.7 million active voxels
constexpr double kSmokeRadiusVoxels = 12.0;

std::string SelfPath()
{
    std::error_code ec;
    const fs::path self = fs::read_symlink("/proc/self/exe", ec);
    return ec ? std::string() : self.string();
}

std::string Heading()
{
    char when[64];
    const std::time_t now = std::time(nullptr);
    std::strftime(when, sizeof when, "%Y-%m-%d %H:%M UTC", std::gmtime(&now));
    std::string load;
    std::getline(std::ifstream("/proc/loadavg"), load);
    return std::string("vdbshade benchmarks, ") + when + ", " + std::to_string(sysconf(_SC_NPROCESSORS_ONLN)) +
           " CPUs, load average " + load.substr(0, load.find(' ', load.find(' ', load.find(' ') + 1) + 1));
}

} // namespace

int main(int argc, char** argv)
{
    if (argc == 6 && std::string(argv[1]) == "--peak-memory")
        return PeakMemoryChild(argv[2], argv[3], argv[4], argv[5]);

    BenchEnv env;
    env.selfPath = SelfPath();
    std::vector<char*> args{argv[0]};
    bool minTimeGiven = false;
    bool tableOnly = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--smoke")
            env.smoke = true;
        else if (arg == "--table-only")
            tableOnly = true;
        else if (arg.rfind("--volume=", 0) == 0)
            env.volumePath = arg.substr(9);
        else {
            minTimeGiven = minTimeGiven || arg.rfind("--benchmark_min_time", 0) == 0;
            args.push_back(argv[i]);
        }
    }
    std::string smokeMinTime = "--benchmark_min_time=0.01";
    if (env.smoke && !minTimeGiven) args.push_back(smokeMinTime.data());

    openvdb::initialize();
    fs::path smokeDir;
    if (env.smoke) {
        smokeDir = fs::temp_directory_path() / ("vdbshade-bench-smoke-" + std::to_string(::getpid()));
        fs::create_directories(smokeDir);
        env.volumePath = (smokeDir / "bench_volume.vdb").string();
        WriteBenchVolume(env.volumePath, kSmokeRadiusVoxels);
    } else {
        if (env.volumePath.empty()) env.volumePath = "bench_volume.vdb";
        if (!fs::exists(env.volumePath)) {
            std::cout << "writing the benchmark volume to " << env.volumePath << std::endl;
            WriteBenchVolume(env.volumePath, kVolumeRadiusVoxels);
        }
    }
    env.volumePath = fs::absolute(env.volumePath).string();

    SetUpSampling(env);
    SetUpLoading(env);
    SetUpBlackbody(env);

    int benchArgc = int(args.size());
    benchmark::Initialize(&benchArgc, args.data());
    if (benchmark::ReportUnrecognizedArguments(benchArgc, args.data())) return 1;
    Results results;
    CollectingReporter reporter(results, !tableOnly);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();

    Report report;
    ReportSampling(results, report);
    ReportLoading(results, report);
    ReportBlackbody(results, report);
    std::cout << "\n" << Heading() << (env.smoke ? " (smoke run: the times mean nothing)" : "") << "\n";
    report.print(std::cout);

    TearDownBlackbody();
    TearDownSampling();
    if (!smokeDir.empty()) fs::remove_all(smokeDir);
    return 0;
}
