#pragma once

#include <boost/container/vector.hpp>

#include <cassert>
#include <cstdint>
#include <utility>

namespace kesh {

// The key of a SlotMap entry: the slot and the generation it had when the entry went in.
// A live key has a generation of 1 or more; {0, 0} names nothing. `Tag` keeps the keys of
// different tables apart.
template <typename Tag>
struct SlotKey {
    uint64_t index = 0;
    uint64_t generation = 0;

    bool IsValid() const { return generation != 0; }
    friend bool operator==(SlotKey const&, SlotKey const&) = default;
};

struct LogicalDeviceTag;
using LogicalDeviceID = SlotKey<LogicalDeviceTag>;

// A table of owned objects addressed by {index, generation} keys. A key stays valid while
// its object lives and never names a later object in the same slot: a reused slot gets the
// next generation. Free slots are reused first in, first out. Values are packed in a dense
// array, so insertion, erasure (which moves the last value into the hole) and lookup take
// constant time. `Owner` is an owning pointer type (std::unique_ptr<T>). Not thread-safe:
// one thread inserts and erases, and no lookup may overlap those.
template <typename Owner, typename Key>
class SlotMap {
public:
    using Pointer = decltype(std::declval<Owner const&>().get());

    struct Entry {
        uint64_t slotIndex;
        Owner value;
    };

    SlotMap() = default;
    ~SlotMap() { Clear(); }
    SlotMap(SlotMap const&) = delete;
    SlotMap& operator=(SlotMap const&) = delete;

    Key Insert(Owner value) {
        if (freeHead == -1) {
            int64_t const index = static_cast<int64_t>(slots.size());
            slots.push_back({static_cast<uint64_t>(index), 0, -1, -1});
            if (values.capacity() < slots.size())
                values.reserve(slots.size());
            freeHead = index;
            freeTail = index;
        }
        Slot& slot = slots[static_cast<size_t>(freeHead)];
        if (freeHead == freeTail)
            freeTail = -1;
        freeHead = slot.nextFree;

        ++slot.generation;
        slot.densePosition = static_cast<int64_t>(values.size());
        slot.nextFree = -1;
        values.push_back({slot.index, std::move(value)});
        return {slot.index, slot.generation};
    }

    // False, with nothing changed, when the key names no live value.
    bool Erase(Key const& key) {
        if (FindSlot(key) == nullptr)
            return false;
        // Taken out first, so that the value is destroyed with the table already consistent.
        Owner erased = Extract(key);
        erased = Owner();
        return true;
    }

    // Removes the value of `key` from the table as Erase does, but hands it to the caller
    // instead of destroying it; an empty owner when the key names no live value.
    Owner Extract(Key const& key) {
        Slot* slot = FindSlot(key);
        if (slot == nullptr)
            return Owner();
        size_t const position = static_cast<size_t>(slot->densePosition);
        Owner extracted = std::move(values[position].value);
        if (position + 1 != values.size()) {
            values[position] = std::move(values.back());
            slots[values[position].slotIndex].densePosition = static_cast<int64_t>(position);
        }
        values.pop_back();

        slot->densePosition = -1;
        slot->nextFree = -1;
        int64_t const index = static_cast<int64_t>(slot->index);
        if (freeTail == -1)
            freeHead = index;
        else
            slots[static_cast<size_t>(freeTail)].nextFree = index;
        freeTail = index;
        return extracted;
    }

    // Null when the key names no live value.
    Pointer Find(Key const& key) const {
        Slot const* slot = const_cast<SlotMap*>(this)->FindSlot(key);
        return slot == nullptr ? nullptr : values[static_cast<size_t>(slot->densePosition)].value.get();
    }

    // Destroys every value, in the order of the dense array; every key goes stale.
    void Clear() {
        slots.clear();
        for (Entry& entry : values)
            entry.value = Owner();
        values.clear();
        freeHead = -1;
        freeTail = -1;
    }

    // The key of a live value, from its entry in GetValues.
    Key GetKey(Entry const& entry) const {
        return {entry.slotIndex, slots[static_cast<size_t>(entry.slotIndex)].generation};
    }

    size_t GetSize() const { return values.size(); }
    // The live values, packed, in no particular order of keys.
    boost::container::vector<Entry> const& GetValues() const { return values; }

private:
    struct Slot {
        uint64_t index;
        uint64_t generation;
        int64_t densePosition;  // -1 while free
        int64_t nextFree;       // -1 at the end of the free list
    };

    Slot* FindSlot(Key const& key) {
        if (key.index >= slots.size())
            return nullptr;
        Slot& slot = slots[static_cast<size_t>(key.index)];
        if (slot.generation != key.generation || slot.densePosition == -1)
            return nullptr;
        return &slot;
    }

    int64_t freeHead = -1;
    int64_t freeTail = -1;
    boost::container::vector<Slot> slots;
    boost::container::vector<Entry> values;
};

}  // namespace kesh
