// libFuzzer target: arbitrary bytes, written as a .vdb file, read by a grid
// reader node of the built plug-in through the host, as a renderer loads and
// drives it: Initialize, Evaluate at a few points, Finish. The first byte
// picks the reader and the grid name (reader_input.h).
//
// For every input, whatever OpenVDB makes of it:
// - a node whose grid is not valid logged exactly one warning and answers
//   zero at every point; a node whose grid is valid logged nothing;
// - the node agrees with OpenVDB alone on whether the grid loads;
// - after Finish the renderer's allocator has every block back, none freed
//   twice; the sanitizers see to the general heap.
// Any breach aborts, which libFuzzer records as a crash.
//
// OpenVDB alone reads each input first, in this process, in
// ReadWithOpenVdbAlone. OpenVDB's reader is not memory-safe on every damaged
// file (README, "Damaged files"); such an input crashes there, before the
// node sees it, with that function as the stack's first frame of this
// project. scripts/fuzz runs libFuzzer's fork mode, which records each crash
// and goes on, and then tells those crashes from the node's by their stacks.
//
// With VDBSHADE_FUZZ_COUNTS naming a file, the inputs tried are counted
// there per reader, across all the processes of a fork-mode run, crashed ones
// included (fuzz_counts.h).
#include "fuzz_counts.h"
#include "grid_handle.h"
#include "host.h"
#include "reader_input.h"

#include <openvdb/io/File.h>
#include <openvdb/openvdb.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <unistd.h>

using namespace vdbshade;

// A renderer short of memory: a damaged length field makes an allocation
// fail with std::bad_alloc, which the node must take as a failed load,
// rather than take gigabytes.
extern "C" const char* __asan_default_options()
{
    return "allocator_may_return_null=1:max_allocation_size_mb=512";
}

namespace {

struct Harness
{
    host::LogCapture log;
    host::Universe universe;
    std::filesystem::path dir;
    Node* readers[fuzz::kReaderCount] = {};
    fuzz::InputCounts counts;

    Harness() : counts(std::getenv("VDBSHADE_FUZZ_COUNTS"))
    {
        openvdb::initialize();
        char pattern[] = "/tmp/vdbshade-fuzz-XXXXXX";
        dir = mkdtemp(pattern);
        universe.loadPlugin(VDBSHADE_PLUGIN_PATH);
        for (int r = 0; r < fuzz::kReaderCount; ++r) {
            readers[r] = universe.createNode(fuzz::kReaderTypes[r], fuzz::kReaderTypes[r]);
            universe.setString(readers[r], "FilePath", dir.string());
            universe.setString(readers[r], "FileName", "input");
        }
    }
};

Harness& harness()
{
    // Never destroyed: libFuzzer may exit from anywhere.
    static Harness* h = new Harness;
    return *h;
}

[[noreturn]] void Fail(const char* what, const std::string& detail = {})
{
    std::fprintf(stderr, "reader_fuzzer: %s%s%s\n", what, detail.empty() ? "" : ": ", detail.c_str());
    std::abort();
}

bool HandleIsValid(const Node* node, int reader)
{
    const void* handle = *static_cast<void* const*>(host::nodeLocalData(node));
    switch (reader) {
    case 0: return static_cast<const FloatGridHandle*>(handle)->valid;
    case 1: return static_cast<const Vec3SGridHandle*>(handle)->valid;
    default: return static_cast<const Int32GridHandle*>(handle)->valid;
    }
}

/// OpenVDB's verdict on the input, reached as a reader node reads: open
/// without delayed loading, readGrid, close, the type test. Not inlined:
/// scripts/fuzz recognises a crash of OpenVDB's own reader by this frame.
__attribute__((noinline)) bool ReadWithOpenVdbAlone(const std::string& path, const char* gridName, int reader)
{
    try {
        openvdb::io::File file(path);
        file.open(/*delayLoad=*/false);
        const openvdb::GridBase::Ptr grid = file.readGrid(gridName);
        file.close();
        switch (reader) {
        case 0: return grid->isType<openvdb::FloatGrid>();
        case 1: return grid->isType<openvdb::Vec3SGrid>();
        default: return grid->isType<openvdb::Int32Grid>();
        }
    } catch (...) {
        // Whatever it throws, bad_alloc included, is a failed load, as the
        // node must take it.
        return false;
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    harness();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1) return 0;
    Harness& h = harness();
    const fuzz::Selection pick = fuzz::Decode(data[0]);
    const std::string file = (h.dir / "input.vdb").string();
    std::ofstream(file, std::ios::binary | std::ios::trunc).write(reinterpret_cast<const char*>(data + 1),
                                                                  std::streamsize(size - 1));
    h.counts.add(pick.reader);
    const bool openVdbLoads = ReadWithOpenVdbAlone(file, pick.gridName, pick.reader);

    Node* node = h.readers[pick.reader];
    h.universe.setString(node, "GridName", pick.gridName);
    h.log.clear();
    const std::size_t before = host::MemoryAccount::outstanding();
    h.universe.callInitialize(node);
    if (!host::nodeLocalData(node)) Fail("no local data after Initialize");
    const bool valid = HandleIsValid(node, pick.reader);
    const std::size_t warnings = h.log.count(host::Severity::Warning);
    if (warnings != (valid ? 0u : 1u) || h.log.messages().size() != warnings)
        Fail(valid ? "a loaded grid logged" : "a failed load did not log exactly one warning",
             std::to_string(h.log.messages().size()) + " messages");
    if (valid != openVdbLoads)
        Fail(valid ? "the node loads a grid that OpenVDB fails on" : "the node fails on a grid that OpenVDB loads");

    const Vector points[] = {{0, 0, 0}, {0.3f, -0.7f, 1.1f}, {-1.9f, 2.2f, 0.45f}, {2.5f, 1.0f, -0.5f}, {1e6f, 0, 0}};
    for (const Vector& p : points) {
        ShaderGlobals sg = host::makeShaderGlobals(p);
        std::memset(&sg.result, 0x7f, sizeof sg.result);
        h.universe.callEvaluate(node, sg);
        const ShaderResult zero{};
        const std::size_t bytes = pick.reader == 1 ? sizeof(Vector) : sizeof(float);
        if (!valid && std::memcmp(&sg.result, &zero, bytes) != 0) Fail("a failed node answered non-zero");
    }
    h.universe.callFinish(node);
    if (host::MemoryAccount::outstanding() != before) Fail("blocks of the renderer's allocator kept after Finish");
    if (host::MemoryAccount::badFrees() != 0) Fail("a block freed twice or never allocated");
    return 0;
}
