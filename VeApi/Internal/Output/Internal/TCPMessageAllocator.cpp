#include "VeApi/Internal/Output/Internal/TCPMessageAllocator.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <mutex>
#include <vector>

namespace kesh {
namespace {

constexpr uint64_t kCacheLine = 64;
constexpr uint64_t kHugePage = uint64_t{2} << 20;

// Takes from the system the pages of [from, from + bytes) that it has not given yet, for
// writing, as the first write to each would.
void Populate(char* from, uint64_t bytes) {
    static uintptr_t const pageSize = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
    if (bytes == 0)
        return;
    auto const start = reinterpret_cast<uintptr_t>(from) / pageSize * pageSize;
    auto const end = reinterpret_cast<uintptr_t>(from) + bytes;
#ifdef MADV_POPULATE_WRITE
    if (madvise(reinterpret_cast<void*>(start), end - start, MADV_POPULATE_WRITE) == 0)
        return;
#endif
    // A system without it: a write to each page. Nobody uses these bytes yet.
    for (uintptr_t page = std::max(start, reinterpret_cast<uintptr_t>(from)); page < end;
         page = (page / pageSize + 1) * pageSize) {
        auto* const byte = reinterpret_cast<char volatile*>(page);
        *byte = *byte;
    }
}

}  // namespace

// Neither large array is written here: their pages are taken from the system as buffers are
// first handed out and returned, or prepared, and given back to it with the pool.
TCPMessageAllocator::TCPMessageAllocator(unsigned count, unsigned size, bool prepared)
    : totalSize(uint64_t{count} * size), objectSize(size), ownerPrepares(!prepared), freeObjects(count),
      preparedEnd(prepared ? totalSize : 0), backedEnd(prepared ? totalSize : 0) {
    if (totalSize >= kHugePage) {
        // Room to begin on a huge page's boundary.
        mappedSize = totalSize + kHugePage;
        mapping = mmap(nullptr, mappedSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (mapping != MAP_FAILED) {
            auto const address = reinterpret_cast<uintptr_t>(mapping);
            base = reinterpret_cast<char*>((address + kHugePage - 1) / kHugePage * kHugePage);
            // Only a request: the system may not have huge pages to give.
            madvise(base, totalSize, MADV_HUGEPAGE);
            return;
        }
        mapping = nullptr;
    }
    buffer = LargeArray<char>(totalSize + kCacheLine);
    base = buffer.get() + (kCacheLine - reinterpret_cast<uintptr_t>(buffer.get()) % kCacheLine) % kCacheLine;
}

TCPMessageAllocator::~TCPMessageAllocator() {
    if (mapping != nullptr)
        munmap(mapping, mappedSize);
}

char* TCPMessageAllocator::TakeUnderLock() {
    uint64_t const backed = backedEnd.load(std::memory_order_acquire);
    if (numFree > 0) {
        char* const object = freeObjects[numFree - 1];
        // Below every buffer never handed out: while this one waits to be backed, so do they.
        if (numFree <= discardedFree && static_cast<uint64_t>(object - base) + objectSize > backed)
            return nullptr;
        --numFree;
        discardedFree = std::min(discardedFree, numFree);
        return object;
    }
    if (firstUnused + objectSize <= backed) {
        char* const object = base + firstUnused;
        firstUnused += objectSize;
        return object;
    }
    return nullptr;
}

bool TCPMessageAllocator::PrepareUpTo(uint64_t bytes, uint64_t step) {
    uint64_t const backed = backedEnd.load(std::memory_order_relaxed);
    uint64_t const prepared = preparedEnd.load(std::memory_order_relaxed);
    if (backed < prepared) {
        // What a discard gave back comes first, in the same steps, from the lowest address on.
        uint64_t const to = backed + std::min(step, prepared - backed);
        Populate(base + backed, to - backed);
        backedEnd.store(to, std::memory_order_release);
        dry.store(false, std::memory_order_relaxed);
        return true;
    }
    uint64_t const wanted = std::min(totalSize, bytes);
    if (prepared >= wanted)
        return false;
    // Whole buffers only.
    uint64_t const to = std::min(wanted, prepared + std::min(step, totalSize)) / objectSize * objectSize;
    if (to <= prepared)
        return false;
    Populate(base + prepared, to - prepared);
    Populate(reinterpret_cast<char*>(freeObjects.get() + prepared / objectSize),
             (to - prepared) / objectSize * sizeof(char*));
    preparedEnd.store(to, std::memory_order_release);
    backedEnd.store(to, std::memory_order_release);
    if (IsDry())
        dry.store(false, std::memory_order_relaxed);
    return true;
}

void TCPMessageAllocator::DiscardFreeMemory() {
    static uint64_t const pageSize = static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
    // Pages hold whole buffers, or a buffer whole pages; a page of a larger buffer is free
    // with it. A pool that its owner does not prepare would never be backed again.
    uint64_t const step = std::max<uint64_t>(pageSize, objectSize);
    if (!ownerPrepares || step % objectSize != 0 || reinterpret_cast<uintptr_t>(base) % pageSize != 0)
        return;
    std::vector<bool> isFree(static_cast<size_t>(totalSize / objectSize), false);
    std::lock_guard guard(*this);
    // Buffers handed out and not returned are in a thread's stock, a channel's lane or the
    // queue; those never handed out are free.
    uint64_t const handedOut = firstUnused / objectSize;
    for (size_t i = 0; i < numFree; ++i)
        isFree[static_cast<size_t>((freeObjects[i] - base) / objectSize)] = true;
    // The free ones go out again lowest first, as the backing comes back from the lowest.
    numFree = 0;
    for (uint64_t object = handedOut; object-- > 0;) {
        if (isFree[static_cast<size_t>(object)])
            freeObjects[numFree++] = base + object * objectSize;
    }
    discardedFree = numFree;
    uint64_t const end = preparedEnd.load(std::memory_order_relaxed) / step * step;
    auto const pageIsFree = [&](uint64_t offset) {
        for (uint64_t object = offset / objectSize; object < (offset + step) / objectSize; ++object) {
            if (object < handedOut && !isFree[object])
                return false;
        }
        return true;
    };
    for (uint64_t offset = 0; offset < end;) {
        if (!pageIsFree(offset)) {
            offset += step;
            continue;
        }
        uint64_t runEnd = offset + step;
        while (runEnd < end && pageIsFree(runEnd))
            runEnd += step;
        madvise(base + offset, runEnd - offset, MADV_DONTNEED);
        offset = runEnd;
    }
    // No buffer is handed out until PrepareUpTo has backed its step again: none faults in a
    // recording call.
    backedEnd.store(0, std::memory_order_relaxed);
    dry.store(true, std::memory_order_relaxed);
}

char* TCPMessageAllocator::aquireObject() {
    if (IsDry() || !spinLock.TryLockFor(kMaxLockWait))
        return nullptr;
    std::lock_guard guard(*this, std::adopt_lock);
    return TakeUnderLock();
}

char* TCPMessageAllocator::aquireObjectBelow(size_t maxInUse) {
    if (IsDry() || !spinLock.TryLockFor(kMaxLockWait))
        return nullptr;
    std::lock_guard guard(*this, std::adopt_lock);
    if (firstUnused / objectSize - numFree >= maxInUse)
        return nullptr;
    return TakeUnderLock();
}

size_t TCPMessageAllocator::aquireObjects(char** objects, size_t maxCount) {
    if (IsDry() || !spinLock.TryLockFor(kMaxLockWait))
        return 0;
    std::lock_guard guard(*this, std::adopt_lock);
    size_t count = 0;
    for (; count < maxCount; ++count) {
        objects[count] = TakeUnderLock();
        if (objects[count] == nullptr)
            break;
    }
    return count;
}

void TCPMessageAllocator::unaquireObject(char* object) {
    assert(Contains(object) && "not a buffer of this pool");
    std::lock_guard guard(*this);
    freeObjects[numFree++] = object;
    if (IsDry())
        dry.store(false, std::memory_order_relaxed);
}

void TCPMessageAllocator::unaquireObjects(char* const* objects, size_t count) {
    std::lock_guard guard(*this);
    for (size_t i = 0; i < count; ++i) {
        assert(Contains(objects[i]) && "not a buffer of this pool");
        freeObjects[numFree++] = objects[i];
    }
    if (count > 0 && IsDry())
        dry.store(false, std::memory_order_relaxed);
}

void TCPMessageAllocator::lock() {
    spinLock.lock();
}

void TCPMessageAllocator::unlock() {
    spinLock.unlock();
}

}  // namespace kesh
