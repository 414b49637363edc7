#pragma once

#include "kesh-core/Time.h"

#include <cassert>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <memory>
#include <set>
#include <utility>
#include <vector>

namespace kesh {

// An activity that has started and not yet stopped. In memory only.
struct OpenActivityValue {
    enum Kind : uint32_t { Recurring = 0, Named = 1 };

    uint64_t activityID;  // identifies it among the open activities of its channel
    Time start;
    uint8_t level;                 // activities already open on the channel when it started
    uint32_t recurringIDOrName;    // recurring activity ID, or name offset in "Strings.bin"
    uint8_t colour[4];             // blended colour of a named activity; zero for a recurring one
    Kind kind;
};

// The open activities of one channel in start order (the last is the innermost), kept in
// blocks that read snapshots share: a snapshot's copy (Share) takes the block pointers, not
// the activities, and the store never writes into a block it has shared: it writes into a
// copy of that block instead. A program that keeps a million activities open thus costs
// their records once, however many snapshots are alive. The first block holds 16
// activities, each next one twice as many, up to 1,024.
//
// The store's thread writes its list; a shared copy is never written and may be read by
// any number of threads.
class OpenActivityList {
public:
    class Iterator {
    public:
        using iterator_category = std::forward_iterator_tag;
        using value_type = OpenActivityValue;
        using difference_type = std::ptrdiff_t;
        using pointer = OpenActivityValue const*;
        using reference = OpenActivityValue const&;

        Iterator() = default;
        Iterator(OpenActivityList const* owner, size_t at) : list(owner), index(at) {}
        reference operator*() const { return (*list)[index]; }
        pointer operator->() const { return &(*list)[index]; }
        Iterator& operator++() {
            ++index;
            return *this;
        }
        Iterator operator++(int) {
            Iterator const before = *this;
            ++index;
            return before;
        }
        bool operator==(Iterator const& other) const { return index == other.index; }

    private:
        OpenActivityList const* list = nullptr;
        size_t index = 0;
    };

    OpenActivityList() = default;
    // A copy of a shared copy shares its blocks too; a copy of the store's own list copies
    // the records, since the store goes on writing into its blocks.
    OpenActivityList(OpenActivityList const& other);
    OpenActivityList& operator=(OpenActivityList const& other);
    OpenActivityList(OpenActivityList&& other) noexcept;
    OpenActivityList& operator=(OpenActivityList&& other) noexcept;
    ~OpenActivityList() = default;

    size_t size() const { return count; }
    bool empty() const { return count == 0; }
    OpenActivityValue const& operator[](size_t index) const {
        assert(index < count && "an open activity past the list's end");
        Place const place = PlaceOf(index);
        return blocks[place.block][place.offset];
    }
    OpenActivityValue const& back() const { return (*this)[count - 1]; }
    Iterator begin() const { return Iterator(this, 0); }
    Iterator end() const { return Iterator(this, count); }

    // The store's thread, on its own list only.
    void push_back(OpenActivityValue const& value);
    void pop_back() {
        assert(count > 0 && "no open activity to remove");
        if (!rising)
            Unindex(count - 1);
        --count;
    }
    // Removes the activity at `index`, keeping the order of the others.
    void erase(size_t index);
    // The index of the first activity, from the oldest, with this ID; size() when none.
    // `examined` grows by the entries looked at. The search halves the list at each step
    // instead of walking it, whatever the order of the IDs, so that stopping a million nested
    // activities from the innermost out costs no more than starting them.
    size_t FindOldest(uint64_t activityID, uint64_t& examined) const;
    // A copy for a read snapshot, sharing every block; from now on this list writes into
    // copies of them.
    OpenActivityList Share();

    // What finding an activity whatever the IDs' order takes beside each open activity, at
    // most: a tree node and a number.
    static constexpr size_t kIndexBytesPerActivity = 80;

private:
    static constexpr size_t kFirstBlock = 16;
    static constexpr size_t kGrowingBlocks = 7;    // 16 to 1,024
    static constexpr size_t kGrowingTotal = 2032;  // 16 * (2^7 - 1)
    static constexpr size_t kLargestBlock = 1024;

    struct Place {
        size_t block;
        size_t offset;
    };
    static Place PlaceOf(size_t index);
    static size_t CapacityOf(size_t block) { return block < kGrowingBlocks ? kFirstBlock << block : kLargestBlock; }
    // The record at `index` for writing, its block first made this list's own.
    OpenActivityValue& Writable(size_t index);

    std::vector<std::shared_ptr<OpenActivityValue[]>> blocks;
    // Per block: a snapshot may hold it, so it is copied before a write. The writer's alone.
    std::vector<bool> shared;
    size_t count = 0;
    // Each activity's ID is above the one before it. Removing keeps it; a start with an ID
    // not above the newest one ends it until the list is empty again.
    bool rising = true;

    // Numbers the activities so far and keeps them by ID.
    void IndexAll();
    // Drops the activity at `index` from the index.
    void Unindex(size_t index);
    bool IsIndexed() const { return !rising && sequences.size() == count; }

    // While the IDs don't rise, the list numbers its activities in start order and keeps them
    // by (ID, number): the oldest of an ID is the first of its entries, and its index is found
    // among the numbers, which rise along the list. Built when the IDs first fail to rise. A
    // copy for a snapshot has none (a snapshot searches nothing; should it, it walks).
    std::set<std::pair<uint64_t, uint64_t>> byID;  // (activity ID, number)
    std::vector<uint64_t> sequences;                // each activity's number, in list order
    uint64_t nextSequence = 0;
};

}  // namespace kesh
