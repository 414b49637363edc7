#include "VeApi/Internal/Output/Internal/TCPMessageAllocator.h"

#include <sys/mman.h>

#include <cassert>
#include <mutex>

namespace kesh {
namespace {

constexpr uint64_t kCacheLine = 64;
constexpr uint64_t kHugePage = uint64_t{2} << 20;

}  // namespace

// Neither large array is written here: their pages are taken from the system as buffers are
// first handed out and returned, and given back to it with the pool.
TCPMessageAllocator::TCPMessageAllocator(unsigned count, unsigned size)
    : totalSize(uint64_t{count} * size), objectSize(size), freeObjects(count) {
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
    if (numFree > 0)
        return freeObjects[--numFree];
    if (firstUnused < totalSize) {
        char* const object = base + firstUnused;
        firstUnused += objectSize;
        return object;
    }
    return nullptr;
}

char* TCPMessageAllocator::aquireObject() {
    std::lock_guard guard(*this);
    return TakeUnderLock();
}

char* TCPMessageAllocator::aquireObjectBelow(size_t maxInUse) {
    std::lock_guard guard(*this);
    if (firstUnused / objectSize - numFree >= maxInUse)
        return nullptr;
    return TakeUnderLock();
}

size_t TCPMessageAllocator::aquireObjects(char** objects, size_t maxCount) {
    std::lock_guard guard(*this);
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
}

void TCPMessageAllocator::unaquireObjects(char* const* objects, size_t count) {
    std::lock_guard guard(*this);
    for (size_t i = 0; i < count; ++i) {
        assert(Contains(objects[i]) && "not a buffer of this pool");
        freeObjects[numFree++] = objects[i];
    }
}

void TCPMessageAllocator::lock() {
    spinLock.lock();
}

void TCPMessageAllocator::unlock() {
    spinLock.unlock();
}

}  // namespace kesh
