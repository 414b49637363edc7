/*
 * Cuts the bytes received from a connection into length-prefixed messages, checks each and writes
 * it to the session store. A pass first joins a message split between two passes, then decodes the
 * others in place and keeps an incomplete tail for the next pass. AnchorTime ties the program's
 * clock to the local one once; later times and the number of buckets are measured against that
 * pair. A fault sets the status, after which arriving bytes are taken but not decoded. Drops the
 * program reports are summed up and logged at intervals.
 */
#include "viewer/data/TCP/TCPDataProcessor.h"

#include "viewer/data/ProfilerData.h"
#include "viewer/data/TCP/InputStreamRegionMerger.h"

#include "VeApi/NetworkMessageLayout.h"
#include "kesh-core/Logging/Logger.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <string>
#include <string_view>

namespace kesh {

namespace {

using NetworkMessages::ReadLittle;
using NetworkMessages::ReadWireTime;

// The length counts this field too: a message of length 23 has 21 bytes behind it, and 21 is the
// size that DecodePayload gets.
constexpr uint32_t kLengthSize = 2;
// Messages decoded between two looks at the flag that ends passes.
constexpr uint32_t kMessagesBetweenLooks = 4096;
constexpr uint16_t kInvalidID = 0xFFFF;

uint32_t ReadLength(uint8_t const* bytes) {
    return static_cast<uint32_t>(ReadLittle(bytes, kLengthSize));
}

// The view points into the message and lasts only as long as its buffer. The offset must not
// exceed the size, or the unsigned difference wraps; DecodePayload therefore checks the fixed size
// before it takes a name.
std::string_view NameFrom(uint8_t const* payload, uint32_t size, uint32_t offset) {
    return {reinterpret_cast<char const*>(payload + offset), size - offset};
}

}  // namespace

namespace {

// The counts come from the stream, so a sum may exceed 64 bits: UINT64_MAX - 1 plus 5 gives
// UINT64_MAX instead of wrapping to a small number.
uint64_t SaturatingSum(uint64_t a, uint64_t b) {
    uint64_t sum = 0;
    return __builtin_add_overflow(a, b, &sum) ? UINT64_MAX : sum;
}

}  // namespace

TCPDataProcessor::TCPDataProcessor(ITCPReceivedData& receivedData, ProfilerData& sessionStore, Clock clock)
    : source(&receivedData), store(&sessionStore), now(clock), bulk(sessionStore.strings) {}

TCPDataProcessor::~TCPDataProcessor() {
    // Writes the drops that the interval between log lines was still holding back.
    LogReportedDrops();
}

uint64_t TCPDataProcessor::ProcessNewData() {
    uint64_t const newBytes = DecodePass();
    // Asked after every pass, not only when a report comes, so that drops held back by the
    // interval are logged even if no further report follows.
    LogReportedDropsWhenDue();
    return newBytes;
}

uint64_t TCPDataProcessor::DecodePass() {
    if (!writeInBulk || status != Status::Ok)
        return DecodeNewData();
    store->GatherRowsInto(&bulk);
    uint64_t const newBytes = DecodeNewData();
    // Detached before the flush, which then writes what the pass gathered. The flush is the first
    // operand of the condition below, so it runs whatever the status is; if it fails, StoreFailed
    // replaces even a Malformed status.
    store->GatherRowsInto(nullptr);
    // Also after a malformed message: what came before it is stored.
    if (!bulk.Flush() && status != Status::StoreFailed)
        Fail(Status::StoreFailed, "", streamPosition, 0);
    return newBytes;
}

uint64_t TCPDataProcessor::DecodeNewData() {
    // The leftover is copied out because the buffer itself goes to the source in exchange for the
    // received bytes.
    aside.assign(buffer.begin(), buffer.end());
    buffer.clear();
    buffer = source->GetAvailableData(std::move(buffer));
    uint64_t const newBytes = buffer.size();
    if (newBytes == 0) {
        // Copied back, not swapped: the buffer keeps the room of the one it was traded for.
        buffer.assign(aside.begin(), aside.end());
        return 0;
    }
    if (status != Status::Ok) {
        // Nothing after a fault is decoded; the bytes are only taken so the sender isn't held.
        streamPosition += newBytes;
        buffer.clear();
        return newBytes;
    }
    // Read once the bytes are here: the program wrote every one of them before this reading.
    passStart = now();
    UpdateLatestTime();

    size_t cursor = 0;
    // The stream position still stands at the first leftover byte, since a pass advances it only
    // past decoded messages. The leftover is therefore added wherever this block gives up on the
    // stream.
    uint64_t const leftover = aside.size();
    if (leftover > 0) {
        // The message that began in the leftover, its length field possibly split too.
        InputStreamRegionMerger merged(aside.data(), leftover, buffer.data(), newBytes);
        uint8_t lengthBytes[kLengthSize];
        if (merged.ReadBytes(lengthBytes, kLengthSize) != kLengthSize) {
            buffer.insert(buffer.begin(), aside.begin(), aside.end());
            return newBytes;
        }
        uint32_t const length = ReadLength(lengthBytes);
        if (!IsValidLength(length, streamPosition)) {
            buffer.clear();
            streamPosition += leftover + newBytes;
            return newBytes;
        }
        if (length > leftover + newBytes) {
            // The message needs more than has come so far. The leftover goes back in front of the
            // new bytes, in stream order, and the next pass tries again with the longer run.
            buffer.insert(buffer.begin(), aside.begin(), aside.end());
            return newBytes;
        }
        std::array<uint8_t, NetworkMessages::kMaxRecordSize> message;
        // The length field has been read already, so the merged stream stands at the type byte.
        // IsValidLength has capped the length at the size of this array.
        merged.ReadBytes(message.data(), length - kLengthSize);
        if (!DecodePayload(message.data(), length - kLengthSize, streamPosition)) {
            buffer.clear();
            streamPosition += leftover + newBytes;
            return newBytes;
        }
        // The part of the message that lay in the new bytes: with 5 bytes left over and a length
        // of 23, decoding goes on at byte 18. This needs a leftover shorter than the message,
        // which is what the loop below leaves unless the flag ends the pass.
        cursor = length - leftover;
        streamPosition += length;
    }

    size_t const end = buffer.size();
    uint32_t untilLook = kMessagesBetweenLooks;
    while (end - cursor >= kLengthSize) {
        // The clock and the flag are looked at once in 4096 messages to keep the loop cheap. When
        // the flag ends the pass, the undecoded bytes stay in the buffer.
        if (--untilLook == 0) [[unlikely]] {
            if (endPasses != nullptr && endPasses->load(std::memory_order_acquire))
                break;
            if (AreBucketsFarAheadOfTime(streamPosition)) {
                cursor = end;
                break;
            }
            untilLook = kMessagesBetweenLooks;
        }
        uint32_t const length = ReadLength(buffer.data() + cursor);
        if (!IsValidLength(length, streamPosition)) {
            cursor = end;
            break;
        }
        // The rest of this message has not come yet; its first bytes become the next pass's
        // leftover.
        if (end - cursor < length)
            break;
        if (!DecodePayload(buffer.data() + cursor + kLengthSize, length - kLengthSize, streamPosition)) {
            cursor = end;
            break;
        }
        cursor += length;
        streamPosition += length;
    }
    // A pass of fewer than 4096 messages never reaches the look inside the loop, so the buckets
    // are checked here as well. The status is tested first so that a second fault isn't logged
    // over the first.
    if (status == Status::Ok && AreBucketsFarAheadOfTime(streamPosition))
        cursor = end;
    if (status != Status::Ok)
        streamPosition += end - cursor;
    buffer.erase(buffer.begin(), buffer.begin() + static_cast<ptrdiff_t>(cursor));
    return newBytes;
}

bool TCPDataProcessor::IsValidLength(uint32_t length, uint64_t streamOffset) {
    // The upper bound lets a split message fit the fixed array it is joined in. The lower one
    // ensures that a type byte follows the length and that the cursor moves on.
    if (length >= NetworkMessages::kRecordHeaderSize && length <= NetworkMessages::kMaxRecordSize)
        return true;
    Fail(Status::Malformed, "a message length out of range", streamOffset, length);
    return false;
}

bool TCPDataProcessor::AreBucketsFarAheadOfTime(uint64_t streamOffset) {
    // Two buckets are allowed for each second since the clocks were tied, and none before that.
    // After 10 s, 20 buckets pass at once; of 100 buckets, 80 count as ahead, which at an average
    // of 1 MiB makes 80 MiB to hold against the limits below.
    uint64_t const seconds = anchored ? static_cast<uint64_t>(std::max<int64_t>((now() - anchorClock).GetNanos(), 0)) /
                                            1'000'000'000
                                      : 0;
    uint64_t const buckets = store->buckets.size();
    if (buckets <= 2 * seconds) [[likely]]
        return false;
    // The buckets past the pace, each taking the average bucket's disk: many counters make
    // every bucket's initial values large.
    uint64_t const aheadBytes = (buckets - 2 * seconds) * (store->bucketDiskBytes / buckets);
    // Both limits must be passed: a fixed allowance, and one that grows with the bytes the stream
    // has brought. Dividing the disk bytes avoids the overflow that multiplying the stream offset
    // could cause.
    if (aheadBytes <= freeBucketBytes || aheadBytes / kDiskBytesPerStreamByte <= streamOffset)
        return false;
    Fail(Status::Malformed, "one-second buckets that take the disk far ahead of the data", streamOffset,
         static_cast<uint32_t>(std::min<size_t>(buckets, UINT32_MAX)));
    return true;
}

void TCPDataProcessor::UpdateLatestTime() {
    if (!anchored)
        return;
    int64_t const elapsed = std::max<int64_t>((passStart - anchorClock).GetNanos(), 0);
    // A thousandth of the elapsed time is added so that a program clock running slightly fast
    // isn't refused in a long session: after 1000 s, the limit is 1001 s past the anchor plus the
    // fixed allowance.
    latestTime = anchorTime + elapsed + elapsed / 1000 + kMaxTimeAhead.GetNanos();
}

// Reached only for a time that IsTimeInSession refused. The first such time is accepted whatever
// its value and paired with the local clock of this pass; once that pair exists, a refused time is
// a fault.
bool TCPDataProcessor::AnchorTime(Time time, uint64_t streamOffset) {
    if (!anchored) {
        anchored = true;
        anchorTime = time.GetNanos();
        anchorClock = passStart;
        UpdateLatestTime();
        return true;
    }
    // The seconds ahead are rounded down and one is added, so 2.5 s past the limit is logged as 3,
    // and even a fraction of a second doesn't show as 0.
    Fail(Status::Malformed, "a time ahead of the program's clock, by seconds", streamOffset,
         static_cast<uint32_t>(std::min<int64_t>((time.GetNanos() - latestTime) / 1'000'000'000 + 1, UINT32_MAX)));
    return false;
}

void TCPDataProcessor::Fail(Status failure, char const* reason, uint64_t streamOffset, uint32_t value) {
    status = failure;
    // For a failed store neither the reason nor the value is logged, which is why such callers
    // pass an empty reason.
    if (failure == Status::StoreFailed) {
        Logger::Instance().Print(LogLevel::Error, KESH_LOCATION,
                                 "The session store can't take more data, ending the connection at byte ",
                                 streamOffset, ".");
        return;
    }
    Logger::Instance().Print(LogLevel::Error, KESH_LOCATION, "Malformed TCP stream at byte ", streamOffset, ": ",
                             reason, " (", value, "), ending the connection.");
}

bool TCPDataProcessor::DecodePayload(uint8_t const* p, uint32_t size, uint64_t streamOffset) {
    auto const type = static_cast<NetworkMessageType>(p[0]);
    size_t const fixedSize = NetworkMessages::GetFixedRecordSize(type);
    if (fixedSize == 0) {
        Fail(Status::Malformed, "an unknown message type", streamOffset, p[0]);
        return false;
    }
    // The fixed size includes the length field and this size doesn't. The test must come before
    // the field readers below, which check no bounds themselves.
    if (size + kLengthSize < fixedSize) {
        Fail(Status::Malformed, "a message shorter than its fields, of type", streamOffset, p[0]);
        return false;
    }
    auto const u16 = [p](uint32_t offset) { return static_cast<uint16_t>(ReadLittle(p + offset, 2)); };
    auto const u32 = [p](uint32_t offset) { return static_cast<uint32_t>(ReadLittle(p + offset, 4)); };
    auto const time = [p](uint32_t offset) { return Time(ReadWireTime(p + offset)); };
    auto const sequence = [p](uint32_t offset) { return ReadLittle(p + offset, NetworkMessages::kSequenceNumberSize); };
    auto const validID = [&](uint16_t id) {
        if (id != kInvalidID)
            return true;
        Fail(Status::Malformed, "the invalid identifier in a message of type", streamOffset, p[0]);
        return false;
    };
    auto const knownCounter = [&](uint16_t id) {
        // An identifier is marked as announced only after validID accepted it, so this test
        // refuses 0xFFFF as well.
        if (announcedCounters.test(id)) [[likely]]
            return true;
        Fail(Status::Malformed, "a value of a counter not announced", streamOffset, id);
        return false;
    };
    auto const knownChannel = [&](uint16_t id) {
        if (announcedChannels.test(id)) [[likely]]
            return true;
        Fail(Status::Malformed, "an activity on a channel not announced", streamOffset, id);
        return false;
    };
    // The callers test identifiers before this, so a message refused for its counter or channel
    // can't become the one that ties the clocks.
    auto const inSession = [&](Time t) { return IsTimeInSession(t) || AnchorTime(t, streamOffset); };

    bool stored = true;
    switch (type) {
        case NetworkMessageType::TCPCounterAdded:
            if (!validID(u16(1)))
                return false;
            stored = store->AddCounter(u16(1), NameFrom(p, size, 7), u32(3));
            announcedCounters.set(u16(1));
            break;
        case NetworkMessageType::TCPCounterValueChanged: {
            uint16_t const counter = u16(1);
            Time const at = time(3);
            if (!knownCounter(counter) || !inSession(at))
                return false;
            // Copied because the float lies at offset 10, behind a 7-byte time, where it need not
            // be aligned.
            float value;
            std::memcpy(&value, p + 10, sizeof(value));
            stored = store->AddCounterValue(counter, at, value);
            break;
        }
        case NetworkMessageType::TCPActivityChannelAdded:
            if (!validID(u16(1)))
                return false;
            stored = store->AddActivityChannel(u16(1), NameFrom(p, size, 7), u32(3));
            announcedChannels.set(u16(1));
            break;
        case NetworkMessageType::TCPRecurringActivityAdded:
            stored = store->AddRecurringActivity(u32(1), NameFrom(p, size, 9), u32(5));
            // Recurring activities are checked by row count instead of a set of bits: with three
            // rows, a start may name 0 to 2.
            announcedRecurring = store->liveRecurring.GetRowCount();
            break;
        case NetworkMessageType::TCPRecurringActivityStarted:
        case NetworkMessageType::TCPActivityStarted:
        case NetworkMessageType::TCPActivityStopped: {
            // The three share their first fields: channel, sequence number and time.
            uint16_t const channel = u16(1);
            Time const at = time(9);
            if (!knownChannel(channel) || !inSession(at))
                return false;
            uint64_t const activity = sequence(3);
            // Only starts are held to the ceiling, since a stop opens nothing. This bounds what a
            // stream of starts without stops can make the store keep.
            if (type != NetworkMessageType::TCPActivityStopped &&
                store->openActivityCount >= store->openActivityCeiling) [[unlikely]] {
                Fail(Status::Malformed, "more activities open at once than the viewer keeps", streamOffset,
                     static_cast<uint32_t>(std::min<size_t>(store->openActivityCeiling, UINT32_MAX)));
                return false;
            }
            if (type == NetworkMessageType::TCPActivityStopped) {
                stored = store->ActivityStopped(channel, activity, at);
            } else if (type == NetworkMessageType::TCPActivityStarted) {
                stored = store->ActivityStarted(channel, activity, at, NameFrom(p, size, 20), u32(16));
            } else {
                uint32_t const recurring = u32(16);
                if (recurring >= announcedRecurring) {
                    Fail(Status::Malformed, "a start of a recurring activity not announced", streamOffset, recurring);
                    return false;
                }
                stored = store->ActivityStarted(channel, activity, at, recurring);
            }
            break;
        }
        case NetworkMessageType::TCPMarkerAdded: {
            // The text and its NUL lie within the message and within the longest text.
            constexpr uint32_t kTextOffset = 8;
            // The end of the text is searched for here because AddMarker gets a bare C string. It
            // need not be the message's last byte: a drop report carries its count behind it.
            size_t const room = std::min<size_t>(size - kTextOffset, NetworkMessages::kMaxMarkerTextSize + 1);
            if (std::memchr(p + kTextOffset, 0, room) == nullptr) {
                Fail(Status::Malformed, "a marker text without its end, of bytes", streamOffset, size - kTextOffset);
                return false;
            }
            Time const at = time(1);
            if (!inSession(at))
                return false;
            stored = store->AddMarker(at, reinterpret_cast<char const*>(p + kTextOffset));
            // Its time in the session: the program's clock is anchored.
            if (stored)
                NoteDropReport(p, size);
            break;
        }
        case NetworkMessageType::TCPFlowAdded: {
            Time const start = time(1);
            Time const stop = time(8);
            // Channels only need to be valid: the program queues a flow apart from its
            // channels' records, so a flow may overtake the announcement of a channel added
            // just before; such a flow's row is merely not drawn.
            if (!validID(u16(15)) || !validID(u16(17)))
                return false;
            if (stop < start) {
                Fail(Status::Malformed, "a flow that ends before it starts, by ns", streamOffset,
                     static_cast<uint32_t>(std::min<int64_t>((start - stop).GetNanos(), UINT32_MAX)));
                return false;
            }
            // The start is no later than the stop at this point, so a stop within the limit covers
            // both.
            if (!inSession(stop))
                return false;
            DataBucket* bucket = store->FindOrCreateBucket({start, stop});
            FlowValue* row = bucket != nullptr ? bucket->flows.Append() : nullptr;
            stored = row != nullptr;
            if (stored) {
                *row = {start.GetNanos(), u16(15), p[19], 0, stop.GetNanos(), u16(17), p[20], 0};
                store->NoteTime(start);
                store->NoteTime(stop);
            }
            break;
        }
        case NetworkMessageType::DiscoveryRequest:
        case NetworkMessageType::DiscoveryHello:
        case NetworkMessageType::DiscoveryBye:
            break;  // refused above: no stream record
    }
    if (!stored) {
        Fail(Status::StoreFailed, "", streamOffset, p[0]);
        return false;
    }
    return true;
}

void TCPDataProcessor::LogReportedDropsWhenDue() {
    if (unloggedDrops == 0)
        return;
    Time const at = now();
    // The first line is written at once; later ones wait out the interval while their drops add
    // up.
    if (dropLineWritten && at - lastDropLine < kDropLineInterval)
        return;
    LogReportedDrops();
    dropLineWritten = true;
    lastDropLine = at;
}

void TCPDataProcessor::LogReportedDrops() {
    if (unloggedDrops == 0)
        return;
    Logger::Instance().Print(LogLevel::Warning, KESH_LOCATION, "The program dropped ", unloggedDrops,
                             " records for this viewer, from ", static_cast<double>(unloggedFirstTime) * 1e-9,
                             " s to ", static_cast<double>(unloggedLastTime) * 1e-9, " s of its time.");
    unloggedDrops = 0;
}

void TCPDataProcessor::NoteDropReport(uint8_t const* payload, uint32_t size) {
    NetworkMessages::DropReport report;
    // A marker that doesn't read as a report stays the ordinary marker that was stored before this
    // call.
    if (!NetworkMessages::ReadDropReport(payload, size, report))
        return;
    // No drop comes later than the program's time now: a report that ends past the session so
    // far (a program that lost the time of its last drop) is shown as ending there.
    if (int64_t const sessionEnd = latestTime - kMaxTimeAhead.GetNanos(); report.lastTime > latestTime) {
        // Never earlier than the report's own start. With the session at 50 s, a report from 10 s
        // to 900 s ends at 50 s, while one that starts at 60 s shrinks to that single moment and
        // gets no end marker below.
        int64_t const bounded = std::max(report.firstTime, sessionEnd);
        Logger::Instance().Print(LogLevel::Warning, KESH_LOCATION, "The program reported drops until ",
                                 static_cast<double>(report.lastTime) * 1e-9,
                                 " s of its time, past the session's end at ", static_cast<double>(bounded) * 1e-9,
                                 " s: shown as ending there.");
        report.lastTime = bounded;
    }
    // The only writer: a load and a store.
    droppedByProgram.store(SaturatingSum(droppedByProgram.load(std::memory_order_relaxed), report.count),
                           std::memory_order_relaxed);
    // Logging resets only the count, so the first report after a line starts a new time range;
    // otherwise the minimum and maximum below would still include the range already logged.
    if (unloggedDrops == 0) {
        unloggedFirstTime = report.firstTime;
        unloggedLastTime = report.lastTime;
    }
    unloggedDrops = SaturatingSum(unloggedDrops, report.count);
    unloggedFirstTime = std::min(unloggedFirstTime, report.firstTime);
    unloggedLastTime = std::max(unloggedLastTime, report.lastTime);
    LogReportedDropsWhenDue();
    Time const last(report.lastTime);
    if (report.lastTime <= report.firstTime || !IsTimeInSession(last))
        return;
    // The report's own marker is already stored at its message's time; this second one shows where
    // the dropped stretch ended. If the store has no room for it, the status stays as it is.
    std::string const text = "End of " + std::to_string(report.count) + " records dropped";
    DataBucket* bucket = store->FindOrCreateBucket({last, last});
    if (bucket != nullptr && bucket->AddMarker(last, text.c_str()))
        store->NoteTime(last);
}

}  // namespace kesh
