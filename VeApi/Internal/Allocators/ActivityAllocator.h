#pragma once

#include "VeApi/Internal/Activity.h"

#include <cstddef>

namespace kesh {

// Blocks for a channel's activities: a pool of 128 slots inside the object, then the heap.
// Free slots form a list through their first bytes. Not locked: its channel's lock guards it.
class ActivityAllocator {
public:
    static constexpr size_t kNumSlots = 128;

    ActivityAllocator();
    ActivityAllocator(ActivityAllocator const&) = delete;
    ActivityAllocator& operator=(ActivityAllocator const&) = delete;

    // A block for one Activity; from the heap when every slot is taken.
    void* aquireObject() {
        if (freeList == nullptr) [[unlikely]]
            return AquireFromHeap();
        FreeSlot* slot = freeList;
        freeList = slot->next;
        return slot;
    }
    // Takes a block back: a slot into the free list, a heap block back to the heap.
    void unaquireObject(void* block) {
        if (!containsObject(block)) [[unlikely]]
            return ReleaseToHeap(block);
        auto* slot = static_cast<FreeSlot*>(block);
        slot->next = freeList;
        freeList = slot;
    }
    bool containsObject(void const* block) const {
        auto const* bytes = static_cast<std::byte const*>(block);
        return bytes >= slots && bytes < slots + sizeof(slots);
    }

private:
    struct FreeSlot {
        FreeSlot* next;
    };
    static_assert(sizeof(Activity) >= sizeof(FreeSlot));

    static void* AquireFromHeap();
    static void ReleaseToHeap(void* block);

    alignas(Activity) std::byte slots[kNumSlots * sizeof(Activity)];
    FreeSlot* freeList = nullptr;
};

}  // namespace kesh
