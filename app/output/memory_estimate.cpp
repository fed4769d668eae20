/*
 * Works out a frame's pixel-buffer size by arithmetic, and finds the memory left from Linux's
 * /proc, the cgroup files and getrlimit. The three probes share one convention: bytes left, or a
 * largest-integer marker when a source gives no figure. availableMemory can therefore take a plain
 * minimum, and a probe without an answer drops out of it. Results aren't cached, so a figure
 * describes only the moment of the call.
 */
#include "memory_estimate.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <limits>
#include <sstream>

namespace vdbshade::app {

namespace {

constexpr uint64_t kUnknown = std::numeric_limits<uint64_t>::max();

/// "MemAvailable:  123456 kB" of /proc/meminfo, in bytes.
uint64_t systemAvailable()
{
    std::ifstream in("/proc/meminfo");
    std::string key;
    uint64_t kib = 0;
    std::string unit;
    // Relies on each line before the wanted one holding a name, a number and a unit. The first
    // line of another shape fails the read and ends the loop.
    while (in >> key >> kib >> unit)
        if (key == "MemAvailable:") return kib * 1024;
    return kUnknown;
}

uint64_t readNumber(const std::string& file)
{
    std::ifstream in(file);
    std::string text;
    // cgroup v2 writes the word "max" for no limit, which is treated like a file that can't be
    // opened.
    if (!(in >> text) || text == "max") return kUnknown;
    try {
        return std::stoull(text);
    } catch (const std::exception&) {
        return kUnknown;
    }
}

/// What the control group's memory limit leaves (cgroup v2, then v1).
uint64_t cgroupAvailable()
{
    std::ifstream in("/proc/self/cgroup");
    std::string line;
    while (std::getline(in, line)) {
        const std::size_t colon = line.find(':');
        const std::size_t second = line.find(':', colon + 1);
        if (colon == std::string::npos || second == std::string::npos) continue;
        const std::string controllers = line.substr(colon + 1, second - colon - 1);
        const std::string group = line.substr(second + 1);
        uint64_t limit = kUnknown, used = 0;
        // A v2 line such as "0::/app" has nothing between its colons, giving group "/app"; a v1
        // line such as "5:memory:/app" names its controllers there.
        if (controllers.empty()) { // v2
            limit = readNumber("/sys/fs/cgroup" + group + "/memory.max");
            used = readNumber("/sys/fs/cgroup" + group + "/memory.current");
        } else if (controllers.find("memory") != std::string::npos) {
            limit = readNumber("/sys/fs/cgroup/memory" + group + "/memory.limit_in_bytes");
            used = readNumber("/sys/fs/cgroup/memory" + group + "/memory.usage_in_bytes");
        }
        // Usage can exceed a limit lowered later, and the unsigned subtraction would then wrap to
        // a huge value.
        if (limit != kUnknown && used != kUnknown) return limit > used ? limit - used : 0;
    }
    return kUnknown;
}

/// What RLIMIT_AS and RLIMIT_DATA leave of the address space.
uint64_t rlimitAvailable()
{
    uint64_t pages = 0, resident = 0;
    std::ifstream("/proc/self/statm") >> pages >> resident;
    // The first number in statm is the total mapped size in pages, not bytes.
    const uint64_t mapped = pages * uint64_t(sysconf(_SC_PAGESIZE));
    uint64_t left = kUnknown;
    for (int resource : {RLIMIT_AS, RLIMIT_DATA}) {
        rlimit limit{};
        if (getrlimit(resource, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) continue;
        const uint64_t cap = uint64_t(limit.rlim_cur);
        left = std::min(left, cap > mapped ? cap - mapped : 0);
    }
    return left;
}

} // namespace

uint64_t imageBufferBytes(int width, int height, ImageFormat format, bool floatExr, std::size_t passes)
{
    // Widened before multiplying, so large sides don't overflow int; a negative side counts as 0.
    const uint64_t pixels = uint64_t(std::max(width, 0)) * uint64_t(std::max(height, 0));
    uint64_t perPixel = 4 * sizeof(float);              // the rendered image
    if (format == ImageFormat::Png) return pixels * (perPixel + 4); // and 8-bit RGBA
    // With one pass there are 7 channels: 28 bytes a pixel as floats, 42 with the half copy.
    const uint64_t channels = 4 + 3 * uint64_t(passes);
    perPixel = channels * sizeof(float);                // the image with its passes
    if (!floatExr) perPixel += channels * 2;            // their half copy
    return pixels * perPixel;
}

uint64_t availableMemory()
{
    const uint64_t least = std::min({systemAvailable(), cgroupAvailable(), rlimitAvailable()});
    return least == kUnknown ? 0 : least;
}

std::string formatBytes(uint64_t bytes)
{
    const char* const units[] = {"bytes", "KiB", "MiB", "GiB", "TiB"};
    double value = double(bytes);
    int unit = 0;
    // 1536 is divided once and prints as "1.5 KiB". Stopping at unit 4 keeps the index inside the
    // table, so larger sizes stay in TiB.
    while (value >= 1024.0 && unit < 4) {
        value /= 1024.0;
        ++unit;
    }
    char text[32];
    std::snprintf(text, sizeof text, unit == 0 ? "%.0f %s" : "%.1f %s", value, units[unit]);
    return text;
}

} // namespace vdbshade::app
