// Large blocks kept for the next input. Every input builds a tree whose
// upper internal nodes take 256 KB and more each (32768 tiles of the top
// level); the sanitizer's allocator maps each such block afresh and unmaps
// it when freed, so that every input paid for page faults on memory that the
// node's constructor then clears: half the fuzzer's time. A freed block of
// at least kSmallest bytes is kept here instead, poisoned, and handed out
// again for a request of at least half its size; only the bytes requested
// are unpoisoned, so that a read past them, or a use after free, still
// stops at the poison (reported as a use after poison). The sizes asked
// for vary with the damage (OpenVDB's temporary value and half-float
// buffers hold as many values as the masks say), and with reuse for exact
// sizes only most of them were mapped afresh.
//
// OpenVDB loses a top internal node (270 KB for a float tree) and all below
// it whenever a damaged file makes its reader throw in the node's topology
// (scripts/sanitizers/lsan.supp). Left alone, every such input took fresh
// pages, the process grew by about 0.4 MB an input, and page faults were
// half of its time. While fuzzing, the harness therefore follows the blocks
// of at least kFollowed bytes that an input allocates, and when the input is
// done, with its grids and nodes freed, takes back those still allocated:
// large ones into the cache, the others freed. The replays, which check
// leaks, follow nothing.
//
// The hooks are called by the operators new and delete of
// tests/support/throwing_new.cpp.
#include "block_cache.h"

#include <sanitizer/allocator_interface.h>
#include <sanitizer/asan_interface.h>

#include <cstdio>
#include <atomic>
#include <cstdlib>
#include <mutex>

namespace {

constexpr std::size_t kSmallest = std::size_t(64) << 10;
constexpr int kKept = 32;
constexpr std::size_t kFollowed = std::size_t(16) << 10;
constexpr int kMostFollowed = 1024;

struct Kept
{
    void* block;
    std::size_t size;
};

std::mutex gMutex;
// Read before the lock, on every allocation and free.
std::atomic<bool> gInUse{false};
Kept gKept[kKept];
int gCount = 0;

std::atomic<bool> gFollowing{false};
void* gFollowed[kMostFollowed];
int gFollowedCount = 0;

void Follow(void* block, std::size_t size)
{
    if (gFollowing && size >= kFollowed && gFollowedCount < kMostFollowed) gFollowed[gFollowedCount++] = block;
}

void Unfollow(void* block)
{
    for (int i = 0; i < gFollowedCount; ++i) {
        if (gFollowed[i] == block) {
            gFollowed[i] = gFollowed[--gFollowedCount];
            return;
        }
    }
}

/// Keeps @a block of @a size bytes if it is large and there is room.
/// Called with gMutex held.
bool Keep(void* block, std::size_t size)
{
    if (size < kSmallest) return false;
    for (int i = 0; i < gCount; ++i) {
        if (gKept[i].block == block) {
            // Freed again while kept: the sanitizer would have called it a
            // double free.
            std::fprintf(stderr, "ERROR: block_cache: a block of %zu bytes freed twice\n", size);
            std::abort();
        }
    }
    if (gCount == kKept) return false;
    ASAN_POISON_MEMORY_REGION(block, size);
    gKept[gCount++] = {block, size};
    return true;
}

} // namespace

void vdbshade::fuzz::UseBlockCache()
{
    const std::lock_guard<std::mutex> lock(gMutex);
    gInUse = true;
}

void vdbshade::fuzz::FollowLargeBlocks()
{
    const std::lock_guard<std::mutex> lock(gMutex);
    gFollowing = gInUse.load();
    gFollowedCount = 0;
}

void vdbshade::fuzz::ReclaimLargeBlocks()
{
    const std::lock_guard<std::mutex> lock(gMutex);
    for (int i = 0; i < gFollowedCount; ++i) {
        void* block = gFollowed[i];
        if (!Keep(block, __sanitizer_get_allocated_size(block))) std::free(block);
    }
    gFollowedCount = 0;
    gFollowing = false;
}

extern "C" void vdbshade_block_allocated(void* block, std::size_t size)
{
    if (!gFollowing || size < kFollowed) return;
    const std::lock_guard<std::mutex> lock(gMutex);
    Follow(block, size);
}

extern "C" bool vdbshade_keep_block(void* block)
{
    if (!gInUse || !__sanitizer_get_ownership(block)) return false;
    const std::size_t size = __sanitizer_get_allocated_size(block);
    if (size < kFollowed) return false;
    const std::lock_guard<std::mutex> lock(gMutex);
    Unfollow(block);
    return Keep(block, size);
}

extern "C" void* vdbshade_reuse_block(std::size_t size)
{
    if (!gInUse || size < kSmallest) return nullptr;
    const std::lock_guard<std::mutex> lock(gMutex);
    // The smallest kept block that holds the request and is at most twice
    // its size.
    int best = -1;
    for (int i = 0; i < gCount; ++i)
        if (gKept[i].size >= size && gKept[i].size <= 2 * size && (best < 0 || gKept[i].size < gKept[best].size))
            best = i;
    if (best < 0) return nullptr;
    void* block = gKept[best].block;
    gKept[best] = gKept[--gCount];
    ASAN_UNPOISON_MEMORY_REGION(block, size);
    Follow(block, size);
    return block;
}
