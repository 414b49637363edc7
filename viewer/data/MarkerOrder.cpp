#include "viewer/data/MarkerOrder.h"

#include <algorithm>
#include <limits>

namespace kesh {

std::shared_ptr<MarkerOrder::Indices const> MarkerOrder::Update(ArrayProxy<MarkerValue const> rows) {
    // The times of the rows added come from the notes when they cover those rows exactly.
    size_t const firstAdded = seen;
    takenNotes.clear();
    takenNotes.swap(noted);
    bool const useNoted = !notedLost && rows.size() >= seen && takenNotes.size() == rows.size() - seen;
    notedLost = false;
    auto const addedTime = [&](size_t row) { return useNoted ? takenNotes[row - firstAdded] : rows[row].time; };

    if (rows.size() < seen || rows.size() > std::numeric_limits<uint32_t>::max()) {
        seen = 0;
        lastTime = 0;
        order.reset();
        if (rows.size() > std::numeric_limits<uint32_t>::max())
            return nullptr;
    }
    if (rows.size() == seen)
        return order;
    size_t first = seen;
    if (order == nullptr) {
        // Still in order: walk on while the times do not go back.
        while (first < rows.size() && (first == 0 || addedTime(first) >= lastTime))
            lastTime = addedTime(first++);
        if (first == rows.size()) {
            seen = rows.size();
            return nullptr;
        }
    }
    seen = rows.size();

    // The rows before `first` are in order already, as `order` lists them or in row order;
    // the others are sorted and merged in, the earlier rows first at equal times.
    // Sorted by time and row, with each row's time beside it: rows are far apart in memory.
    added.clear();
    for (size_t row = first; row < rows.size(); ++row)
        added.emplace_back(addedTime(row), static_cast<uint32_t>(row));
    std::sort(added.begin(), added.end());
    size_t const oldCount = order != nullptr ? order->size() : first;
    auto const oldAt = [this](size_t position) {
        return order != nullptr ? (*order)[position] : static_cast<uint32_t>(position);
    };

    // The rows listed before the first one later than the earliest added keep their places:
    // their chunks are shared.
    int64_t const earliestAdded = added.front().first;
    size_t low = 0;
    size_t high = oldCount;
    while (low < high) {
        size_t const middle = low + (high - low) / 2;
        if (rows[oldAt(middle)].time <= earliestAdded)
            low = middle + 1;
        else
            high = middle;
    }
    size_t const chunkSize = size_t{1} << chunkShift;
    size_t const sharedChunks = low >> chunkShift;

    auto merged = std::make_shared<Indices>();
    merged->chunkShift = chunkShift;
    merged->chunkMask = chunkSize - 1;
    merged->count = rows.size();
    merged->chunks.reserve((rows.size() + chunkSize - 1) >> chunkShift);
    std::shared_ptr<MarkerIndices::Chunk> chunk;
    auto const append = [&](uint32_t index) {
        if (chunk == nullptr) {
            chunk = std::make_shared<MarkerIndices::Chunk>();
            chunk->reserve(chunkSize);
        }
        chunk->push_back(index);
        if (chunk->size() == chunkSize)
            merged->chunks.push_back(std::move(chunk));
    };
    if (order != nullptr) {
        merged->chunks.assign(order->chunks.begin(), order->chunks.begin() + static_cast<ptrdiff_t>(sharedChunks));
    } else {
        for (size_t position = 0; position < sharedChunks * chunkSize; ++position)
            append(static_cast<uint32_t>(position));
    }
    size_t position = sharedChunks * chunkSize;
    auto next = added.begin();
    while (position < oldCount && next != added.end()) {
        uint32_t const listed = oldAt(position);
        if (next->first < rows[listed].time) {
            append(next++->second);
        } else {
            append(listed);
            ++position;
        }
    }
    for (; position < oldCount; ++position)
        append(oldAt(position));
    for (; next != added.end(); ++next)
        append(next->second);
    if (chunk != nullptr)
        merged->chunks.push_back(std::move(chunk));
    order = std::move(merged);
    return order;
}

}  // namespace kesh
