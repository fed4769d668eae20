#include "atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstring>
#include <string>
#include <system_error>
#include <vector>

namespace vdbshade::app {

namespace {

/// What a temporary file's name adds to the final name, beside a leading dot.
constexpr char kTemporarySuffix[] = ".tmp-XXXXXX";

namespace fs = std::filesystem;

// The temporary file being written, for the signal handler to remove. One
// file at a time: images are written by one thread, one after another.
char gTempPath[PATH_MAX];
volatile std::sig_atomic_t gTempActive = 0;

extern "C" void removeTempAndDie(int signal)
{
    if (gTempActive) ::unlink(gTempPath);
    std::signal(signal, SIG_DFL);
    std::raise(signal);
}

/// Installs removeTempAndDie for the signals that end a task (a scheduler's
/// cancel, Ctrl-C, a closed terminal), unless they are ignored.
void installCleanupHandlers()
{
    static bool installed = false;
    if (installed) return;
    installed = true;
    for (int signal : {SIGTERM, SIGINT, SIGHUP}) {
        struct sigaction previous = {};
        if (::sigaction(signal, nullptr, &previous) != 0 || previous.sa_handler == SIG_IGN) continue;
        struct sigaction action = {};
        action.sa_handler = removeTempAndDie;
        sigemptyset(&action.sa_mask);
        ::sigaction(signal, &action, nullptr);
    }
}

std::string reason(int error)
{
    return std::generic_category().message(error);
}

fs::path folderOf(const fs::path& path)
{
    return path.has_parent_path() ? path.parent_path() : fs::path(".");
}

/// Creates a temporary file in @a folder named after @a name; answers its
/// descriptor, or -1 with errno set.
int createTemp(const fs::path& folder, const std::string& name, std::string& tempPath)
{
    // A hidden name, so that it is never taken for an image.
    tempPath = (folder / ("." + name + kTemporarySuffix)).string();
    if (tempPath.size() >= PATH_MAX) {
        errno = ENAMETOOLONG;
        return -1;
    }
    std::vector<char> buffer(tempPath.begin(), tempPath.end());
    buffer.push_back('\0');
    const int fd = ::mkstemp(buffer.data());
    tempPath = buffer.data();
    return fd;
}

bool writeAll(int fd, const char* data, std::size_t size)
{
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data += n;
        size -= std::size_t(n);
    }
    return true;
}

mode_t creationMode()
{
    const mode_t mask = ::umask(0);
    ::umask(mask);
    return 0666 & ~mask;
}

} // namespace

void writeFileAtomically(const fs::path& path, const void* data, std::size_t size)
{
    const fs::path folder = folderOf(path);
    auto fail = [&path](const std::string& what, int error) {
        throw FileWriteError(path.string() + ": cannot write the file: " + what + ": " + reason(error) +
                             " (an earlier file of that name is left as it was)");
    };
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) fail("cannot create the folder " + folder.string(), ec.value());

    installCleanupHandlers();
    std::string temp;
    // Blocks the cleanup signals while the handler's record of the temporary
    // file is set up, so that it never sees a half-copied name.
    sigset_t signals, previous;
    sigemptyset(&signals);
    for (int s : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&signals, s);
    ::pthread_sigmask(SIG_BLOCK, &signals, &previous);
    const int fd = createTemp(folder, path.filename().string(), temp);
    const int createError = errno;
    if (fd >= 0) {
        std::memcpy(gTempPath, temp.c_str(), temp.size() + 1);
        gTempActive = 1;
    }
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    if (fd < 0) fail("cannot create a temporary file in " + folder.string(), createError);

    auto abandon = [&](const std::string& what) {
        const int error = errno;
        ::close(fd);
        ::unlink(temp.c_str());
        gTempActive = 0;
        fail(what, error);
    };
    if (::fchmod(fd, creationMode()) != 0) abandon("cannot set the permissions of " + temp);
    if (!writeAll(fd, static_cast<const char*>(data), size)) abandon("writing " + temp);
    if (::fsync(fd) != 0) abandon("flushing " + temp);
    if (::close(fd) != 0) {
        const int error = errno;
        ::unlink(temp.c_str());
        gTempActive = 0;
        fail("closing " + temp, error);
    }
    if (::rename(temp.c_str(), path.c_str()) != 0) {
        const int error = errno;
        ::unlink(temp.c_str());
        gTempActive = 0;
        fail("renaming " + temp, error);
    }
    gTempActive = 0;
    // The rename itself is made durable with the folder; some file systems
    // cannot flush a folder, and the file is complete either way.
    const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
}

std::string claimUniqueName(const fs::path& folder, const std::string& stem, const std::vector<std::string>& suffixes)
{
    // Far beyond any number of jobs queued in one second.
    constexpr int kTries = 10000;
    for (int n = 1; n <= kTries; ++n) {
        const std::string name = n == 1 ? stem : stem + "-" + std::to_string(n);
        std::vector<fs::path> claimed;
        for (const std::string& suffix : suffixes) {
            const fs::path file = folder / (name + suffix);
            const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, creationMode());
            if (fd < 0) {
                const int error = errno;
                for (const fs::path& c : claimed) ::unlink(c.c_str());
                if (error != EEXIST)
                    throw FileWriteError(file.string() + ": cannot create the file: " + reason(error));
                break;
            }
            ::close(fd);
            claimed.push_back(file);
        }
        if (claimed.size() == suffixes.size()) return name;
    }
    throw FileWriteError((folder / stem).string() + ": cannot create the file: " + std::to_string(kTries) +
                         " files of that name are there already");
}

std::string atomicNameProblem(const std::filesystem::path& path)
{
    // The temporary file's name is the longest: a dot, the name, the suffix.
    const std::size_t name = path.filename().string().size();
    const std::size_t longest = 1 + name + std::strlen(kTemporarySuffix);
    if (longest <= NAME_MAX) return {};
    return "the file name has " + std::to_string(name) + " bytes; at most " +
           std::to_string(NAME_MAX - 1 - std::strlen(kTemporarySuffix)) +
           " fit, with the temporary name it is written under first";
}

std::string prepareFolderForWriting(const fs::path& folder)
{
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) return "cannot create the folder " + folder.string() + ": " + reason(ec.value());
    std::string probe;
    const int fd = createTemp(folder, "vdbshade-write-check", probe);
    if (fd < 0) return "cannot create a file in " + folder.string() + ": " + reason(errno);
    ::close(fd);
    ::unlink(probe.c_str());
    return {};
}

std::string folderWritingProblem(const fs::path& folder)
{
    fs::path existing = fs::absolute(folder).lexically_normal();
    std::error_code ec;
    while (!fs::exists(fs::symlink_status(existing, ec)) && existing.has_relative_path())
        existing = existing.parent_path();
    if (!fs::is_directory(existing, ec))
        return "cannot create the folder " + folder.string() + ": " + existing.string() + " is not a folder";
    if (::access(existing.c_str(), W_OK | X_OK) != 0)
        return "cannot create a file in " + folder.string() + ": " + reason(errno);
    return {};
}

} // namespace vdbshade::app
