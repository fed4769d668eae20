/*
 * Runs the built command through the shell and gathers its exit state and output files into one
 * Outcome; PNG files are decoded through libpng's simplified API.
 */
#include "command_runner.h"

#include <png.h>
#include <sys/wait.h>

#include <cstdlib>
#include <cstring>

namespace vdbshade::test {

Outcome vdbshade(const std::filesystem::path& dir, const std::string& args, const std::string& stdoutFile)
{
    // The redirections belong to the second command, so relative names resolve after the cd,
    // inside the folder.
    const std::string command = "cd '" + dir.string() + "' && '" VDBSHADE_EXE "' " + args + " >'" + stdoutFile +
                                "' 2>stderr.txt";
    const int raw = std::system(command.c_str());
    Outcome run;
    run.exited = WIFEXITED(raw);
    run.status = run.exited ? WEXITSTATUS(raw) : -1;
    run.signal = WIFSIGNALED(raw) ? WTERMSIG(raw) : 0;
    // Output sent to a device (/dev/full, say) is not read back.
    if (std::filesystem::is_regular_file(dir / stdoutFile)) run.out = readFile(dir / stdoutFile);
    run.err = readFile(dir / "stderr.txt");
    return run;
}

std::vector<unsigned char> readPng(const std::filesystem::path& file, int& width, int& height)
{
    png_image png;
    std::memset(&png, 0, sizeof png);
    png.version = PNG_IMAGE_VERSION;
    std::vector<unsigned char> pixels;
    if (!png_image_begin_read_from_file(&png, file.string().c_str())) return pixels;
    // Set after the header is read, this makes libpng convert any file to four bytes per pixel;
    // PNG_IMAGE_SIZE depends on it, so a 3 by 2 image needs 24 bytes.
    png.format = PNG_FORMAT_RGBA;
    pixels.resize(PNG_IMAGE_SIZE(png));
    png_image_finish_read(&png, nullptr, pixels.data(), 0, nullptr);
    width = int(png.width);
    height = int(png.height);
    return pixels;
}

} // namespace vdbshade::test
