#include "viewer/data/TCP/BacklogBound.h"

#include "VeApi/NetworkMessageLayout.h"
#include "kesh-core/IO/OutputStreamMemory.h"

#include <algorithm>

namespace kesh {

namespace {

constexpr size_t kLengthSize = 2;

size_t ReadLength(uint8_t const* bytes) {
    return bytes[0] | size_t{bytes[1]} << 8;
}

bool IsValidLength(size_t length) {
    return length >= NetworkMessages::kRecordHeaderSize && length <= NetworkMessages::kMaxRecordSize;
}

// The length, then the type.
constexpr size_t kTypeEnd = 3;
// The length, the type, and for an activity's start or stop its channel and sequence.
constexpr size_t kActivityDecisionSize = 11;

// How many of a message's first bytes decide on it, of which `available` lie at `start`: its
// length, then its type, then a marker's whole (it may be a report of drops), of any other
// its activity. A broken length decides at once.
size_t BytesToDecide(uint8_t const* start, size_t available) {
    if (available < kLengthSize)
        return kLengthSize;
    size_t const length = ReadLength(start);
    if (!IsValidLength(length))
        return kLengthSize;
    if (available < kTypeEnd)
        return kTypeEnd;
    if (static_cast<NetworkMessageType>(start[2]) == NetworkMessageType::TCPMarkerAdded)
        return length;
    return std::min(length, kActivityDecisionSize);
}

}  // namespace

uint64_t BacklogBound::Append(uint8_t const* bytes, size_t count, OutputStreamMemory& untaken) {
    uint64_t const droppedBefore = dropped;
    // Bytes from runStart to at are kept and not yet written: kept messages go out in runs.
    size_t at = 0;
    size_t runStart = 0;
    auto const writeRun = [&] {
        if (at > runStart)
            untaken.WriteBytes(bytes + runStart, at - runStart);
        runStart = at;
    };
    while (at < count) {
        if (!framed) {
            // Past a broken length nothing is framed: the bound alone decides.
            if (untaken.GetWriteLocation() + (at - runStart) >= bound) {
                writeRun();
                runStart = count;
            }
            at = count;
            break;
        }
        if (remaining > 0) {
            size_t const part = std::min(remaining, count - at);
            at += part;
            remaining -= part;
            if (!keeping)
                runStart = at;
            continue;
        }
        // A message starts here. Its beginning is looked at in place when this read holds
        // it, else gathered over the reads that bring it.
        uint8_t const* start = bytes + at;
        size_t held = 0;
        if (headBytes > 0 || count - at < BytesToDecide(start, count - at)) {
            writeRun();
            while (headBytes < BytesToDecide(head, headBytes) && at < count)
                head[headBytes++] = bytes[at++];
            runStart = at;
            if (headBytes < BytesToDecide(head, headBytes))
                break;
            start = head;
            held = headBytes;
            headBytes = 0;
        }
        size_t const length = ReadLength(start);
        if (!IsValidLength(length)) {
            framed = false;
            untaken.WriteBytes(head, held);
            continue;
        }
        keeping = Keep(start, length, untaken.GetWriteLocation() + (at - runStart));
        if (keeping)
            untaken.WriteBytes(head, held);
        else
            writeRun();
        remaining = length - held;
    }
    writeRun();
    return dropped - droppedBefore;
}

bool BacklogBound::Keep(uint8_t const* start, size_t length, size_t untakenBytes) {
    bool const full = untakenBytes >= bound;
    auto const type = static_cast<NetworkMessageType>(start[2]);
    switch (type) {
        case NetworkMessageType::TCPRecurringActivityStarted:
        case NetworkMessageType::TCPActivityStarted:
        case NetworkMessageType::TCPActivityStopped: {
            if (length < kActivityDecisionSize)
                return true;  // too short for its fields: the decoder refuses it
            // The channel and the 48-bit sequence, as they lie in the message.
            uint64_t activity = 0;
            for (size_t i = 0; i < 8; ++i)
                activity |= uint64_t{start[3 + i]} << (8 * i);
            if (type == NetworkMessageType::TCPActivityStopped) {
                if (droppedStarts.empty() || droppedStarts.erase(activity) == 0)
                    return true;
            } else {
                if (!full)
                    return true;
                droppedStarts.insert(activity);
            }
            break;
        }
        case NetworkMessageType::TCPMarkerAdded: {
            NetworkMessages::DropReport report;
            if (!full || NetworkMessages::ReadDropReport(start + kLengthSize, length - kLengthSize, report))
                return true;
            break;
        }
        case NetworkMessageType::TCPCounterValueChanged:
        case NetworkMessageType::TCPFlowAdded:
            if (!full)
                return true;
            break;
        default: return true;
    }
    ++dropped;
    return false;
}

}  // namespace kesh
