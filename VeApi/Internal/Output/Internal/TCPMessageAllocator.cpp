#include "VeApi/Internal/Output/Internal/TCPMessageAllocator.h"

#include <cassert>
#include <cstring>
#include <mutex>

namespace kesh {

TCPMessageAllocator::TCPMessageAllocator(unsigned count, unsigned size)
    : totalSize(uint64_t{count} * size), buffer(new char[totalSize]), head(count > 0 ? buffer.get() : nullptr) {
    assert(size >= sizeof(char*) && "a buffer must hold the free-list link");
    std::memset(buffer.get(), 0xFF, totalSize);
    for (unsigned i = 0; i < count; ++i) {
        char* object = buffer.get() + uint64_t{i} * size;
        WriteLink(object, i + 1 < count ? object + size : nullptr);
    }
}

TCPMessageAllocator::~TCPMessageAllocator() = default;

char* TCPMessageAllocator::aquireObject() {
    std::lock_guard guard(*this);
    char* object = head;
    if (object != nullptr)
        head = ReadLink(object);
    return object;
}

size_t TCPMessageAllocator::aquireObjects(char** objects, size_t maxCount) {
    std::lock_guard guard(*this);
    size_t count = 0;
    for (; count < maxCount && head != nullptr; ++count) {
        objects[count] = head;
        head = ReadLink(head);
    }
    return count;
}

void TCPMessageAllocator::unaquireObject(char* object) {
    assert(object >= buffer.get() && object < buffer.get() + totalSize && "not a buffer of this pool");
    std::lock_guard guard(*this);
    WriteLink(object, head);
    head = object;
}

void TCPMessageAllocator::unaquireObjects(char* const* objects, size_t count) {
    std::lock_guard guard(*this);
    for (size_t i = 0; i < count; ++i) {
        assert(objects[i] >= buffer.get() && objects[i] < buffer.get() + totalSize && "not a buffer of this pool");
        WriteLink(objects[i], head);
        head = objects[i];
    }
}

void TCPMessageAllocator::lock() {
    spinLock.lock();
}

void TCPMessageAllocator::unlock() {
    spinLock.unlock();
}

char* TCPMessageAllocator::ReadLink(char const* object) {
    char* next;
    std::memcpy(&next, object, sizeof(next));
    return next;
}

void TCPMessageAllocator::WriteLink(char* object, char* next) {
    std::memcpy(object, &next, sizeof(next));
}

}  // namespace kesh
