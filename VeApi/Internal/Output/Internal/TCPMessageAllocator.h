#pragma once

#include "VeApi/Internal/Allocators/LargeBlocks.h"
#include "VeApi/Internal/Threading/PoliteSpinLock.h"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>

namespace kesh {

// A fixed pool of equal message buffers, reserved once, with the addresses of the returned
// ones on a stack beside them: taking a handful copies a few addresses instead of following a
// list through buffers that another core wrote last. The last buffer returned is the next
// handed out; only when none is waiting there is a buffer never used before handed out, in
// address order. The memory of the pool is thus touched only as deep as the stream has ever
// backed up, and a large pool costs its address space, not its size, until it is needed.
// Pops and pushes are guarded by a spin lock, so any thread may take and return buffers.
// The first buffer begins on a cache line, and so does every buffer of a size that is a
// multiple of one. A pool of megabytes is asked of the system in huge pages: a stream that
// backs up writes into buffers all over it, and with small pages each new one would cost a
// miss of the address translation and, the first time, a page fault.
//
// That first fault may take milliseconds (a huge page is zeroed, a virtual machine's host
// backs it), too long for a recording thread to spend in one call. A pool made to be prepared
// hands out a buffer never used before only once its owner's thread has prepared it
// (PrepareUpTo): until then the pool counts as dry, and the taker drops rather than fault.
class TCPMessageAllocator {
public:
    // count buffers of size bytes each, handed out first in address order; with `prepared`
    // false, only as far as PrepareUpTo has come.
    TCPMessageAllocator(unsigned count, unsigned size, bool prepared = true);
    ~TCPMessageAllocator();
    TCPMessageAllocator(TCPMessageAllocator const&) = delete;
    TCPMessageAllocator& operator=(TCPMessageAllocator const&) = delete;

    // A taker waits at most this long for the lock: a holder that the system stopped running
    // holds no taker with it for longer; the taker finds the pool dry.
    static constexpr std::chrono::nanoseconds kMaxLockWait = std::chrono::milliseconds(1);

    // A free buffer, or null when none is free. Never waits for a buffer to come back, nor
    // longer than kMaxLockWait for the lock; null at once while the pool is marked dry.
    char* aquireObject();
    // As aquireObject, but null too while maxInUse buffers or more are handed out.
    char* aquireObjectBelow(size_t maxInUse);
    // Up to maxCount free buffers under one turn of the spin flag; how many were taken.
    size_t aquireObjects(char** objects, size_t maxCount);
    // Gives a buffer of this pool back.
    void unaquireObject(char* object);
    // Gives several back under one turn of the spin flag.
    void unaquireObjects(char* const* objects, size_t count);

    void lock();
    void unlock();

    // A taker that waited for a buffer in vain marks the pool dry: until a buffer comes back
    // or more are prepared, the next takers find none at once, without taking the lock that
    // the pool's returns need.
    void MarkDry() { dry.store(true, std::memory_order_relaxed); }
    bool IsDry() const { return dry.load(std::memory_order_relaxed); }

    // One thread, the owner's: backs with memory the buffers (and their places in the stack of
    // returned ones) from those prepared so far on, at most `step` bytes of buffers, towards
    // the first `bytes` of the pool. Whether it prepared any.
    bool PrepareUpTo(uint64_t bytes, uint64_t step);

    // One thread, the owner's, of a pool it prepares, while hardly any buffer is being taken
    // (no viewer is connected): gives the memory of the free buffers back to the system, every
    // page that holds free ones only. PrepareUpTo backs again what was prepared, in its steps
    // and in address order, and the free buffers go out again lowest first, each once its step
    // is backed: after a discard the pool hands out what it did when it was first prepared,
    // step by step, not nothing until all is backed again.
    void DiscardFreeMemory();

    // Whether the buffer is one of this pool's.
    bool Contains(char const* object) const {
        return object >= base && object < base + totalSize;
    }
    unsigned GetObjectSize() const { return objectSize; }

private:
    char* TakeUnderLock();

    uint64_t totalSize;
    unsigned objectSize;
    bool ownerPrepares;
    // The pool's memory, mapped; or from the heap where it could not be mapped.
    void* mapping = nullptr;
    size_t mappedSize = 0;
    LargeArray<char> buffer;
    char* base = nullptr;
    LargeArray<char*> freeObjects;
    size_t numFree = 0;
    // The free buffers at the bottom of the stack, [0, discardedFree), are those of the last
    // discard, the lowest address on top: each goes out once backedEnd has passed it. Those
    // returned since lie above them, backed.
    size_t discardedFree = 0;
    // Buffers from here on were never handed out.
    uint64_t firstUnused = 0;
    // Buffers before preparedEnd were prepared, and may be handed out once backed; those before
    // backedEnd are backed by memory now: all that was prepared but after a discard, until
    // PrepareUpTo has backed it again.
    std::atomic<uint64_t> preparedEnd{0};
    std::atomic<uint64_t> backedEnd{0};
    PoliteSpinLock spinLock;
    std::atomic<bool> dry{false};
};

}  // namespace kesh
