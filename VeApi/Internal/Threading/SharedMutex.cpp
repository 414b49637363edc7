#include "VeApi/Internal/Threading/SharedMutex.h"

#include <linux/membarrier.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <bitset>
#include <chrono>
#include <cstddef>
#include <new>
#include <thread>

namespace kesh {
namespace {

// Which of the own slots are held by a living thread.
struct SlotRegistry {
    std::mutex lock;
    std::bitset<SharedMutex::kMaxThreads> taken;
};

SlotRegistry& GetRegistry() {
    // Never destroyed: threads may end after the library's static objects are gone.
    alignas(SlotRegistry) static std::byte storage[sizeof(SlotRegistry)];
    static SlotRegistry* const registry = new (storage) SlotRegistry;
    return *registry;
}

// Registers the process for expedited barriers; false when the kernel has none. A child
// made by fork starts unregistered: it registers again. ThreadSanitizer cannot see these
// barriers: under it readers always fence themselves.
#if defined(KESH_THREAD_SANITIZER)
bool RegisterProcessBarrier() {
    return false;
}
#else
bool RegisterBarrier() {
    return syscall(SYS_membarrier, MEMBARRIER_CMD_REGISTER_PRIVATE_EXPEDITED, 0, 0) == 0;
}

bool RegisterProcessBarrier() {
    long const supported = syscall(SYS_membarrier, MEMBARRIER_CMD_QUERY, 0, 0);
    if (supported < 0 || (supported & MEMBARRIER_CMD_PRIVATE_EXPEDITED) == 0 || !RegisterBarrier())
        return false;
    pthread_atfork(nullptr, nullptr, [] {
        if (!RegisterBarrier())
            SharedMutex::DisableFencedReaders();
    });
    return true;
}
#endif

}  // namespace

// Decided when the library loads, before any of its threads exists or any lock is taken.
std::atomic<bool> SharedMutex::writersFenceReaders{RegisterProcessBarrier()};

void SharedMutex::DisableFencedReaders() {
    writersFenceReaders.store(false, std::memory_order_seq_cst);
}

bool SharedMutex::FenceEveryThread() {
    // A full memory barrier on every thread of the process that is running now.
    if (syscall(SYS_membarrier, MEMBARRIER_CMD_PRIVATE_EXPEDITED, 0, 0) == 0)
        return true;
    DisableFencedReaders();
    return false;
}

// Gives the thread's slot back when the thread ends. A thread holds no read lock by then,
// so its slot is empty in every SharedMutex; locks taken later in the thread's exit (by
// other thread-local objects) use the overflow slot.
struct SharedMutex::SlotReturn {
    size_t slot = kOverflowSlot;
    ~SlotReturn() {
        returnedSlot = slot;
        threadSlot = kOverflowSlot;
        if (slot == kOverflowSlot)
            return;
        SlotRegistry& registry = GetRegistry();
        std::lock_guard guard(registry.lock);
        registry.taken.reset(slot);
    }
};

// Initial-exec: one load relative to the thread pointer on every lock, not a call into the
// dynamic loader. The few bytes come from the static TLS reserve that the loader keeps for
// libraries loaded later.
constinit thread_local size_t SharedMutex::threadSlot = SharedMutex::kNoSlot;
constinit thread_local size_t SharedMutex::returnedSlot = SharedMutex::kNoSlot;

void SharedMutex::LockThreadSlotsForFork() {
    GetRegistry().lock.lock();
}

void SharedMutex::UnlockThreadSlotsAfterFork(bool inChild) {
    SlotRegistry& registry = GetRegistry();
    if (inChild) {
        registry.taken.reset();
        if (threadSlot < kMaxThreads)
            registry.taken.set(threadSlot);
    }
    registry.lock.unlock();
}

size_t SharedMutex::AssignThreadSlot() {
    thread_local SlotReturn slotReturn;
    SlotRegistry& registry = GetRegistry();
    size_t slot = kOverflowSlot;
    {
        std::lock_guard guard(registry.lock);
        for (size_t i = 0; i < kMaxThreads; ++i) {
            if (!registry.taken[i]) {
                registry.taken.set(i);
                slot = i;
                break;
            }
        }
    }
    slotReturn.slot = slot;
    threadSlot = slot;
    return slot;
}

void SharedMutex::LockSharedSlow(std::atomic<uint32_t>& readers) {
    do {
        // Step aside so the writer sees its readers leave, and wait until it is done.
        Leave(readers);
        writerActive.wait(true, std::memory_order_acquire);
    } while (!Enter(readers));
}

void SharedMutex::RaiseWriterFlag() {
    writerActive.store(true, std::memory_order_seq_cst);
    // Readers that count themselves in with plain stores: after this barrier either their
    // count is visible here or they see the flag.
    if (writersFenceReaders.load(std::memory_order_seq_cst) && !FenceEveryThread()) {
        // Readers from now on fence themselves; give those already inside time to be seen.
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

bool SharedMutex::HasReaders() const {
    for (Slot const& slot : slots) {
        if (slot.readers.load(std::memory_order_seq_cst) != 0)
            return true;
    }
    return false;
}

void SharedMutex::lock() {
    writers.lock();
    RaiseWriterFlag();
    // Readers hold the lock only around one event; they leave soon.
    while (HasReaders())
        std::this_thread::yield();
}

bool SharedMutex::try_lock() {
    if (!writers.try_lock())
        return false;
    RaiseWriterFlag();
    if (!HasReaders())
        return true;
    ReleaseWriterFlag();
    writers.unlock();
    return false;
}

bool SharedMutex::TryLockUntil(std::chrono::steady_clock::time_point deadline) {
    if (!writers.try_lock_until(deadline))
        return false;
    RaiseWriterFlag();
    while (HasReaders()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            ReleaseWriterFlag();
            writers.unlock();
            return false;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    return true;
}

void SharedMutex::unlock() {
    ReleaseWriterFlag();
    writers.unlock();
}

void SharedMutex::ReleaseWriterFlag() {
    writerActive.store(false, std::memory_order_release);
    writerActive.notify_all();
}

}  // namespace kesh
