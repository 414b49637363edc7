#include "VeApi/Internal/Output/Internal/TCPMessageAllocator.h"

#include <cassert>
#include <cstring>
#include <mutex>

namespace kesh {

TCPMessageAllocator::TCPMessageAllocator(unsigned count, unsigned size)
    : totalSize(uint64_t{count} * size), buffer(new char[totalSize]), freeObjects(new char*[count]), numFree(count) {
    std::memset(buffer.get(), 0xFF, totalSize);
    // The top of the stack is the first buffer.
    for (unsigned i = 0; i < count; ++i)
        freeObjects[i] = buffer.get() + uint64_t{count - 1 - i} * size;
}

TCPMessageAllocator::~TCPMessageAllocator() = default;

char* TCPMessageAllocator::aquireObject() {
    std::lock_guard guard(*this);
    return numFree > 0 ? freeObjects[--numFree] : nullptr;
}

size_t TCPMessageAllocator::aquireObjects(char** objects, size_t maxCount) {
    std::lock_guard guard(*this);
    size_t count = 0;
    for (; count < maxCount && numFree > 0; ++count)
        objects[count] = freeObjects[--numFree];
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
