// OpenVDB's own verdict on a possibly damaged file, reached in a child
// process.
//
// OpenVDB 10.0's reader is not memory-safe on every damaged file: an
// uncompressed Blosc chunk whose stored length exceeds its buffer is read
// before the length is checked (a heap overflow), and a damaged leaf origin
// can reach an assertion in DelayedLoadMetadata::getMask. No reader node can
// survive those inside the renderer's process, so the damaged-file test and
// the fuzzer first let OpenVDB alone read each input in a child process, and
// hand the node only the inputs that OpenVDB survives.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

namespace vdbshade::test {

enum class OpenVdbVerdict {
    Loads,    ///< the grid reads, and has the reader's value type
    Fails,    ///< OpenVDB throws, or the grid has another value type
    Defect,   ///< OpenVDB crashed, aborted or tripped a sanitizer
};

/// Reads the grid @a gridName of @a path as a reader node of type
/// @a nodeType does (open without delayed loading, readGrid, close, the type
/// test), in a forked child process whose output goes nowhere. For a
/// Defect, @a how (if given) says how the child ended.
OpenVdbVerdict ReadInChildProcess(const std::string& path, const std::string& gridName,
                                  const std::string& nodeType, std::string* how = nullptr);

/// OpenVDB's verdicts on @a count inputs, as ReadInChildProcess gives them,
/// from few child processes: one child reads the inputs in turn, calling
/// @a prepare(i) to write input i and get its path, and the next child
/// starts after the input a child ended on. A child reads at most
/// @a perChild inputs, so that what one read leaves behind reaches few
/// others. For each Defect, @a how (if given) says how the child ended.
std::vector<OpenVdbVerdict> ReadEachInChildProcesses(std::size_t count,
                                                     const std::function<std::string(std::size_t)>& prepare,
                                                     const std::string& gridName, const std::string& nodeType,
                                                     std::vector<std::string>* how = nullptr,
                                                     std::size_t perChild = 32);

/// Leaves this process (and the children it forks) @a megabytes of writable
/// memory beyond what it uses now, as a renderer short of memory would be: a
/// damaged length field then makes OpenVDB fail at once with std::bad_alloc
/// instead of filling gigabytes first. Does nothing in a sanitizer build,
/// whose shadow memory rules out such a limit; there the program's
/// sanitizer options cap each allocation instead (max_allocation_size_mb,
/// allocator_may_return_null).
void LimitMemory(std::size_t megabytes);

} // namespace vdbshade::test
