// The account of the blocks that nodes take from the renderer's allocator
// (AiMalloc_func / AiFree_func): who took what, what is still out.
#pragma once

#include "host_api.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace vdbshade::host {

struct Allocation
{
    const void* block;
    std::size_t size;
    std::string file;
    int line;
    std::string method;
    std::string node; ///< node whose method allocated it, empty if none
    uint64_t universe = 0; ///< Universe::serial() of that node's universe; 0 if none
};

/// The blocks that nodes hold from the renderer's allocator.
class VDBSHADE_HOST_API MemoryAccount
{
public:
    /// Blocks given out and not yet given back.
    static std::size_t outstanding();
    static std::size_t outstandingBytes();
    static std::vector<Allocation> blocks();
    /// Blocks given back that were never given out, or given back twice.
    static std::size_t badFrees();
    /// Total blocks given out since the process started.
    static std::size_t totalAllocations();
    /// Makes the next n allocations fail (answer null), as a renderer out of
    /// memory would.
    static void failNextAllocations(int n);
    /// Logs every outstanding block as an error; returns how many there are.
    static std::size_t reportLeaks();
};

} // namespace vdbshade::host
