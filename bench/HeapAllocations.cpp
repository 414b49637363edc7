#include "HeapAllocations.h"

#include <atomic>
#include <cstdlib>
#include <new>

namespace {
std::atomic<uint64_t> allocationCount{0};
std::atomic<uint64_t> allocatedBytes{0};
}  // namespace

namespace kesh::bench {

uint64_t GetHeapAllocationCount() {
    return allocationCount.load(std::memory_order_relaxed);
}

uint64_t GetHeapAllocatedBytes() {
    return allocatedBytes.load(std::memory_order_relaxed);
}

}  // namespace kesh::bench

// Kept out of line: gcc would otherwise see free() meet a pointer from operator new.
[[gnu::noinline]] void* operator new(std::size_t size) {
    allocationCount.fetch_add(1, std::memory_order_relaxed);
    allocatedBytes.fetch_add(size, std::memory_order_relaxed);
    if (void* memory = std::malloc(size == 0 ? 1 : size))
        return memory;
    throw std::bad_alloc();
}

[[gnu::noinline]] void operator delete(void* memory) noexcept {
    std::free(memory);
}

[[gnu::noinline]] void operator delete(void* memory, std::size_t) noexcept {
    std::free(memory);
}
