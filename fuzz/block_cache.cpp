// Large blocks kept for the next input. Every input builds a tree whose
// upper internal nodes take 256 KB and more each (32768 tiles of the top
// level); the sanitizer's allocator maps each such block afresh and unmaps
// it when freed, so that every input paid for page faults on memory that the
// node's constructor then clears: half the fuzzer's time. A freed block of
// at least kSmallest bytes is kept here instead, poisoned, and handed out
// again for a request of exactly its size, so that its redzones still fit
// and a use after free still stops at the poison.
//
// The hooks are called by the operators new and delete of
// tests/support/throwing_new.cpp.
#include <sanitizer/allocator_interface.h>
#include <sanitizer/asan_interface.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace {

constexpr std::size_t kSmallest = std::size_t(64) << 10;
constexpr int kKept = 16;

struct Kept
{
    void* block;
    std::size_t size;
};

std::mutex gMutex;
Kept gKept[kKept];
int gCount = 0;

} // namespace

extern "C" bool vdbshade_keep_block(void* block)
{
    if (!__sanitizer_get_ownership(block)) return false;
    const std::size_t size = __sanitizer_get_allocated_size(block);
    if (size < kSmallest) return false;
    const std::lock_guard<std::mutex> lock(gMutex);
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

extern "C" void* vdbshade_reuse_block(std::size_t size)
{
    if (size < kSmallest) return nullptr;
    const std::lock_guard<std::mutex> lock(gMutex);
    for (int i = 0; i < gCount; ++i) {
        if (gKept[i].size == size) {
            void* block = gKept[i].block;
            gKept[i] = gKept[--gCount];
            ASAN_UNPOISON_MEMORY_REGION(block, size);
            return block;
        }
    }
    return nullptr;
}
