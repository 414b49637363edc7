#pragma once

#include "kesh-core/ThreadID.h"

#include <pthread.h>

#include <atomic>
#include <cstdint>

namespace kesh {

class WaitableEvent;

// A recursive mutual-exclusion lock with priority inheritance: a thread that holds it runs
// at the priority of the most urgent thread waiting for it. The holder may lock again and
// must unlock as often as it locked. Misuse stops the program in every build: an unlock by
// a thread that does not hold it, destruction while held, and a lock the system refuses
// (nesting too deep). Any thread.
class CriticalSection {
public:
    CriticalSection();
    ~CriticalSection();
    CriticalSection(CriticalSection const&) = delete;
    CriticalSection& operator=(CriticalSection const&) = delete;

    // Blocks until the section is free or held by the caller.
    void Lock() const;
    // Takes the section when it is free or held by the caller, and returns true; counts as
    // one Lock. False at once when another thread holds it.
    bool TryLock() const;
    // Only by the holder; releases the section when the last of its locks is undone.
    void Unlock() const;

    // Depth of the holder's locking, 0 when free. Exact only for the holder.
    uint32_t GetLockCount() const { return count.load(std::memory_order_relaxed); }
    // The holder, or no thread when free. Exact only for the holder.
    ThreadID GetOwner() const { return ThreadID(owner.load(std::memory_order_relaxed)); }

private:
    friend class WaitableEvent;

    // Under the mutex, just taken: one more level for the calling thread.
    void CountLock() const;

    // Waits on the condition variable, which gives up the section once while waiting; the
    // caller must hold it exactly once. A null deadline waits without limit. Returns the
    // result of the wait (0 or ETIMEDOUT).
    int WaitOn(pthread_cond_t& condition, timespec const* deadline) const;

    mutable pthread_mutex_t mutex;
    // Changed only while the mutex is held.
    mutable std::atomic<uint32_t> count{0};
    mutable std::atomic<uint64_t> owner{0};
};

}  // namespace kesh
