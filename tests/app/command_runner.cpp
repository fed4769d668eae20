/*
 * Runs the built command through the shell in a test's folder, then reads back its exit status,
 * its redirected output and the images it left.
 */
#include "command_runner.h"

#include <png.h>
#include <sys/wait.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

namespace vdbshade::test {

std::string readFile(const std::filesystem::path& file)
{
    std::ifstream in(file, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

Outcome vdbshade(const TempDir& dir, const std::string& args)
{
    // The folder and the executable are quoted here but args is not, so the shell splits it into
    // words and expands any unquoted $.
    const std::string command = std::string("cd '") + dir.path().string() + "' && '" VDBSHADE_EXE "' " + args +
                                " >stdout.txt 2>stderr.txt";
    const int raw = std::system(command.c_str());
    Outcome run;
    // A run ended by a signal has no exit status and becomes -1.
    run.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    run.out = readFile(dir / "stdout.txt");
    run.err = readFile(dir / "stderr.txt");
    return run;
}

std::vector<unsigned char> readPng(const std::filesystem::path& file, int& width, int& height)
{
    png_image png;
    std::memset(&png, 0, sizeof png);
    png.version = PNG_IMAGE_VERSION;
    std::vector<unsigned char> pixels;
    // On this path width and height keep the caller's values.
    if (!png_image_begin_read_from_file(&png, file.string().c_str())) return pixels;
    png.format = PNG_FORMAT_RGBA;
    pixels.resize(PNG_IMAGE_SIZE(png));
    png_image_finish_read(&png, nullptr, pixels.data(), 0, nullptr);
    width = int(png.width);
    height = int(png.height);
    return pixels;
}

} // namespace vdbshade::test
