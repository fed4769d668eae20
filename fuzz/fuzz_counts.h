// Counts of the inputs the reader fuzzer tried, per reader, kept in a file
// that every fuzzer process of a run maps and adds to. An input is counted
// before it is read, so inputs that crash a process count too.
#pragma once

#include "reader_input.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

namespace vdbshade::fuzz {

class InputCounts
{
public:
    /// Counts into the file @a path (made, zero-filled, if missing); counts
    /// nothing when @a path is null or empty, or the file cannot be mapped.
    explicit InputCounts(const char* path)
    {
        if (!path || !*path) return;
        const int fd = open(path, O_RDWR | O_CREAT | O_CLOEXEC, 0644);
        if (fd < 0) return;
        if (ftruncate(fd, sizeof(Counters)) == 0) {
            void* map = mmap(nullptr, sizeof(Counters), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
            if (map != MAP_FAILED) counters_ = static_cast<Counters*>(map);
        }
        close(fd);
    }
    InputCounts(const InputCounts&) = delete;
    InputCounts& operator=(const InputCounts&) = delete;

    void add(int reader)
    {
        if (counters_) counters_->perReader[reader].fetch_add(1, std::memory_order_relaxed);
    }

    /// Counts a read of OpenVDB's that openvdb_read_guard.cpp cut short.
    void addCutRead()
    {
        if (counters_) counters_->cutReads.fetch_add(1, std::memory_order_relaxed);
    }

    /// True when @a reader has had more inputs than any other, and more than
    /// an eighth (and 256) more than the one that has had the fewest.
    bool ahead(int reader) const
    {
        if (!counters_) return false;
        const uint64_t mine = counters_->perReader[reader].load(std::memory_order_relaxed);
        uint64_t fewest = mine;
        for (int other = 0; other < kReaderCount; ++other) {
            if (other == reader) continue;
            const uint64_t count = counters_->perReader[other].load(std::memory_order_relaxed);
            if (count >= mine) return false;
            fewest = std::min(fewest, count);
        }
        return mine > fewest + fewest / 8 + 256;
    }

private:
    /// The file's layout: one little-endian 64-bit count per reader, in the
    /// order of kReaderTypes, then the count of cut reads. scripts/fuzz
    /// reads it with od.
    struct Counters
    {
        std::atomic<uint64_t> perReader[kReaderCount];
        std::atomic<uint64_t> cutReads;
    };
    static_assert(std::atomic<uint64_t>::is_always_lock_free, "counters shared between processes");
    static_assert(sizeof(Counters) == (kReaderCount + 1) * sizeof(uint64_t), "the file holds the counts only");

    Counters* counters_ = nullptr; // mapped for the process's life, never unmapped
};

} // namespace vdbshade::fuzz
