#pragma once

#include "viewer/data/TableRows.h"

#include "kesh-core/ArrayProxy.h"

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

namespace kesh {

// A list of marker row indices by ascending time, as a read snapshot holds it: cut into
// chunks of equal size, which the lists made later share where they did not change. Never
// changed once handed out.
class MarkerIndices {
public:
    size_t size() const { return count; }
    uint32_t operator[](size_t position) const { return (*chunks[position >> chunkShift])[position & chunkMask]; }

private:
    friend class MarkerOrder;
    using Chunk = std::vector<uint32_t>;

    std::vector<std::shared_ptr<Chunk const>> chunks;
    size_t count = 0;
    uint32_t chunkShift = 0;
    size_t chunkMask = 0;
};

// The time order of one bucket's markers, brought up to date with each read snapshot so that
// the timeline finds the markers of a pixel column by binary search instead of looking at
// every one. Programs and imports store their markers in time order as a rule, and then only
// the count and the last time are kept; from the first row that lies earlier than one before
// it on, the row indices by ascending time. Rows come late only by a little, as when several
// threads of a program send theirs: a new list shares the chunks of the last one that lie
// before the earliest row added, so that an update costs about the rows added and a chunk,
// not the rows of the whole bucket. The data source's thread only.
class MarkerOrder {
public:
    using Indices = MarkerIndices;
    static constexpr uint32_t kChunkShift = 12;

    // `shift`: the chunks of the lists hold 2^shift indices.
    explicit MarkerOrder(uint32_t shift = kChunkShift) : chunkShift(shift) {}

    // The order of `rows`, the rows of the last call with any appended since: null when they
    // are in time order, else the index of every row by ascending time, equal times in row
    // order. Looks at the appended rows only, and merges them into a new list when they are
    // out of order; lists handed out earlier never change. Fewer rows than last time (a table
    // read anew) are ordered from the start; a table past 2^32 rows is taken as in order.
    std::shared_ptr<Indices const> Update(ArrayProxy<MarkerValue const> rows);
    // The time of a row appended since the last update, in row order: the next update then
    // orders the rows added by these times instead of reading rows just written through a new
    // mapping, which costs a page fault a page. Used only when every row added was noted;
    // past kMaxNoted rows the times are let go.
    void NoteAppended(int64_t time) {
        if (noted.size() < kMaxNoted) [[likely]]
            noted.push_back(time);
        else
            notedLost = true;
    }
    static constexpr size_t kMaxNoted = size_t{1} << 20;

private:
    uint32_t chunkShift;
    uint64_t seen = 0;
    // The time of the last row seen, while they are in order.
    int64_t lastTime = 0;
    std::shared_ptr<Indices const> order;
    // The times noted since the last update; all of them unless notedLost.
    std::vector<int64_t> noted;
    bool notedLost = false;
    // The notes an update takes; kept for its storage.
    std::vector<int64_t> takenNotes;
    // The times and indices of the rows an update adds; kept for its storage.
    std::vector<std::pair<int64_t, uint32_t>> added;
};

}  // namespace kesh
