#include "VeApi/Internal/Threading/OwnedLock.h"

#include "VeApi/Internal/Threading/SharedMutex.h"

#include <chrono>
#include <thread>

namespace kesh {

constinit thread_local char OwnedLock::threadToken = 0;

void OwnedLock::BindToCallingThread() {
    owner.store(&threadToken, std::memory_order_relaxed);
    ownersWay.store(SharedMutex::CanFenceEveryThread(), std::memory_order_relaxed);
}

void OwnedLock::LockSlow(bool recording) {
    spinLock.lock();
    if (IsOwner() || !ownersWay.load(std::memory_order_relaxed)) {
        heldBy = Holder::SpinLock;
        return;
    }
    // The owner may be inside on its way: after the process-wide fence either it sees this
    // flag and stays out, or its being inside shows here.
    othersWaiting.store(true, std::memory_order_seq_cst);
    if (!SharedMutex::FenceEveryThread()) {
        // Nobody takes the owner's way from now on; an owner already inside is given time to
        // be seen.
        ownersWay.store(false, std::memory_order_relaxed);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    for (unsigned spins = 0; ownerInside.load(std::memory_order_acquire); ++spins) {
        if (spins < 256)
            PoliteSpinLock::Pause();
        else
            std::this_thread::yield();
    }
    // Seen by the owner once it sees the flag lowered.
    if (recording)
        ownersWay.store(false, std::memory_order_relaxed);
    heldBy = Holder::OtherThread;
}

void OwnedLock::UnlockSlow() {
    Holder const holder = heldBy;
    heldBy = Holder::None;
    if (holder == Holder::OtherThread)
        othersWaiting.store(false, std::memory_order_release);
    spinLock.unlock();
}

}  // namespace kesh
