#include "isolated_read.h"

#include <openvdb/io/File.h>
#include <openvdb/openvdb.h>

#include <algorithm>
#include <sys/resource.h>
#include <sys/wait.h>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define VDBSHADE_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define VDBSHADE_SANITIZED 1
#endif
#endif

// Set by a sanitizer runtime, and by libFuzzer to write its crash file; a
// child must not run it.
extern "C" void __sanitizer_set_death_callback(void (*callback)(void)) __attribute__((weak));

namespace vdbshade::test {

namespace {

constexpr int kLoads = 0;
constexpr int kFails = 10;
/// A child still reading after this long is taken for a hang.
constexpr unsigned kChildSeconds = 10;

bool ReadsAsNodeType(const std::string& path, const std::string& gridName, const std::string& nodeType)
{
    openvdb::io::File file(path);
    file.open(/*delayLoad=*/false);
    const openvdb::GridBase::Ptr grid = file.readGrid(gridName);
    file.close();
    if (nodeType == "VDBGridReaderScalar_ai") return grid->isType<openvdb::FloatGrid>();
    if (nodeType == "VDBGridReaderVec3_ai") return grid->isType<openvdb::Vec3SGrid>();
    return grid->isType<openvdb::Int32Grid>();
}

} // namespace

OpenVdbVerdict ReadInChildProcess(const std::string& path, const std::string& gridName,
                                  const std::string& nodeType, std::string* how)
{
    openvdb::initialize();
    std::fflush(nullptr);
    const pid_t child = fork();
    if (child == 0) {
        // The parent's crash handlers (gtest's, libFuzzer's) stay out of it.
        for (int sig : {SIGSEGV, SIGBUS, SIGABRT, SIGFPE, SIGILL, SIGALRM}) std::signal(sig, SIG_DFL);
        if (__sanitizer_set_death_callback) __sanitizer_set_death_callback(nullptr);
        const int null = open("/dev/null", O_WRONLY);
        dup2(null, STDOUT_FILENO);
        dup2(null, STDERR_FILENO);
        alarm(kChildSeconds);
        int status = kFails;
        try {
            status = ReadsAsNodeType(path, gridName, nodeType) ? kLoads : kFails;
        } catch (...) {
        }
        _exit(status);
    }
    int status = 0;
    if (child < 0 || waitpid(child, &status, 0) != child) {
        if (how) *how = "could not run a child process";
        return OpenVdbVerdict::Defect;
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) == kLoads) return OpenVdbVerdict::Loads;
    if (WIFEXITED(status) && WEXITSTATUS(status) == kFails) return OpenVdbVerdict::Fails;
    if (how)
        *how = WIFSIGNALED(status) ? "killed by signal " + std::to_string(WTERMSIG(status))
                                   : "exit status " + std::to_string(WEXITSTATUS(status));
    return OpenVdbVerdict::Defect;
}

void LimitMemory(std::size_t megabytes)
{
#ifndef VDBSHADE_SANITIZED
    // Writable private memory (heap, anonymous maps, stacks): unlike the
    // whole address space, it leaves out what malloc and threads only reserve.
    long dataKb = 0;
    if (FILE* status = std::fopen("/proc/self/status", "r")) {
        char line[256];
        while (std::fgets(line, sizeof line, status))
            if (std::sscanf(line, "VmData: %ld kB", &dataKb) == 1) break;
        std::fclose(status);
    }
    rlimit limit{};
    getrlimit(RLIMIT_DATA, &limit);
    limit.rlim_cur = std::min(limit.rlim_max, (rlim_t(dataKb) + rlim_t(megabytes) * 1024) * 1024);
    setrlimit(RLIMIT_DATA, &limit);
#else
    (void)megabytes;
#endif
}

} // namespace vdbshade::test
