// The memory account: every block that AiMalloc_func gives out, until
// AiFree_func takes it back.

#include "internal.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <unordered_map>

namespace vdbshade::host {

namespace {

// One mutex guards all the fields. A block is in the map from its allocation until its first valid
// free, so the map's size is the number outstanding, while total only grows.
struct Account
{
    std::mutex mutex;
    std::unordered_map<const void*, Allocation> blocks;
    std::size_t badFrees = 0;
    std::size_t total = 0;
    int failNext = 0;
};

Account& account()
{
    // Never destroyed: plug-ins may give blocks back from static destructors.
    static Account* a = new Account;
    return *a;
}

} // namespace

// For example, 64 bytes taken by node 'fog' read "64 bytes taken at a.cpp:12 in init by node
// 'fog'"; the node part is dropped when no node was current.
std::string describe(const Allocation& a)
{
    char buf[64];
    std::snprintf(buf, sizeof buf, "%zu bytes", a.size);
    std::string out = buf;
    out += " taken at " + a.file + ":" + std::to_string(a.line) + " in " + a.method;
    if (!a.node.empty()) out += " by node '" + a.node + "'";
    return out;
}

std::size_t MemoryAccount::outstanding()
{
    std::lock_guard<std::mutex> lock(account().mutex);
    return account().blocks.size();
}

std::size_t MemoryAccount::outstandingBytes()
{
    std::lock_guard<std::mutex> lock(account().mutex);
    std::size_t n = 0;
    for (const auto& kv : account().blocks) n += kv.second.size;
    return n;
}

std::vector<Allocation> MemoryAccount::blocks()
{
    std::lock_guard<std::mutex> lock(account().mutex);
    std::vector<Allocation> out;
    for (const auto& kv : account().blocks) out.push_back(kv.second);
    return out;
}

std::size_t MemoryAccount::badFrees()
{
    std::lock_guard<std::mutex> lock(account().mutex);
    return account().badFrees;
}

std::size_t MemoryAccount::totalAllocations()
{
    std::lock_guard<std::mutex> lock(account().mutex);
    return account().total;
}

// With n = 2 the next two allocations answer null and leave no record; zero turns this off.
void MemoryAccount::failNextAllocations(int n)
{
    std::lock_guard<std::mutex> lock(account().mutex);
    account().failNext = n;
}

std::size_t MemoryAccount::reportLeaks()
{
    // Works on a copy, so the account's mutex is free again while the log sink runs.
    const std::vector<Allocation> out = blocks();
    for (const Allocation& a : out) logMessage(Severity::Error, "memory leak: " + describe(a));
    return out.size();
}

void* accountAllocate(std::size_t size, const char* file, int line, const char* method)
{
    Account& a = account();
    std::lock_guard<std::mutex> lock(a.mutex);
    if (a.failNext > 0) {
        --a.failNext;
        return nullptr;
    }
    // malloc(0) may answer null, which would look like a failure, so one byte is asked for; the
    // record keeps the requested size of 0.
    void* block = std::malloc(size ? size : 1);
    if (!block) return nullptr;
    const Node* owner = currentNode();
    // The owner's name is copied, not pointed to, so the record outlives the node. The universe's
    // serial tells apart nodes of the same name; 0 means no owner.
    Allocation rec{block, size, orEmpty(file), line, orEmpty(method), owner ? owner->name : std::string(),
                   owner && owner->universe ? owner->universe->serial() : 0};
    a.blocks.emplace(block, std::move(rec));
    ++a.total;
    return block;
}

void accountFree(void* block, const char* file, int line, const char* method)
{
    if (!block) return;
    Account& a = account();
    std::unique_lock<std::mutex> lock(a.mutex);
    auto it = a.blocks.find(block);
    if (it == a.blocks.end()) {
        // Never given out, or given back already: freeing it again would
        // corrupt the heap, so it is only reported.
        ++a.badFrees;
        // Released before logging, so a sink may query the account without deadlock.
        lock.unlock();
        char buf[32];
        std::snprintf(buf, sizeof buf, "%p", block);
        logMessage(Severity::Error, std::string("AiFree_func: block ") + buf +
                                        " was not taken from the allocator or was given back twice (at " +
                                        orEmpty(file) + ":" + std::to_string(line) + " in " +
                                        orEmpty(method) + ")");
        return;
    }
    // The record goes before the memory does: once freed, the address may be handed to another
    // thread, and emplace would not replace a stale record.
    a.blocks.erase(it);
    lock.unlock();
    std::free(block);
}

} // namespace vdbshade::host
