#pragma once

#include "VeApi/Internal/Threading/PoliteSpinLock.h"

#include <atomic>

namespace kesh {

// A lock for state that one thread, its owner, takes nearly every time: the activity channel
// bound to a thread. The owner takes and leaves it with plain stores, no locked instruction,
// where the process can have every thread execute a fence at once (as SharedMutex's readers
// do). Any other thread pays for both: it raises a flag, has every thread of the process
// fence, and waits until the owner is out. The first other thread that takes it to record
// an event shows that the state is shared after all: from then on the lock is a plain
// PoliteSpinLock for every thread. Without an owner, under ThreadSanitizer (which cannot see
// that fence) or where the fence is missing, it is one from the start.
//
// Not recursive. Usable with std::lock_guard; RecordingGuard takes it to record an event.
class OwnedLock {
public:
    // Makes the calling thread the owner; called before any other thread can take the lock.
    void BindToCallingThread();
    // True while the owner takes the lock without a locked instruction.
    bool IsOwnersWay() const { return ownersWay.load(std::memory_order_relaxed); }

    void lock() { Lock(false); }
    void unlock() {
        if (heldBy == Holder::OwnerAlone) [[likely]] {
            heldBy = Holder::None;
            ownerInside.store(false, std::memory_order_release);
            return;
        }
        UnlockSlow();
    }

    // Takes the lock to record an event under it: another thread than the owner ends the
    // owner's way.
    class RecordingGuard {
    public:
        explicit RecordingGuard(OwnedLock& taken) : lock(taken) { lock.Lock(true); }
        ~RecordingGuard() { lock.unlock(); }
        RecordingGuard(RecordingGuard const&) = delete;
        RecordingGuard& operator=(RecordingGuard const&) = delete;

    private:
        OwnedLock& lock;
    };

private:
    enum class Holder { None, OwnerAlone, SpinLock, OtherThread };

    bool IsOwner() const { return owner.load(std::memory_order_relaxed) == &threadToken; }
    void Lock(bool recording) {
        if (IsOwner() && ownersWay.load(std::memory_order_relaxed)) [[likely]] {
            ownerInside.store(true, std::memory_order_relaxed);
            // Another thread's process-wide fence stands in for a fence between this store
            // and the load of its flag: either it sees the owner inside, or the owner sees it.
            std::atomic_signal_fence(std::memory_order_seq_cst);
            // The way is looked at again after the flag: a thread that ended it lowered its
            // flag after.
            if (!othersWaiting.load(std::memory_order_acquire) && ownersWay.load(std::memory_order_relaxed)) [[likely]] {
                heldBy = Holder::OwnerAlone;
                return;
            }
            ownerInside.store(false, std::memory_order_release);
        }
        LockSlow(recording);
    }
    void LockSlow(bool recording);
    void UnlockSlow();

    // The calling thread's address in this token identifies it.
    static constinit thread_local char threadToken __attribute__((tls_model("initial-exec")));

    std::atomic<char const*> owner{nullptr};
    std::atomic<bool> ownersWay{false};
    std::atomic<bool> ownerInside{false};
    std::atomic<bool> othersWaiting{false};
    // Who holds the lock; written by the holder only.
    Holder heldBy = Holder::None;
    // Taken by everyone but the owner on its way.
    PoliteSpinLock spinLock;
};

}  // namespace kesh
