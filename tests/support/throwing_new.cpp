// The global operator new and delete on malloc and free, with the standard's
// failure: std::bad_alloc.
//
// AddressSanitizer's own operator new ends the program when an allocation
// fails. A renderer short of memory gets std::bad_alloc instead, which a
// reader node must take as a failed load, so the programs that feed damaged
// files to the nodes under AddressSanitizer link this unit: with
// allocator_may_return_null and max_allocation_size_mb (see
// scripts/sanitizer-options), a length field blown up by the damage then
// ends in std::bad_alloc, as it would in production. ASan still checks every
// block through malloc and free; it no longer tells new from malloc.
//
// A program that defines vdbshade_allocation_allowed (the fuzzer, to bound
// the memory one input may take) is asked before each allocation; a refusal
// is a failed allocation. One that defines vdbshade_keep_block and
// vdbshade_reuse_block (the fuzzer again) is offered every block freed, and
// asked for one before malloc is; vdbshade_block_allocated is told of every
// block that malloc gave.
#include <cstdlib>
#include <new>

extern "C" __attribute__((weak)) bool vdbshade_allocation_allowed(std::size_t size);
extern "C" __attribute__((weak)) bool vdbshade_keep_block(void* block);
extern "C" __attribute__((weak)) void* vdbshade_reuse_block(std::size_t size);
extern "C" __attribute__((weak)) void vdbshade_block_allocated(void* block, std::size_t size);

namespace {

void* TryAllocate(std::size_t size) noexcept
{
    if (vdbshade_allocation_allowed && !vdbshade_allocation_allowed(size)) return nullptr;
    if (vdbshade_reuse_block)
        if (void* block = vdbshade_reuse_block(size)) return block;
    void* block = std::malloc(size ? size : 1);
    if (block && vdbshade_block_allocated) vdbshade_block_allocated(block, size);
    return block;
}

void Release(void* block) noexcept
{
    if (vdbshade_keep_block && block && vdbshade_keep_block(block)) return;
    std::free(block);
}

void* Allocate(std::size_t size)
{
    if (void* block = TryAllocate(size)) return block;
    throw std::bad_alloc();
}

void* AllocateAligned(std::size_t size, std::align_val_t align)
{
    const std::size_t a = static_cast<std::size_t>(align);
    const std::size_t rounded = size == 0 ? a : (size + a - 1) / a * a;
    if (vdbshade_allocation_allowed && !vdbshade_allocation_allowed(rounded)) throw std::bad_alloc();
    if (void* block = std::aligned_alloc(a, rounded)) return block;
    throw std::bad_alloc();
}

} // namespace

void* operator new(std::size_t size) { return Allocate(size); }
void* operator new[](std::size_t size) { return Allocate(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return TryAllocate(size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return TryAllocate(size); }
void* operator new(std::size_t size, std::align_val_t align) { return AllocateAligned(size, align); }
void* operator new[](std::size_t size, std::align_val_t align) { return AllocateAligned(size, align); }
void* operator new(std::size_t size, std::align_val_t align, const std::nothrow_t&) noexcept
{
    try {
        return AllocateAligned(size, align);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}
void* operator new[](std::size_t size, std::align_val_t align, const std::nothrow_t& tag) noexcept
{
    return operator new(size, align, tag);
}

void operator delete(void* block) noexcept { Release(block); }
void operator delete[](void* block) noexcept { Release(block); }
void operator delete(void* block, std::size_t) noexcept { Release(block); }
void operator delete[](void* block, std::size_t) noexcept { Release(block); }
void operator delete(void* block, const std::nothrow_t&) noexcept { Release(block); }
void operator delete[](void* block, const std::nothrow_t&) noexcept { Release(block); }
void operator delete(void* block, std::align_val_t) noexcept { Release(block); }
void operator delete[](void* block, std::align_val_t) noexcept { Release(block); }
void operator delete(void* block, std::size_t, std::align_val_t) noexcept { Release(block); }
void operator delete[](void* block, std::size_t, std::align_val_t) noexcept { Release(block); }
void operator delete(void* block, std::align_val_t, const std::nothrow_t&) noexcept { Release(block); }
void operator delete[](void* block, std::align_val_t, const std::nothrow_t&) noexcept { Release(block); }
