#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>

namespace kesh {

// A reader-writer lock for read-mostly state on the event path. Each of the first
// kMaxThreads threads that read-lock counts itself in a slot of its own, on a cache line of
// its own: readers on different threads never contend, and unlocking is a plain store.
// Threads beyond those share one overflow slot. A writer raises a flag, waits until every
// slot is empty and keeps new readers waiting behind it, so a stream of overlapping readers
// can't starve it. Not recursive on either side. Usable with std::unique_lock and
// std::shared_lock.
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
        Leave(readers);
        return false;
    }
    void unlock_shared() { Leave(slots[GetThreadSlot()].readers); }

    void lock();
    bool try_lock();
    void unlock();

    static constexpr size_t kMaxThreads = 64;
    static constexpr size_t kOverflowSlot = kMaxThreads;

private:
    static constexpr size_t kNoSlot = ~size_t(0);
    struct alignas(64) Slot {
        std::atomic<uint32_t> readers{0};
    };

    static size_t GetThreadSlot() {
        size_t const slot = threadSlot;
        return slot != kNoSlot ? slot : AssignThreadSlot();
    }
    static size_t AssignThreadSlot();
    struct SlotReturn;
    // Only this thread writes its own slot, so it leaves with a store; the overflow slot is
    // shared and needs the atomic subtraction.
    void Leave(std::atomic<uint32_t>& readers) {
        if (&readers == &slots[kOverflowSlot].readers) [[unlikely]]
            readers.fetch_sub(1, std::memory_order_release);
        else
            readers.store(readers.load(std::memory_order_relaxed) - 1, std::memory_order_release);
    }
    void LockSharedSlow(std::atomic<uint32_t>& readers);
    bool HasReaders() const;
    void ReleaseWriterFlag();

    // The calling thread's slot, the same in every SharedMutex; given back when it ends.
    static constinit thread_local size_t threadSlot __attribute__((tls_model("initial-exec")));

    Slot slots[kMaxThreads + 1];
    alignas(64) std::atomic<bool> writerActive{false};
    // One writer at a time.
    std::mutex writers;
};

}  // namespace kesh
