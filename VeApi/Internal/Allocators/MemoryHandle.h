#pragma once

#include <cstddef>
#include <cstdint>

namespace kesh {

// A block of memory by its data pointer and size. Two handles are equal when their data
// pointers are, whatever their sizes.
class MemoryHandle {
public:
    MemoryHandle() = default;
    MemoryHandle(std::nullptr_t) {}
    MemoryHandle(void* blockData, uint64_t blockSize) : size(blockSize), data(blockData) {}

    uint64_t GetSize() const { return size; }
    void* GetData() const { return data; }

    bool operator==(MemoryHandle const& other) const { return data == other.data; }
    bool operator==(std::nullptr_t) const { return data == nullptr; }

private:
    uint64_t size = 0;
    void* data = nullptr;
};

}  // namespace kesh
