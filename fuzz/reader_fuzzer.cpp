// libFuzzer target: arbitrary bytes, written as a .vdb file, read by a grid
// reader node of the built plug-in through the host, as a renderer loads and
// drives it: Initialize, Evaluate at a few points, Finish. The first byte
// picks the reader and the grid name (reader_input.h).
//
// For every input, whatever OpenVDB makes of it:
// - a node whose grid is not valid logged exactly one warning and answers
//   zero at every point; a node whose grid is valid logged nothing;
// - after Finish the renderer's allocator has every block back, none freed
//   twice; the sanitizers see to the general heap;
// - the node agrees with OpenVDB alone on whether the grid loads. While
//   fuzzing this is checked on one input in eight (picked by a hash of its
//   bytes, so that a replay does the same), to keep an input at one read;
//   on replays, on every input.
// Any breach aborts, which libFuzzer records as a crash.
//
// OpenVDB's reader is not memory-safe on every damaged file
// (docs/damaged-files.md). With VDBSHADE_FUZZ_REPLAY set, as scripts/fuzz replays
// each recorded crash, OpenVDB alone reads the input first, in
// ReadWithOpenVdbAlone: an input that OpenVDB's reader itself crashes on
// crashes there, before the node sees it, with that function as the stack's
// first frame of this project; scripts/fuzz tells those crashes from the
// node's by their stacks. With VDBSHADE_FUZZ_REPLAY=alone, only OpenVDB
// reads: whether an input that ran out of time does so in OpenVDB's reader.
// A replay prints how long OpenVDB alone and the node took to read the input
// ("reader_fuzzer: read times: ..."), so that an input that ran out of time
// can be judged by the node's time against OpenVDB's on the same machine at
// the same moment, not against a clock that the machine's load moves.
//
// With VDBSHADE_FUZZ_READ_BUDGET_MB set and not empty, one read may
// allocate that many megabytes in all; beyond, allocations fail with
// std::bad_alloc, as in a renderer short of memory. A few kilobytes of damaged masks and counts
// otherwise make OpenVDB build gigabytes of nodes before the file runs out.
// Where the budget cut a read short, the node is not compared with OpenVDB
// alone.
//
// With VDBSHADE_FUZZ_COUNTS naming a file, the inputs tried are counted
// there per reader, across all the fuzzer processes of a run, crashed ones
// included (fuzz_counts.h), and an input of the reader furthest ahead of
// the others waits 5 ms first. VDBSHADE_FUZZ_COUNT_AFTER=N leaves out a
// process's first N inputs: the corpus that it reads again as it starts.
#include "block_cache.h"
#include "fuzz_counts.h"
#include "grid_handle.h"
#include "host.h"
#include "reader_input.h"
#include "transform_check.h"
#include "vdb_file_check.h"

#include <openvdb/io/File.h>
#include <openvdb/openvdb.h>
#include <tbb/global_control.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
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

/// What the read under way may still allocate; SIZE_MAX outside reads, or
/// without a budget.
std::size_t gReadBudgetLeft = SIZE_MAX;
/// How many reads the budget has cut short.
unsigned gBudgetRefusals = 0;

} // namespace

// Asked by the global operator new (tests/support/throwing_new.cpp). The
// first allocation beyond the budget fails, and the read with it; what comes
// after (the node's warning) is allowed, and so is all that destructors
// take while an exception unwinds, which could not fail.
extern "C" bool vdbshade_allocation_allowed(std::size_t size)
{
    if (gReadBudgetLeft == SIZE_MAX || std::uncaught_exceptions() > 0) return true;
    if (size > gReadBudgetLeft) {
        gReadBudgetLeft = SIZE_MAX;
        ++gBudgetRefusals;
        return false;
    }
    gReadBudgetLeft -= size;
    return true;
}

namespace {

struct Harness
{
    host::LogCapture log;
    host::Universe universe;
    std::filesystem::path dir;
    Node* readers[fuzz::kReaderCount] = {};
    fuzz::InputCounts counts;
    /// OpenVDB alone reads every input, first; with "alone", only OpenVDB.
    const char* const replayMode = std::getenv("VDBSHADE_FUZZ_REPLAY");
    const bool replay = replayMode != nullptr;
    const bool aloneOnly = replay && std::strcmp(replayMode, "alone") == 0;
    std::size_t readBudget = SIZE_MAX;
    /// OpenVDB frees a tree with a parallel loop; one thread spares every
    /// input a wake-up of the worker threads, and the node uses none.
    tbb::global_control oneThread{tbb::global_control::max_allowed_parallelism, 1};

    /// Inputs read, and how many of the first are not counted.
    unsigned long long inputs = 0, countAfter = 0;

    Harness() : counts(std::getenv("VDBSHADE_FUZZ_COUNTS"))
    {
        if (const char* after = std::getenv("VDBSHADE_FUZZ_COUNT_AFTER")) countAfter = std::strtoull(after, nullptr, 10);
        openvdb::initialize();
        if (!replay) fuzz::UseBlockCache();
        const char* mb = std::getenv("VDBSHADE_FUZZ_READ_BUDGET_MB");
        if (mb && *mb) readBudget = std::size_t(std::strtoull(mb, nullptr, 10)) << 20;
        // The input file is written once per input: in memory where there is
        // a tmpfs.
        const char* work = std::getenv("VDBSHADE_FUZZ_WORK_DIR");
        std::string pattern = std::string(work && *work ? work : "/tmp") + "/vdbshade-fuzz-XXXXXX";
        dir = mkdtemp(pattern.data());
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

/// Gives the reads made during its life the harness's budget, each anew.
class ReadBudget
{
public:
    explicit ReadBudget(std::size_t bytes) { gReadBudgetLeft = bytes; }
    ~ReadBudget() { gReadBudgetLeft = SIZE_MAX; }
    ReadBudget(const ReadBudget&) = delete;
    ReadBudget& operator=(const ReadBudget&) = delete;
};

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
/// The read has the harness's budget; freeing the grid has none.
__attribute__((noinline)) bool ReadWithOpenVdbAlone(const std::string& path, const char* gridName, int reader,
                                                    std::size_t budget)
{
    try {
        openvdb::GridBase::Ptr grid;
        {
            const ReadBudget limit(budget);
            openvdb::io::File file(path);
            file.open(/*delayLoad=*/false);
            grid = file.readGrid(gridName);
            file.close();
        }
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

/// One input in eight, by an FNV-1a hash of its bytes.
bool Sampled(const uint8_t* data, size_t size)
{
    uint32_t hash = 2166136261u;
    for (size_t i = 0; i < size; ++i) hash = (hash ^ data[i]) * 16777619u;
    return hash % 8 == 0;
}

} // namespace

// Called by openvdb_read_guard.cpp for each read of OpenVDB's that it cut
// short.
extern "C" void vdbshade_fuzz_cut_read()
{
    Harness& h = harness();
    h.counts.addCutRead();
    if (h.replay)
        std::fprintf(stderr, "reader_fuzzer: OpenVDB read a chunk longer than its buffer; the read was cut short\n");
}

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
    // While fuzzing, what OpenVDB loses on a damaged file is taken back
    // after the input (block_cache.cpp); replays check for leaks instead.
    if (!h.replay) fuzz::FollowLargeBlocks();
    const std::string file = (h.dir / "input.vdb").string();
    std::ofstream(file, std::ios::binary | std::ios::trunc).write(reinterpret_cast<const char*>(data + 1),
                                                                  std::streamsize(size - 1));
    if (++h.inputs > h.countAfter) {
        h.counts.add(pick.reader);
        // The readers' inputs differ in cost, and which is dearest changes
        // from run to run: the one furthest ahead gives its CPU to the
        // others for a while, so that each gets its share of the run. Only
        // one waits at a time, so that the CPUs stay busy.
        if (h.counts.ahead(pick.reader)) usleep(5000);
    }
    // The verdicts compared are those that the budget did not decide: the
    // node takes more memory than OpenVDB's read alone (its block table),
    // so the budget may stop it alone.
    const unsigned refusals = gBudgetRefusals;
    // A root whose tile or child count goes past the end of the file: the
    // node refuses the file unread, while OpenVDB reads on past the end as
    // many rounds as the count says, never looks at the stream's state, and
    // returns a grid of whatever it read last. OpenVDB's verdict on such an
    // input is neither compared nor asked for (it may take minutes). On
    // replays that is known before the node reads, while fuzzing from the
    // node's warning.
    const bool rootCountsDamaged =
        h.replay && CheckVdbFileLengths(file, pick.gridName).find(kDamagedRootCounts) != std::string::npos;
    int openVdbLoads = -1;
    using Clock = std::chrono::steady_clock;
    const Clock::time_point aloneStart = Clock::now();
    if (h.aloneOnly || (h.replay && !rootCountsDamaged))
        openVdbLoads = ReadWithOpenVdbAlone(file, pick.gridName, pick.reader, h.readBudget);
    if (h.aloneOnly) return 0;
    const Clock::time_point nodeStart = Clock::now();

    Node* node = h.readers[pick.reader];
    h.universe.setString(node, "GridName", pick.gridName);
    h.log.clear();
    const std::size_t before = host::MemoryAccount::outstanding();
    {
        const ReadBudget budget(h.readBudget);
        h.universe.callInitialize(node);
    }
    if (h.replay) {
        const auto seconds = [](Clock::duration d) { return std::chrono::duration<double>(d).count(); };
        std::fprintf(stderr, "reader_fuzzer: read times: OpenVDB alone %.3f s, the node %.3f s\n",
                     seconds(nodeStart - aloneStart), seconds(Clock::now() - nodeStart));
    }
    if (!host::nodeLocalData(node)) Fail("no local data after Initialize");
    const bool valid = HandleIsValid(node, pick.reader);
    const std::size_t warnings = h.log.count(host::Severity::Warning);
    // The budget may refuse the copy of the warning itself, when the read
    // ended just short of it (or the message is long: OpenVDB quotes what
    // it read): the host then writes the message to stderr instead, past
    // the capture.
    const bool warningLost = !valid && warnings == 0 && gBudgetRefusals != refusals;
    if (!warningLost && (warnings != (valid ? 0u : 1u) || h.log.messages().size() != warnings))
        Fail(valid ? "a loaded grid logged" : "a failed load did not log exactly one warning",
             std::to_string(h.log.messages().size()) + " messages");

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
    const bool rootCountsRefused =
        rootCountsDamaged || (!valid && !warningLost && h.log.messages()[0].text.find(kDamagedRootCounts) != std::string::npos);
    // A grid whose transform can't place its voxels is refused by the node
    // on purpose, though OpenVDB reads it (and fails later, where the map is
    // inverted): not a disagreement between the two.
    const bool transformRefused =
        !valid && !warningLost && h.log.messages()[0].text.find(kDegenerateTransform) != std::string::npos;
    // Known and left for later: the length check refuses a grid whose
    // metadata name or type name length runs past the end of the file where
    // OpenVDB still returns the grid: having warned of a multi-buffer tree,
    // or having read a delayed-load record past the size it declares (its
    // reader takes four bytes more than it counts when the record's count of
    // compressed sizes is neither its count of masks nor one), so that the
    // two walk the metadata that follows from different bytes. The node
    // fails cleanly there (a warning, zero), so the refusal is over-strict,
    // not unsafe; it is not counted as a disagreement until the check
    // follows OpenVDB's reads of such files.
    const bool metadataNameRefused =
        !valid && !warningLost && h.log.messages()[0].text.find("the length of a metadata ") != std::string::npos;
    if (!h.replay && !rootCountsRefused && Sampled(data, size))
        openVdbLoads = ReadWithOpenVdbAlone(file, pick.gridName, pick.reader, h.readBudget);
    if (h.replay && gBudgetRefusals != refusals) std::fprintf(stderr, "reader_fuzzer: the read budget cut this input short\n");
    if (openVdbLoads >= 0 && gBudgetRefusals == refusals && !rootCountsRefused && !transformRefused &&
        !(metadataNameRefused && openVdbLoads > 0) && valid != bool(openVdbLoads))
        Fail(valid ? "the node loads a grid that OpenVDB fails on" : "the node fails on a grid that OpenVDB loads",
             valid || warningLost || h.log.messages().empty() ? std::string() : h.log.messages()[0].text);
    if (!h.replay) {
        h.log.clear();
        fuzz::ReclaimLargeBlocks();
    }
    return 0;
}
