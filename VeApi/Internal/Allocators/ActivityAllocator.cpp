#include "VeApi/Internal/Allocators/ActivityAllocator.h"

#include <new>

namespace kesh {

ActivityAllocator::ActivityAllocator() {
    // Linked in address order, so the first activities take the first slots.
    for (size_t i = kNumSlots; i-- > 0;) {
        auto* slot = new (slots + i * sizeof(Activity)) FreeSlot;
        slot->next = freeList;
        freeList = slot;
    }
}

void* ActivityAllocator::AquireFromHeap() {
    return ::operator new(sizeof(Activity));
}

void ActivityAllocator::ReleaseToHeap(void* block) {
    ::operator delete(block);
}

}  // namespace kesh
