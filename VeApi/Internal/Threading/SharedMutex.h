#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>

namespace kesh {

// A reader-writer lock for read-mostly state on the event path. Readers count themselves in
// one of several slots, each on a cache line of its own, chosen by thread: program threads
// that report events at the same time don't contend for one line. A writer raises a flag,
// waits until every slot is empty, and keeps new readers waiting behind it, so a stream of
// overlapping readers can't starve it. Not recursive on either side. Usable with
// std::unique_lock and std::shared_lock.
class SharedMutex {
public:
    SharedMutex() = default;
    SharedMutex(SharedMutex const&) = delete;
    SharedMutex& operator=(SharedMutex const&) = delete;

    void lock_shared() {
        std::atomic<uint32_t>& readers = slots[GetThreadSlot()].readers;
        readers.fetch_add(1, std::memory_order_seq_cst);
        // Both sides write their own flag, then read the other's: at least one sees the other.
        if (writerActive.load(std::memory_order_seq_cst)) [[unlikely]]
            LockSharedSlow(readers);
    }
    bool try_lock_shared() {
        std::atomic<uint32_t>& readers = slots[GetThreadSlot()].readers;
        readers.fetch_add(1, std::memory_order_seq_cst);
        if (!writerActive.load(std::memory_order_seq_cst)) [[likely]]
            return true;
        readers.fetch_sub(1, std::memory_order_release);
        return false;
    }
    void unlock_shared() { slots[GetThreadSlot()].readers.fetch_sub(1, std::memory_order_release); }

    void lock();
    bool try_lock();
    void unlock();

private:
    static constexpr size_t kNumSlots = 16;
    struct alignas(64) Slot {
        std::atomic<uint32_t> readers{0};
    };

    static constexpr size_t kNoSlot = ~size_t(0);
    static size_t GetThreadSlot() {
        size_t const slot = threadSlot;
        return slot != kNoSlot ? slot : AssignThreadSlot();
    }
    static size_t AssignThreadSlot();
    static std::atomic<size_t> nextThread;
    static thread_local size_t threadSlot __attribute__((tls_model("initial-exec")));
    void LockSharedSlow(std::atomic<uint32_t>& readers);
    bool HasReaders() const;
    void ReleaseWriterFlag();

    Slot slots[kNumSlots];
    alignas(64) std::atomic<bool> writerActive{false};
    // One writer at a time.
    std::mutex writers;
};

}  // namespace kesh
