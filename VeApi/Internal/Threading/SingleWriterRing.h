#pragma once

#include "VeApi/Internal/Allocators/LargeBlocks.h"

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace kesh {

// A bounded ring of records between one writer and one reader, without locks: the writer
// fills a slot and publishes it with a release store of its position, the reader takes
// everything published and frees the slots with a release store of its own. Slots are built
// once and reused, so a record that holds a string keeps its capacity.
//
// One writer at a time: a thread of its own, or several threads that take turns under a
// lock of theirs. One reader at a time.
template <typename Record, size_t kCapacity>
class SingleWriterRing {
public:
    SingleWriterRing() : slots(kCapacity) {}
    SingleWriterRing(SingleWriterRing const&) = delete;
    SingleWriterRing& operator=(SingleWriterRing const&) = delete;

    // Writer: the next free slot to fill, or null while the ring is full.
    Record* TryBeginPush() {
        uint64_t const position = head.load(std::memory_order_relaxed);
        if (position - readerPosition >= kCapacity) [[unlikely]] {
            readerPosition = tail.load(std::memory_order_acquire);
            if (position - readerPosition >= kCapacity)
                return nullptr;
        }
        return &slots[position % kCapacity];
    }
    // Writer: publishes the slot that TryBeginPush gave.
    void EndPush() { head.store(head.load(std::memory_order_relaxed) + 1, std::memory_order_release); }
    // Writer: how many records the reader has not taken, refreshed from the reader's position.
    size_t CountPending() {
        readerPosition = tail.load(std::memory_order_acquire);
        return static_cast<size_t>(head.load(std::memory_order_relaxed) - readerPosition);
    }
    // Writer: records pushed since the reader's position was last looked at; at least the
    // number pending, and exactly one more after each push.
    size_t CountPushedSinceLastLook() const {
        return static_cast<size_t>(head.load(std::memory_order_relaxed) - readerPosition);
    }

    // Reader: calls take(record) for every record published so far, oldest first, then
    // frees their slots. Returns how many were taken.
    template <typename Take>
    size_t Drain(Take&& take) {
        uint64_t const from = tail.load(std::memory_order_relaxed);
        uint64_t const to = head.load(std::memory_order_acquire);
        for (uint64_t position = from; position != to; ++position) {
            // The writer's core filled these slots: ask for the coming ones before they're
            // needed, so taking a record doesn't wait for its line. Only published ones: a
            // line the writer is still filling stays with it.
            if (to - position > kPrefetchDistance)
                __builtin_prefetch(&slots[(position + kPrefetchDistance) % kCapacity]);
            take(slots[position % kCapacity]);
        }
        tail.store(to, std::memory_order_release);
        return static_cast<size_t>(to - from);
    }

private:
    static constexpr uint64_t kPrefetchDistance = 4;

    // A ring of a thread's records can be large: in pages of its own, given back to the system
    // when the ring goes.
    LargeVector<Record> slots;
    alignas(64) std::atomic<uint64_t> head{0};
    // The writer's last look at tail: refreshed only when the ring seems full.
    uint64_t readerPosition = 0;
    alignas(64) std::atomic<uint64_t> tail{0};
};

}  // namespace kesh
