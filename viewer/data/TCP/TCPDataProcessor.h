#pragma once

#include "viewer/data/BulkRowWriter.h"

#include "kesh-core/Time.h"

#include <atomic>
#include <bitset>
#include <cstdint>
#include <vector>

namespace kesh {

class ProfilerData;

// Where the decoder takes received bytes from: the live client's read thread, or a test.
class ITCPReceivedData {
public:
    virtual ~ITCPReceivedData() = default;
    // Every byte received since the previous call, possibly none. `spare` is emptied and its
    // storage may become the next receive buffer.
    virtual std::vector<uint8_t> GetAvailableData(std::vector<uint8_t> spare) = 0;
};

// Decodes the message stream of a live connection into the session store. Each pass takes
// the bytes received since the previous one, applies every complete message in arrival
// order and keeps the unfinished beginning of a message for the next pass.
//
// The stream is outside input. A message that breaks the format (a length below 3 or above
// the longest message, an unknown type, fewer bytes than its type's fixed fields, an invalid
// channel or counter ID, a marker text without its NUL, a flow that ends before it starts)
// or that the program could not have sent (a value, activity or recurring start naming a
// counter, channel or recurring activity the stream has not announced; a time far ahead of
// the program's clock; a start past the store's ceiling of open activities; records spread
// over far more seconds than the connection has lasted, their bucket folders taking far more
// disk than the stream's bytes) ends decoding with one error line and the status Malformed;
// a store that can no longer write (the disk at its floor, DiskFloor) ends it with
// StoreFailed. Either way what was stored stays stored and later bytes are taken and
// dropped. Only the client's thread calls it.
//
// Nothing else about the stream's bytes ends it: a program with many counters or channels
// takes a table of each a second whatever its pace, and is recorded for as long as the disk
// keeps its floor free.
//
// The rows of a pass are stored in bulk (BulkRowWriter): names and rows gathered while
// the pass decodes and written, a table at a time, before it returns, so that a snapshot
// built between passes shows every record of them, as storing each at once would.
//
// The program's clock: the first time on the stream, read against this machine's clock when
// it was decoded, runs on at the rate of this machine's clock. A time more than
// kMaxTimeAhead (and a thousandth of the session's length, for clocks that drift apart)
// ahead of it is refused. Earlier times are kept: a flow or a marker may have begun before
// the connection.
class TCPDataProcessor {
public:
    enum class Status { Ok, Malformed, StoreFailed };
    // This machine's monotonic clock; a test passes its own.
    using Clock = Time (*)();
    static constexpr Time kMaxTimeAhead = Time::FromSeconds(5 * 60);

    TCPDataProcessor(ITCPReceivedData& receivedData, ProfilerData& sessionStore, Clock clock = &Time::Now);
    // Logs the drops reported since the last line about them.
    ~TCPDataProcessor();
    TCPDataProcessor(TCPDataProcessor const&) = delete;
    TCPDataProcessor& operator=(TCPDataProcessor const&) = delete;

    // One pass; the number of new bytes taken, whether or not any message was complete.
    uint64_t ProcessNewData();

    Status GetStatus() const { return status; }
    // The records the program reported it dropped for this viewer, at most the largest count
    // (reports are outside input). Any thread.
    uint64_t GetRecordsDroppedByProgram() const { return droppedByProgram.load(std::memory_order_relaxed); }

    // A pass looks at `flag` every few thousand messages and ends once it is set, leaving the
    // rest undecoded, so that ending a connection never waits on a long pass.
    void EndPassesWhen(std::atomic<bool> const& flag) { endPasses = &flag; }

    // False stores every activity through the store's operations one by one.
    bool writeInBulk = true;
    // A program's records come as its clock runs: one bucket a second. A stream may have two a
    // second of the time since its first record; the buckets past those may take on disk
    // (their folders, three files and initial values, ProfilerData::bucketDiskBytes, counted
    // at the average bucket's) this much, or kDiskBytesPerStreamByte for each byte of the
    // stream, whichever is more.
    uint64_t freeBucketBytes = uint64_t{64} << 20;
    static constexpr uint64_t kDiskBytesPerStreamByte = 64;

private:
    // The pass, its rows stored in bulk or not.
    uint64_t DecodePass();
    // The pass, with the activities gathered or not.
    uint64_t DecodeNewData();
    // Applies one message; `payload` is the type byte and the fields, `size` bytes.
    // `streamOffset` is where the message began, for the log.
    bool DecodePayload(uint8_t const* payload, uint32_t size, uint64_t streamOffset);
    // Checks a message length read at `streamOffset`.
    bool IsValidLength(uint32_t length, uint64_t streamOffset);
    void Fail(Status failure, char const* reason, uint64_t streamOffset, uint32_t value);
    // Whether a record's time could come from the program's clock, as far as this pass knows it.
    bool IsTimeInSession(Time time) const { return time.GetNanos() <= latestTime; }
    // The first time anchors the program's clock; any later one is too far ahead (logged).
    bool AnchorTime(Time time, uint64_t streamOffset);
    // The latest time a record can carry in the pass that began at passStart.
    void UpdateLatestTime();
    // Whether the store's buckets run far ahead of the stream's time and take far more disk
    // than its bytes (logged).
    bool AreBucketsFarAheadOfTime(uint64_t streamOffset);
    // A marker that reports records the program dropped, once stored: counted, and the end of
    // the stretch marked too (the marker marks its start). A stretch that ends past the
    // session's end is bounded to it, with a line that says so. Logged summed with the reports
    // after it, a line at most every kDropLineInterval.
    void NoteDropReport(uint8_t const* payload, uint32_t size);
    // Logs the drops reported since the last line, if any; ...WhenDue only once
    // kDropLineInterval has passed since that line.
    void LogReportedDrops();
    void LogReportedDropsWhenDue();

    ITCPReceivedData* source;
    ProfilerData* store;
    Clock now;
    std::atomic<bool> const* endPasses = nullptr;
    // What the stream announced: counters and channels by ID, recurring activities densely
    // from 0 as the store keeps them.
    std::bitset<65536> announcedCounters;
    std::bitset<65536> announcedChannels;
    uint64_t announcedRecurring = 0;
    // The first time decoded and the clock reading of its pass; latestTime is below every
    // time until then.
    bool anchored = false;
    int64_t anchorTime = 0;
    Time anchorClock;
    int64_t latestTime = -1;
    Time passStart;
    // Between passes: the unfinished beginning of a message (or nothing).
    std::vector<uint8_t> buffer;
    // The leftover set aside during a pass; kept to reuse its storage.
    std::vector<uint8_t> aside;
    // Bytes of the stream before the buffer's first byte.
    uint64_t streamPosition = 0;
    // Keeps the names and rows of a pass's activities, empty between passes.
    BulkRowWriter bulk;
    Status status = Status::Ok;
    std::atomic<uint64_t> droppedByProgram{0};
    // The drops reported since the last line about them: how many (saturated), and the stretch
    // of the program's time they span.
    static constexpr Time kDropLineInterval = Time::FromSeconds(1);
    uint64_t unloggedDrops = 0;
    int64_t unloggedFirstTime = 0;
    int64_t unloggedLastTime = 0;
    bool dropLineWritten = false;
    Time lastDropLine;
};

}  // namespace kesh
