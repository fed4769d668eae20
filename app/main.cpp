// vdbshade: loads the node plug-in the way a renderer does and renders
// OpenVDB volumes through its nodes.
#include "commands.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

int main(int argc, char** argv)
{
    int status = vdbshade::app::run(argc, argv);
    // The last of the output reaches the file only when it is closed (on
    // some file systems, a full disk shows only here).
    if (std::fclose(stdout) != 0 && status == vdbshade::app::kExitOk) {
        std::fprintf(stderr, "vdbshade: cannot write the output: %s\n", std::strerror(errno));
        status = vdbshade::app::kExitFailed;
    }
    return status;
}
