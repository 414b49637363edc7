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
        if (headBytes > 0 || count - at < kDecisionSize) {
            writeRun();
            while (headBytes < HeadNeeded() && at < count)
                head[headBytes++] = bytes[at++];
            runStart = at;
            if (headBytes < HeadNeeded())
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

size_t BacklogBound::HeadNeeded() const {
    if (headBytes < kLengthSize)
        return kLengthSize;
    size_t const length = ReadLength(head);
    return IsValidLength(length) ? std::min(length, kDecisionSize) : kLengthSize;
}

bool BacklogBound::Keep(uint8_t const* start, size_t length, size_t untakenBytes) {
    bool const full = untakenBytes >= bound;
    auto const type = static_cast<NetworkMessageType>(start[2]);
    switch (type) {
        case NetworkMessageType::TCPRecurringActivityStarted:
        case NetworkMessageType::TCPActivityStarted:
        case NetworkMessageType::TCPActivityStopped: {
            if (length < kDecisionSize)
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
        case NetworkMessageType::TCPCounterValueChanged:
        case NetworkMessageType::TCPMarkerAdded:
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
