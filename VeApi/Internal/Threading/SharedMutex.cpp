#include "VeApi/Internal/Threading/SharedMutex.h"

#include <thread>

namespace kesh {

std::atomic<size_t> SharedMutex::nextThread{0};
// Initial-exec: one load relative to the thread pointer on every lock, not a call into the
// dynamic loader. The few bytes come from the static TLS reserve that the loader keeps for
// libraries loaded later.
thread_local size_t SharedMutex::threadSlot = SharedMutex::kNoSlot;

size_t SharedMutex::AssignThreadSlot() {
    threadSlot = nextThread.fetch_add(1, std::memory_order_relaxed) % kNumSlots;
    return threadSlot;
}

void SharedMutex::LockSharedSlow(std::atomic<uint32_t>& readers) {
    do {
        // Step aside so the writer sees its readers leave, and wait until it is done.
        readers.fetch_sub(1, std::memory_order_release);
        writerActive.wait(true, std::memory_order_acquire);
        readers.fetch_add(1, std::memory_order_seq_cst);
    } while (writerActive.load(std::memory_order_seq_cst));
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
    writerActive.store(true, std::memory_order_seq_cst);
    // Readers hold the lock only around one event; they leave soon.
    while (HasReaders())
        std::this_thread::yield();
}

bool SharedMutex::try_lock() {
    if (!writers.try_lock())
        return false;
    writerActive.store(true, std::memory_order_seq_cst);
    if (!HasReaders())
        return true;
    ReleaseWriterFlag();
    writers.unlock();
    return false;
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
