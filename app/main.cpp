// vdbshade: loads the node plug-in the way a renderer does and renders
// OpenVDB volumes through its nodes.
#include "commands.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>

namespace {

/// Standard input, output and error that a caller closed (`>&-`) are opened
/// on /dev/null, as if they had been sent there. Left closed, the first file
/// the command opens (an image, a scene) would take descriptor 1 and the
/// progress lines would be written into it.
void openClosedStandardStreams()
{
    for (int fd = 0; fd <= 2; ++fd) {
        if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        const int null = ::open("/dev/null", O_RDWR);
        if (null >= 0 && null != fd) { // only when a lower one could not be had
            ::dup2(null, fd);
            ::close(null);
        }
    }
}

} // namespace

int main(int argc, char** argv)
{
    openClosedStandardStreams();
    // Beyond a file size limit (ulimit -f), a write fails with EFBIG and the
    // command says so, instead of being killed with a temporary file left.
    std::signal(SIGXFSZ, SIG_IGN);

    int status = vdbshade::app::run(argc, argv);
    // The last of the output reaches the file only when it is closed (on
    // some file systems, a full disk shows only here).
    if (std::fclose(stdout) != 0 && status == vdbshade::app::kExitOk) {
        std::fprintf(stderr, "vdbshade: cannot write the output: %s\n", std::strerror(errno));
        status = vdbshade::app::kExitFailed;
    }
    return status;
}
