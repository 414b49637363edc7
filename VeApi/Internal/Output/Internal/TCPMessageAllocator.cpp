#include "VeApi/Internal/Output/Internal/TCPMessageAllocator.h"

#include <cassert>
#include <mutex>

namespace kesh {
namespace {

constexpr uint64_t kCacheLine = 64;

}  // namespace

// Neither large array is written here: their pages are taken from the system as buffers are
// first handed out and returned, and given back to it with the pool.
TCPMessageAllocator::TCPMessageAllocator(unsigned count, unsigned size)
    : totalSize(uint64_t{count} * size), objectSize(size), buffer(totalSize + kCacheLine),
      base(buffer.get() + (kCacheLine - reinterpret_cast<uintptr_t>(buffer.get()) % kCacheLine) % kCacheLine),
      freeObjects(count) {}

TCPMessageAllocator::~TCPMessageAllocator() = default;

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
