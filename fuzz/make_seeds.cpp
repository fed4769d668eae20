// Writes the reader fuzzer's seed corpus: the small grid files of the
// reliability tests and the small real files, each behind the selector byte
// of its grid (see reader_input.h).
//
//   vdbshade_fuzz_seeds OUTPUT_DIR [REAL_DATA_DIR]
#include "reader_input.h"
#include "small_grids.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s OUTPUT_DIR [REAL_DATA_DIR]\n", argv[0]);
        return 2;
    }
    const std::filesystem::path out = argv[1];
    const std::filesystem::path written = out / "grids";
    std::filesystem::create_directories(written);
    std::vector<vdbshade::test::SmallGridFile> files = vdbshade::test::WriteSmallGridFiles(written);
    if (argc > 2 && std::filesystem::is_directory(argv[2])) {
        for (const auto& f : vdbshade::test::SmallRealFiles(argv[2], 400 * 1024)) files.push_back(f);
    }
    int seeds = 0;
    for (const auto& f : files) {
        const int selector = vdbshade::fuzz::Encode(f.nodeType, f.gridName);
        if (selector < 0) continue;
        std::ifstream in(f.path, std::ios::binary);
        std::ostringstream bytes;
        bytes << char(selector) << in.rdbuf();
        std::ofstream(out / (f.path.stem().string() + ".seed"), std::ios::binary) << bytes.str();
        ++seeds;
    }
    std::filesystem::remove_all(written);
    std::printf("%d seeds in %s\n", seeds, out.c_str());
    return 0;
}
