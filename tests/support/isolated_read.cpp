#include "isolated_read.h"

#include <openvdb/io/File.h>
#include <openvdb/openvdb.h>

#include <algorithm>
#include <cerrno>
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

constexpr char kLoads = 'L';
constexpr char kFails = 'F';
/// A child's exit status when it could not write an input or its verdict.
constexpr int kNotPrepared = 10;
/// A child still reading one input after this long is taken for a hang.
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

/// Reads inputs @a first to @a end in this forked child, writing one verdict
/// byte per input to @a out, and leaves.
[[noreturn]] void ReadInThisChild(int out, std::size_t first, std::size_t end,
                                  const std::function<std::string(std::size_t)>& prepare,
                                  const std::string& gridName, const std::string& nodeType)
{
    // The parent's crash handlers (gtest's, libFuzzer's) stay out of it.
    for (int sig : {SIGSEGV, SIGBUS, SIGABRT, SIGFPE, SIGILL, SIGALRM}) std::signal(sig, SIG_DFL);
    if (__sanitizer_set_death_callback) __sanitizer_set_death_callback(nullptr);
    const int null = open("/dev/null", O_WRONLY);
    dup2(null, STDOUT_FILENO);
    dup2(null, STDERR_FILENO);
    for (std::size_t i = first; i < end; ++i) {
        std::string path;
        try {
            path = prepare(i);
        } catch (...) {
            _exit(kNotPrepared);
        }
        alarm(kChildSeconds);
        char verdict = kFails;
        try {
            verdict = ReadsAsNodeType(path, gridName, nodeType) ? kLoads : kFails;
        } catch (...) {
        }
        alarm(0);
        if (write(out, &verdict, 1) != 1) _exit(kNotPrepared);
    }
    _exit(0);
}

bool ReadByte(int fd, char* byte)
{
    for (;;) {
        const ssize_t n = read(fd, byte, 1);
        if (n == 1) return true;
        if (n < 0 && errno == EINTR) continue;
        return false;
    }
}

} // namespace

OpenVdbVerdict ReadInChildProcess(const std::string& path, const std::string& gridName,
                                  const std::string& nodeType, std::string* how)
{
    std::vector<std::string> hows;
    const OpenVdbVerdict verdict =
        ReadEachInChildProcesses(1, [&](std::size_t) { return path; }, gridName, nodeType, &hows).front();
    if (how && verdict == OpenVdbVerdict::Defect) *how = hows.front();
    return verdict;
}

std::vector<OpenVdbVerdict> ReadEachInChildProcesses(std::size_t count,
                                                     const std::function<std::string(std::size_t)>& prepare,
                                                     const std::string& gridName, const std::string& nodeType,
                                                     std::vector<std::string>* how, std::size_t perChild)
{
    openvdb::initialize();
    std::vector<OpenVdbVerdict> verdicts;
    verdicts.reserve(count);
    if (how) how->assign(count, std::string());
    perChild = std::max<std::size_t>(perChild, 1);
    while (verdicts.size() < count) {
        const std::size_t first = verdicts.size(), end = std::min(count, first + perChild);
        int channel[2] = {-1, -1};
        pid_t child = -1;
        std::fflush(nullptr);
        if (pipe(channel) == 0) child = fork();
        if (child == 0) {
            close(channel[0]);
            ReadInThisChild(channel[1], first, end, prepare, gridName, nodeType);
        }
        if (channel[1] >= 0) close(channel[1]);
        // One byte per input read, in order; the stream ends early where the
        // child ended on an input.
        char verdict = 0;
        while (verdicts.size() < end && channel[0] >= 0 && ReadByte(channel[0], &verdict))
            verdicts.push_back(verdict == kLoads ? OpenVdbVerdict::Loads : OpenVdbVerdict::Fails);
        if (channel[0] >= 0) close(channel[0]);
        int status = 0;
        const bool waited = child > 0 && waitpid(child, &status, 0) == child;
        if (verdicts.size() == end) continue;
        if (how)
            (*how)[verdicts.size()] = !waited ? "could not run a child process"
                                      : WIFSIGNALED(status) ? "killed by signal " + std::to_string(WTERMSIG(status))
                                                            : "exit status " + std::to_string(WEXITSTATUS(status));
        verdicts.push_back(OpenVdbVerdict::Defect);
    }
    return verdicts;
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
