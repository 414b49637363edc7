#include "kesh-core/Tasks/TaskMemoryPool.h"

#include <cassert>
#include <cstring>
#include <new>

namespace kesh {

TaskMemoryPool::TaskMemoryPool() {
    std::memset(memory, 0xFF, kSize);
    // Linked in address order, the first block at the head.
    for (uint32_t i = kNumBlocks; i-- > 0;)
        head = new (memory + i * kBlockSize) FreeBlock{head};
}

void TaskMemoryPool::Lock() {
    while (spin.exchange(true, std::memory_order_acquire)) {
    }
}

void TaskMemoryPool::Unlock() {
    spin.store(false, std::memory_order_release);
}

void* TaskMemoryPool::TryAcquire() {
    Lock();
    FreeBlock* block = head;
    if (block != nullptr)
        head = block->next;
    Unlock();
    return block;
}

void TaskMemoryPool::Release(void* block) {
    assert(Contains(block) && "a block that is not from the task pool was returned to it");
    Lock();
    head = new (block) FreeBlock{head};
    Unlock();
}

bool TaskMemoryPool::Contains(void const* block) const {
    // Below the start the difference wraps to a large value.
    uintptr_t const offset = reinterpret_cast<uintptr_t>(block) - reinterpret_cast<uintptr_t>(memory);
    return offset < kSize && offset % kBlockSize == 0;
}

}  // namespace kesh
