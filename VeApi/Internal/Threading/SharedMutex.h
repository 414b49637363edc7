#pragma once

#include "VeApi/Internal/Threading/TimedMutex.h"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>

namespace kesh {

// A reader-writer lock for read-mostly state on the event path. Each of the first
// kMaxThreads threads that read-lock counts itself in a slot of its own, on a cache line of
// its own: readers on different threads never contend. Threads beyond those share one
// overflow slot. A writer raises a flag, waits until every slot is empty and keeps new
// readers waiting behind it, so a stream of overlapping readers can't starve it. Not
// recursive on either side. Usable with std::unique_lock and std::shared_lock.
//
// Where the kernel offers process-wide memory barriers, a reader on its own slot takes and
// leaves the lock with plain loads and stores: no locked instruction at all. The fence that
// makes the reader's count visible before it looks at the writer's flag is paid by the
// writer instead, which has every running thread of the process execute one (a system
// call of a few microseconds; writers are rare). Elsewhere, and under ThreadSanitizer, which
// cannot see that fence, readers fence themselves with an atomic read-modify-write.
class SharedMutex {
public:
    SharedMutex() = default;
    SharedMutex(SharedMutex const&) = delete;
    SharedMutex& operator=(SharedMutex const&) = delete;

    void lock_shared() {
        std::atomic<uint32_t>& readers = slots[GetThreadSlot()].readers;
        if (!Enter(readers)) [[unlikely]]
            LockSharedSlow(readers);
    }
    bool try_lock_shared() {
        std::atomic<uint32_t>& readers = slots[GetThreadSlot()].readers;
        if (Enter(readers)) [[likely]]
            return true;
        Leave(readers);
        return false;
    }
    void unlock_shared() { Leave(slots[GetThreadSlot()].readers); }

    void lock();
    bool try_lock();
    void unlock();
    // As lock, but gives up at the deadline: for a reader that may never leave.
    bool TryLockUntil(std::chrono::steady_clock::time_point deadline);
    // Whether the calling thread holds a read share; false for a thread beyond kMaxThreads,
    // whose share can't be told from another's.
    bool IsHeldSharedByCallingThread() const {
        // A thread that ends the process with exit() has given its slot back by now, maybe
        // while inside a lock it will never leave.
        size_t const slot = threadSlot < kMaxThreads ? threadSlot : returnedSlot;
        return slot < kMaxThreads && slots[slot].readers.load(std::memory_order_relaxed) != 0;
    }

    // Every reader fences itself from now on: for a process whose barrier failed.
    static void DisableFencedReaders();
    // Whether FenceEveryThread is available (never under ThreadSanitizer).
    static bool CanFenceEveryThread() { return writersFenceReaders.load(std::memory_order_relaxed); }
    // A full memory barrier on every running thread of the process; false, and readers fence
    // themselves from then on, when the barrier failed.
    static bool FenceEveryThread();

    // Around fork(), on the forking thread: no thread is half way through taking or giving
    // back its slot when the process is copied. In the child the slots of the threads that
    // didn't come along are free again.
    static void LockThreadSlotsForFork();
    static void UnlockThreadSlotsAfterFork(bool inChild);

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
    bool IsOwnSlot(std::atomic<uint32_t> const& readers) const {
        return &readers != &slots[kOverflowSlot].readers;
    }
    // Counts the reader in; false when a writer holds or waits for the lock. Both sides write
    // their own flag, then read the other's, with a full fence between: at least one sees the
    // other.
    bool Enter(std::atomic<uint32_t>& readers) {
        if (writersFenceReaders.load(std::memory_order_relaxed) && IsOwnSlot(readers)) [[likely]] {
            // Only this thread writes its own slot. The writer's process-wide barrier stands
            // in for the fence between this store and the load of the flag.
            readers.store(readers.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
            std::atomic_signal_fence(std::memory_order_seq_cst);
            return !writerActive.load(std::memory_order_acquire);
        }
        readers.fetch_add(1, std::memory_order_seq_cst);
        return !writerActive.load(std::memory_order_seq_cst);
    }
    // Only this thread writes its own slot, so it leaves with a store; the overflow slot is
    // shared and needs the atomic subtraction.
    void Leave(std::atomic<uint32_t>& readers) {
        if (IsOwnSlot(readers)) [[likely]]
            readers.store(readers.load(std::memory_order_relaxed) - 1, std::memory_order_release);
        else
            readers.fetch_sub(1, std::memory_order_release);
    }
    void LockSharedSlow(std::atomic<uint32_t>& readers);
    // Raises the writer's flag and makes every reader's count visible.
    void RaiseWriterFlag();
    bool HasReaders() const;
    void ReleaseWriterFlag();

    // The calling thread's slot, the same in every SharedMutex; given back when it ends.
    static constinit thread_local size_t threadSlot __attribute__((tls_model("initial-exec")));
    // The slot the thread gave back at its end, if it had one.
    static constinit thread_local size_t returnedSlot __attribute__((tls_model("initial-exec")));
    // Set while the library loads, before any lock is taken, when the process-wide barrier
    // is available; cleared for good should the barrier ever fail.
    static std::atomic<bool> writersFenceReaders;

    Slot slots[kMaxThreads + 1];
    alignas(64) std::atomic<bool> writerActive{false};
    // One writer at a time.
    TimedMutex writers;
};

}  // namespace kesh
