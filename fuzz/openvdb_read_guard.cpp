// OpenVDB 10.0's bloscFromStream and unzipFromStream read a chunk stored
// uncompressed at the length that the file gives, and compare that length
// with the one they expect only afterwards: a damaged length overflows
// their buffer (docs/damaged-files.md). That known defect was behind
// nearly every crash of a fuzzing run (35 of 35 heap overflows in one
// run), and each crash cost a process start and a reading of its corpus.
//
// In the fuzzer, std::istream::read is therefore interposed: a read that
// one of those two functions makes into a buffer too small for it reads
// nothing and fails, as a reader that checked the length first would; the
// function then throws its "expected to decompress" error and the load
// fails like on any damaged file. Every other read, and theirs into a
// buffer large enough, goes to libstdc++ unchanged. The cut reads are
// counted (vdbshade_fuzz_cut_read, reader_fuzzer.cpp).
#include <sanitizer/asan_interface.h>

#include <dlfcn.h>

#include <istream>

extern "C" __attribute__((weak)) void vdbshade_fuzz_cut_read();

namespace {

using ReadFunction = std::istream& (*)(std::istream*, char*, std::streamsize);

/// True when @a caller is inside one of OpenVDB's two readers of chunks.
bool InChunkReader(void* caller)
{
    static void* const blosc = dlsym(RTLD_DEFAULT, "_ZN7openvdb5v10_02io15bloscFromStreamERSiPcm");
    static void* const unzip = dlsym(RTLD_DEFAULT, "_ZN7openvdb5v10_02io15unzipFromStreamERSiPcm");
    Dl_info info;
    return dladdr(caller, &info) != 0 && info.dli_saddr && (info.dli_saddr == blosc || info.dli_saddr == unzip);
}

} // namespace

// std::istream::read(char*, std::streamsize), under libstdc++'s name for it,
// so that it comes first for the plug-in and OpenVDB as for the fuzzer.
std::istream& GuardedRead(std::istream* stream, char* buffer, std::streamsize count) __asm__("_ZNSi4readEPcl");

std::istream& GuardedRead(std::istream* stream, char* buffer, std::streamsize count)
{
    static const auto real = reinterpret_cast<ReadFunction>(dlsym(RTLD_NEXT, "_ZNSi4readEPcl"));
    if (count > 0 && __asan_region_is_poisoned(buffer, std::size_t(count)) &&
        InChunkReader(__builtin_return_address(0))) {
        if (vdbshade_fuzz_cut_read) vdbshade_fuzz_cut_read();
        stream->setstate(std::ios::failbit);
        return *stream;
    }
    return real(stream, buffer, count);
}
