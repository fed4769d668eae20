/*
 * Runs the command through the shell in a given folder and reads its stderr back from a file left
 * there.
 */
#include "command_run.h"

#include <sys/wait.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace vdbshade::test {

std::string ReadText(const std::filesystem::path& file)
{
    std::ifstream in(file, std::ios::binary);
    std::ostringstream text;
    // A file that cannot be opened gives an empty string.
    text << in.rdbuf();
    return text.str();
}

void WriteText(const std::filesystem::path& file, const std::string& text)
{
    // The temporary stream closes with this statement, so a command started next sees the whole
    // text.
    std::ofstream(file, std::ios::binary) << text;
}

CommandOutcome RunVdbshade(const std::filesystem::path& dir, const std::string& args, const std::string& stdoutFile)
{
    // The shell splits args into words, so quoting inside it works; cd comes first, so relative
    // output paths land in dir.
    const std::string command = "cd '" + dir.string() + "' && '" VDBSHADE_EXE "' " + args + " >'" + stdoutFile +
                                "' 2>stderr.txt";
    const int raw = std::system(command.c_str());
    CommandOutcome out;
    out.exited = WIFEXITED(raw);
    out.status = out.exited ? WEXITSTATUS(raw) : WTERMSIG(raw);
    out.err = ReadText(dir / "stderr.txt");
    return out;
}

} // namespace vdbshade::test
