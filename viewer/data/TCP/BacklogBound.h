#pragma once

#include "VeApi/NetworkMessageLayout.h"

#include <cstddef>
#include <cstdint>
#include <unordered_set>

namespace kesh {

class OutputStreamMemory;

// Bounds the bytes a live connection has received and its decoder not yet taken, so that the
// socket is read on whatever the decoder's pace: the program then never waits on a viewer that
// is reading. Past the bound the records that come (values, activity starts, markers, flows)
// are dropped whole and counted, a dropped start taking its stop with it whenever that comes.
// Kept past the bound: the stops of activities whose start was kept, so that none stays open,
// the messages that announce a counter, channel or recurring activity, which later records
// name, and the program's reports of the records it dropped, which say how many. The bytes
// are framed as they come, a message's first bytes held back until its length, type and
// activity are known, a marker whole (a report is a marker with its count behind the text).
// A length that breaks the format ends the framing: the decoder refuses the stream there, and
// past the bound the bytes are dropped uncounted. The read thread only.
class BacklogBound {
public:
    explicit BacklogBound(size_t maxUntakenBytes) : bound(maxUntakenBytes) {}

    // Appends the received bytes to `untaken`, which holds what the decoder has not taken,
    // less the records dropped. Returns the records dropped by this call.
    uint64_t Append(uint8_t const* bytes, size_t count, OutputStreamMemory& untaken);

    size_t GetBound() const { return bound; }
    // The records dropped so far.
    uint64_t GetDropped() const { return dropped; }

private:
    // Whether the message beginning with `head` (its length, type and activity, or a marker
    // whole) is kept, with `untakenBytes` before it; counts it when not.
    bool Keep(uint8_t const* head, size_t length, size_t untakenBytes);

    size_t const bound;
    // The message under way: its first bytes while fewer than needed have come, then how
    // many of its bytes are still to come and whether they are kept.
    uint8_t head[NetworkMessages::kMaxRecordSize] = {};
    size_t headBytes = 0;
    size_t remaining = 0;
    bool keeping = true;
    bool framed = true;
    uint64_t dropped = 0;
    // The channel and sequence of each activity whose start was dropped and whose stop has
    // not come yet.
    std::unordered_set<uint64_t> droppedStarts;
};

}  // namespace kesh
