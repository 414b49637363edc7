/*
 * Stores open activities in start order in blocks copied on write, and finds the oldest with a
 * given ID. push_back and erase write records through Writable, which adds a block or replaces a
 * shared one with a private copy; Share sets the flags that force this. While IDs rise, the
 * records themselves are searched by halving; the first push that breaks the rise builds an index,
 * which later pushes and removals keep in step with the list.
 */
#include "viewer/data/OpenActivityList.h"

#include <algorithm>
#include <bit>
#include <utility>

namespace kesh {

OpenActivityList::OpenActivityList(OpenActivityList const& other)
    : count(other.count),
      rising(other.rising),
      byID(other.byID),
      sequences(other.sequences),
      nextSequence(other.nextSequence) {
    size_t const used = count == 0 ? 0 : PlaceOf(count - 1).block + 1;
    // A set flag means the block is not written in place, so its pointer can be taken as it is.
    // One unset flag among the used blocks has them all copied. An empty list passes with no
    // blocks.
    bool const allShared = std::all_of(other.shared.begin(), other.shared.begin() + static_cast<std::ptrdiff_t>(used),
                                       [](bool flag) { return flag; });
    if (allShared) {
        blocks.assign(other.blocks.begin(), other.blocks.begin() + static_cast<std::ptrdiff_t>(used));
        shared.assign(used, true);
        return;
    }
    for (size_t block = 0, first = 0; block < used; first += CapacityOf(block), ++block) {
        size_t const capacity = CapacityOf(block);
        blocks.push_back(std::make_shared_for_overwrite<OpenActivityValue[]>(capacity));
        shared.push_back(false);
        std::copy_n(other.blocks[block].get(), std::min(capacity, count - first), blocks.back().get());
    }
}

OpenActivityList& OpenActivityList::operator=(OpenActivityList const& other) {
    // The copy is complete before this list gives up its own blocks, so a failed allocation leaves
    // it unchanged.
    if (this != &other)
        *this = OpenActivityList(other);
    return *this;
}

OpenActivityList::OpenActivityList(OpenActivityList&& other) noexcept
    : blocks(std::move(other.blocks)),
      shared(std::move(other.shared)),
      count(std::exchange(other.count, 0)),
      rising(std::exchange(other.rising, true)),
      byID(std::move(other.byID)),
      sequences(std::move(other.sequences)),
      nextSequence(std::exchange(other.nextSequence, 0)) {
    // `blocks` and `shared` must agree in length, so both are emptied along with the count.
    other.blocks.clear();
    other.shared.clear();
    other.byID.clear();
    other.sequences.clear();
}

OpenActivityList& OpenActivityList::operator=(OpenActivityList&& other) noexcept {
    blocks = std::move(other.blocks);
    shared = std::move(other.shared);
    count = std::exchange(other.count, 0);
    rising = std::exchange(other.rising, true);
    byID = std::move(other.byID);
    sequences = std::move(other.sequences);
    nextSequence = std::exchange(other.nextSequence, 0);
    other.blocks.clear();
    other.shared.clear();
    other.byID.clear();
    other.sequences.clear();
    return *this;
}

// Index 50 gives 50 / 16 + 1 = 4, whose bit width 3 means block 2; that starts at 48, so the
// offset is 2. Index 3,532 lies 1,500 past the growing blocks: block 8, offset 476.
OpenActivityList::Place OpenActivityList::PlaceOf(size_t index) {
    if (index < kGrowingTotal) {
        // Block k starts at 16 * (2^k - 1).
        size_t const block = static_cast<size_t>(std::bit_width(index / kFirstBlock + 1)) - 1;
        return {block, index - kFirstBlock * ((size_t{1} << block) - 1)};
    }
    size_t const past = index - kGrowingTotal;
    return {kGrowingBlocks + past / kLargestBlock, past % kLargestBlock};
}

// Adds at most one block, so `index` must not lie beyond the block after the last. References into
// a shared block may dangle afterwards, as its pointer is replaced.
OpenActivityValue& OpenActivityList::Writable(size_t index) {
    Place const place = PlaceOf(index);
    if (place.block == blocks.size()) {
        blocks.push_back(std::make_shared_for_overwrite<OpenActivityValue[]>(CapacityOf(place.block)));
        shared.push_back(false);
    } else if (shared[place.block]) {
        size_t const capacity = CapacityOf(place.block);
        std::shared_ptr<OpenActivityValue[]> own = std::make_shared_for_overwrite<OpenActivityValue[]>(capacity);
        // Only the records still in the list matter.
        size_t const blockStart = index - place.offset;
        // During a push `count` is not raised yet, so the slot about to be written is not copied.
        size_t const used = count > blockStart ? std::min(capacity, count - blockStart) : 0;
        std::copy_n(blocks[place.block].get(), used, own.get());
        blocks[place.block] = std::move(own);
        shared[place.block] = false;
    }
    return blocks[place.block][place.offset];
}

void OpenActivityList::push_back(OpenActivityValue const& value) {
    if (count == 0) {
        byID.clear();
        sequences.clear();
        nextSequence = 0;
    }
    // An equal ID ends the rise too, because the halving search relies on distinct IDs.
    rising = count == 0 || (rising && value.activityID > back().activityID);
    if (!rising) {
        if (!IsIndexed())
            IndexAll();
        byID.emplace(value.activityID, nextSequence);
        sequences.push_back(nextSequence++);
    }
    Writable(count) = value;
    ++count;
    // Blocks past the end that stops left behind stay for the next starts.
}

void OpenActivityList::erase(size_t index) {
    assert(index < count && "an open activity past the list's end");
    // Must come before the shift and the lower count: it reads the ID at `index`, and IsIndexed
    // compares against the old count.
    if (!rising)
        Unindex(index);
    for (size_t i = index; i + 1 < count; ++i) {
        // Taken by value, since Writable may release the block a reference would point into.
        OpenActivityValue const next = (*this)[i + 1];
        Writable(i) = next;
    }
    --count;
}

size_t OpenActivityList::FindOldest(uint64_t activityID, uint64_t& examined) const {
    if (rising) {
        // The IDs are distinct: the first not below the one sought is it, or there is none.
        size_t low = 0;
        size_t high = count;
        while (low < high) {
            size_t const middle = low + (high - low) / 2;
            ++examined;
            if ((*this)[middle].activityID < activityID)
                low = middle + 1;
            else
                high = middle;
        }
        return low < count && (*this)[low].activityID == activityID ? low : count;
    }
    if (IsIndexed()) {
        ++examined;
        // With IDs 5, 9, 5 numbered 0, 1, 2, erasing the first leaves numbers 1, 2; seeking 5 then
        // finds number 2, at index 1.
        auto const oldest = byID.lower_bound({activityID, 0});
        if (oldest == byID.end() || oldest->first != activityID)
            return count;
        // The numbers rise along the list: the one sought is the first not below it.
        size_t low = 0;
        size_t high = count;
        while (low < high) {
            size_t const middle = low + (high - low) / 2;
            ++examined;
            if (sequences[middle] < oldest->second)
                low = middle + 1;
            else
                high = middle;
        }
        return low;
    }
    for (size_t i = 0; i < count; ++i) {
        ++examined;
        if ((*this)[i].activityID == activityID)
            return i;
    }
    return count;
}

void OpenActivityList::IndexAll() {
    byID.clear();
    sequences.resize(count);
    for (size_t i = 0; i < count; ++i) {
        sequences[i] = i;
        byID.emplace((*this)[i].activityID, i);
    }
    // The activity being pushed, not stored yet, takes this number.
    nextSequence = count;
}

void OpenActivityList::Unindex(size_t index) {
    if (!IsIndexed())
        return;
    // The remaining numbers keep their gaps; only their rising order matters.
    byID.erase({(*this)[index].activityID, sequences[index]});
    sequences.erase(sequences.begin() + static_cast<std::ptrdiff_t>(index));
}

OpenActivityList OpenActivityList::Share() {
    OpenActivityList copy;
    size_t const used = count == 0 ? 0 : PlaceOf(count - 1).block + 1;
    copy.blocks.assign(blocks.begin(), blocks.begin() + static_cast<std::ptrdiff_t>(used));
    copy.shared.assign(used, true);
    copy.count = count;
    copy.rising = rising;
    // This list must copy a block before its next write there, or the snapshot would change.
    // Blocks past the end are not handed out and keep their flags.
    std::fill(shared.begin(), shared.begin() + static_cast<std::ptrdiff_t>(used), true);
    return copy;
}

}  // namespace kesh
