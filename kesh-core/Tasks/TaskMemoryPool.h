#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace kesh {

// A fixed pool of 512 blocks of 128 bytes for task objects, so that queuing a task does not
// go to the heap for it: a block holds a task with a callable of up to 80 bytes. Freed blocks are handed out again last-freed first. Any thread; a
// spin flag guards the free list and is never held while user code runs.
class TaskMemoryPool {
public:
    static constexpr uint32_t kSize = 65536;
    static constexpr uint32_t kBlockSize = 128;
    static constexpr uint32_t kNumBlocks = kSize / kBlockSize;

    TaskMemoryPool();
    TaskMemoryPool(TaskMemoryPool const&) = delete;
    TaskMemoryPool& operator=(TaskMemoryPool const&) = delete;

    // A free block, or null when every block is in use.
    void* TryAcquire();
    // The block must have come from this pool.
    void Release(void* block);
    bool Contains(void const* block) const;

private:
    struct FreeBlock {
        FreeBlock* next;
    };

    void Lock();
    void Unlock();

    alignas(kBlockSize) std::byte memory[kSize];
    // Guarded by the spin flag.
    FreeBlock* head = nullptr;
    std::atomic<bool> spin{false};
};

}  // namespace kesh
