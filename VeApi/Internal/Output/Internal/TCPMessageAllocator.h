#pragma once

#include "VeApi/Internal/Allocators/LargeBlocks.h"
#include "VeApi/Internal/Threading/PoliteSpinLock.h"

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
class TCPMessageAllocator {
public:
    // count buffers of size bytes each, handed out first in address order.
    TCPMessageAllocator(unsigned count, unsigned size);
    ~TCPMessageAllocator();
    TCPMessageAllocator(TCPMessageAllocator const&) = delete;
    TCPMessageAllocator& operator=(TCPMessageAllocator const&) = delete;

    // A free buffer, or null when none is free. Never waits for a buffer to come back.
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

    // Whether the buffer is one of this pool's.
    bool Contains(char const* object) const {
        return object >= base && object < base + totalSize;
    }
    unsigned GetObjectSize() const { return objectSize; }

private:
    char* TakeUnderLock();

    uint64_t totalSize;
    unsigned objectSize;
    // The pool's memory, mapped; or from the heap where it could not be mapped.
    void* mapping = nullptr;
    size_t mappedSize = 0;
    LargeArray<char> buffer;
    char* base = nullptr;
    LargeArray<char*> freeObjects;
    size_t numFree = 0;
    // Buffers from here on were never handed out.
    uint64_t firstUnused = 0;
    PoliteSpinLock spinLock;
};

}  // namespace kesh
