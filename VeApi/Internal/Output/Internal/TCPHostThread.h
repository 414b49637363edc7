#pragma once

#include "VeApi/Internal/Allocators/LargeBlocks.h"
#include "VeApi/Internal/Output/InstanceVisitor.h"
#include "VeApi/Internal/Output/Internal/NetworkMessages.h"
#include "VeApi/Internal/Output/Internal/SocketTCP.h"
#include "VeApi/Internal/Output/Internal/TCPChannelLanes.h"
#include "VeApi/Internal/Output/Internal/TCPMessageAllocator.h"
#include "VeApi/Internal/Output/Internal/TCPMessageQueue.h"
#include "VeApi/Internal/Threading/PoliteSpinLock.h"

#include <algorithm>
#include <atomic>
#include <bitset>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace kesh {

class Activity;
class ActivityChannel;
class Counter;
class Instance;
class SocketUDP;

// The thread behind the live TCP output. It binds the discovery port, announces the program
// to viewers, answers their requests, accepts one viewer at a time on a port the system
// chooses, replays the instance's state to it and then streams the records that program
// threads queue. Records are queued only while a viewer is connected.
//
// QueueForWrite is called from any thread; everything else of the host runs on its own thread.
// A producer never waits long for room (kMaxWaitPerCall, kMaxWaitPerSecond): it drops its
// record instead. A viewer that stops reading, or has gone, is dropped and the host waits for
// the next one; destruction always ends in bounded time. Every record for a viewer either
// reaches it or is counted as dropped; a viewer that reads on is told of what it lost with its
// next records, and the count is logged at most once a second while records are dropped,
// when a viewer is dropped, and at the end.
class TCPHostThread final : public InstanceVisitor {
public:
    static constexpr uint16_t kDiscoveryPort = 9960;
    // Buffers of a whole record's size, for the records with long names.
    static constexpr unsigned kPoolCount = 16384;
    // Buffers of a cache line, for the records of values, flows and announcements with short
    // names. Enough for a second or so of four threads setting values flat out, so that a
    // host thread that the system doesn't run for a while costs no record; their memory is
    // taken only as deep as the stream ever backs up. The starts and stops of activities go
    // through the channels' lanes.
    static constexpr unsigned kSmallPoolCount = 1u << 19;
    static constexpr unsigned kSmallRecordSize = 64;
    // Records taken and sent with one write: enough that a stream of millions of records a
    // second costs a few thousand system calls, not one per few dozen records.
    static constexpr unsigned kMaxBatchRecords = 1024;
    // Without a viewer nothing is queued: the host looks for requests and viewers when they
    // come, and for what a viewer that went left queued at least this often. With a viewer and
    // nothing to send it rests as long, until a record comes or the viewer goes.
    static constexpr unsigned kIdleWaitMillis = 250;
    static constexpr std::chrono::seconds kViewerMemoryGrace{2};
    // With a viewer and a stream slower than kRestBelowBytesPerSecond, the host rests between
    // its passes and sends at most once in each kBatchWindow: kBatchGather after the first
    // record at or after the window's end (its producer has queued what it records with it by
    // then). A record that came within the window waits for that record, or kBatchTimerSlack
    // after the end at most: a program that records periodically has each of its wake-ups of
    // the host fall on one of its records. One that records every millisecond has its records
    // sent ten at a time (4.5 ms on the way at the median), one that records more seldom than
    // every 10 ms has each go as it comes, one in between has every other go as it comes; the
    // host wakes at most a hundred times a second, not once every millisecond. A faster stream
    // is looked for every millisecond, and its producers read no clock.
    static constexpr uint64_t kRestBelowBytesPerSecond = uint64_t{4} << 20;
    static constexpr std::chrono::nanoseconds kBatchWindow = std::chrono::milliseconds(10);
    static constexpr std::chrono::nanoseconds kBatchGather = std::chrono::microseconds(50);
    static constexpr std::chrono::nanoseconds kBatchTimerSlack = kBatchWindow;
    // After a pause, the windows start this much before the record that woke the host: the
    // records of a program that records every millisecond fall on no window's edge.
    static constexpr std::chrono::nanoseconds kBatchWindowLead = std::chrono::microseconds(500);
    // A host pass that took less than this from the channels' lanes (and less than a batch of
    // records from the queue) is followed by a wait: the host doesn't read lines that
    // producers are still filling over and over, and it sends in few large writes. A record
    // so waits at most the millisecond after which the host looks by itself, or a batch
    // window of a slow stream.
    static constexpr size_t kFullPassBytes = size_t{64} << 10;
    // A producer wakes a waiting host early only once this much is pending: the host mostly
    // wakes by itself, and a record costs no wake-up.
    static constexpr uint32_t kWakeBytes = uint32_t{512} << 10;
    // The pools' buffers are backed with memory by the host, as deep as the stream may back
    // up, before a recording thread takes them: a first touch of a page, which may take
    // milliseconds, never falls in a recording call. The host prepares one step of each pool
    // when a viewer connects, before the stream begins, and the rest as the stream goes, with
    // the chunks of channels' lanes made later, in steps of kPrepareStep: one in every pass, a
    // few while it waits for a viewer to take data. (All of it at once takes a fifth of a
    // second of the host's time: on a busy machine, seconds that a viewer would wait for its
    // replay.)
    static constexpr uint64_t kPrepareStep = uint64_t{2} << 20;
    static constexpr unsigned kPrepareStepsWhileWriting = 4;
    // A viewer that takes no byte for this long has stopped reading, and is dropped; one that
    // reads on, however slowly, keeps its connection.
    static constexpr unsigned kDefaultWriteStallLimitMillis = 5000;
    // At the stop, a viewer that reads on is given this long to take what was queued before.
    static constexpr std::chrono::seconds kStopSendLimit{30};
    // A recording call waits for room at most this long; beyond it, its record is dropped and
    // counted, and the program goes on.
    static constexpr std::chrono::nanoseconds kMaxWaitPerCall = std::chrono::milliseconds(1);
    // What a thread's calls may wait for room in all within a second counted from the first
    // of those waits (the next second begins with the first wait after it): any span of one
    // second, which reaches into two of these, holds at most twice as much.
    static constexpr std::chrono::nanoseconds kMaxWaitPerSecond = std::chrono::microseconds(5000);

    // Empty, with one error line, when a socket cannot be made or the thread not started.
    // The viewers' port listens on every interface, or on loopback only for a stream that a
    // viewer made for itself. A port opened before (listening, in that scope) is taken over
    // instead of a new one.
    static std::unique_ptr<TCPHostThread> Create(Instance& instance, char const* appName,
                                                 unsigned writeStallLimitMillis = kDefaultWriteStallLimitMillis,
                                                 ListenScope scope = ListenScope::AllInterfaces,
                                                 std::unique_ptr<SocketTCP> listening = nullptr);
    // Ends the thread: a viewer that reads on gets what was queued, within kStopSendLimit; then
    // the host says bye to the viewers and waits 100 ms before it ends. A stream that a viewer
    // made for itself (on loopback) ends without the wait: that viewer ended it.
    ~TCPHostThread();

    // The listening port; 0 when it cannot be read.
    uint16_t GetServerPort() const;
    static uint16_t ReadPort(SocketTCP const& listening);

    // Queues one record for the viewer. False, at the cost of one test, when no viewer is
    // connected; false too when no buffer came free in time (the drop is counted). sharedLane
    // chooses the lane that keeps one order across all threads; else the record goes into the
    // calling thread's own lane.
    template <typename Record>
    bool QueueForWrite(Record const& record, std::string_view tail, bool sharedLane);

    // As QueueForWrite, into the lane of the channel: for the records of activity starts and
    // stops, reported under the channel's lock. The channel's lane keeps the channel's order
    // across threads (a stop on another thread than the start still comes after it) without
    // a lock that every thread contends for. A stop's record, when its lane's chunk is full,
    // takes the next from the reserve when the pool is dry, before it waits as any record
    // does.
    template <typename Record>
    bool QueueForChannel(Record const& record, std::string_view tail, uint16_t channelID, bool forStop = false);

    // Queues the start record of an activity, recurring or named, in its channel's lane. When
    // it is not queued the activity is marked, and its stop is not sent either.
    bool QueueActivityStarted(ActivityChannel const& channel, Activity const& activity);
    // Queues the stop record of an activity in its channel's lane: dropped (and counted) when
    // the viewer lacks the start; otherwise from the stop reserve when the pools are dry. Only
    // a viewer that has taken nothing for a while, with the reserve used up, loses a stop
    // (counted): it then shows that activity open.
    bool QueueActivityStopped(ActivityChannel const& channel, Activity const& activity);

    // For a thread that ends, or moves on to another host, holding buffers of this host.
    void GiveBackBuffers(char* const* buffers, size_t count);

    // In a child made by fork(), where the host thread doesn't exist: closes this process's
    // descriptors of the sockets without a word to the viewer or a shutdown, so the parent's
    // host goes on undisturbed. The object is never destroyed after this: its destructor
    // would wait for the missing thread.
    void ForgetInForkedChild();
    // Around fork(): the list of hosts that threads give buffers back to is held, so the
    // child finds it whole; the forking thread's stock of buffers stays the parent's.
    static void LockForFork();
    static void UnlockAfterFork(bool inChild);

    // The replay to a new viewer, on the host thread.
    void Visit(Time time, Counter const& counter) override;
    void Visit(Time time, ActivityChannel const& channel) override;
    void Visit(Time time, ActivityChannel const& channel, Activity const& activity) override;

private:
    TCPHostThread(Instance& owner, char const* name, unsigned stallLimitMillis);

    void Run();
    void TryAcceptClient();
    void ClientConnected();
    bool SendRecurringActivities();
    // Sends the records taken from the queue, then what the channels' lanes hold, in writes
    // of a batch; the bytes the lanes held.
    size_t SendBatch(char* const* records, size_t count);
    // Copies whole records into the batch at `size`, first writing the batch when they don't
    // fit; the batch's new size.
    size_t AppendToBatch(char const* records, size_t length, size_t size);
    // A value of a counter the viewer has not heard of yet: kept for after the announcement,
    // or dropped (and counted) once too many are kept.
    void HoldValue(char const* record, uint16_t length);
    // The values held for the counter, after its announcement, in the order they came.
    size_t AppendHeldValues(uint16_t counterID, size_t size);
    // Writes the definitions, a report of the records the viewer lost since the last, then the
    // batch; false when the viewer was dropped, with the records that did not go counted.
    bool WriteBatch(size_t size);
    bool SendDropReport();
    // At the stop, before the byes: what is still queued goes to the viewer.
    void SendQueuedBeforeStop(char** taken);
    // False when the write failed; *sent, when given, tells how much went.
    bool WriteToClient(char const* data, size_t size, unsigned long* sent = nullptr);
    void CheckClientStillThere();
    // Counts what the viewer will not get: the values held, the records queued.
    void DropClient();
    void CountDropped(uint64_t count);
    // Forgets the drops not yet reported to the viewer: they are not the next viewer's to hear of.
    void ForgetViewerDrops();
    // Logs the records dropped since the last line: at once, or when a second has passed;
    // saying so when they were lost with the viewer's connection (host thread only). Any thread.
    void ReportDrops(bool now, bool afterConnectionEnded = false);
    void WaitForRecords();
    // With a viewer, after a pass that was not full and took about takenBytes: a short wait for
    // a fast stream, else a rest (see kBatchWindow); once the viewer's memory is prepared.
    void WaitWithViewer(size_t takenBytes, bool prepared);
    // Says to the producers that the host rests until the end of the window: a record wakes
    // it, or sets its timer.
    void RaiseRestFlag();
    // The rest itself, once a pass has looked with the flag raised; raises it again for the
    // next window.
    void Rest();
    void StopResting();
    // Without a viewer: until a request or a viewer comes, or the stop.
    void WaitForViewer();
    // After a record is queued: wakes the host when it rests.
    void WakeIfResting() {
        // The record is published before the flag is read; the host's side is in WaitWithViewer.
        std::atomic_signal_fence(std::memory_order_seq_cst);
        if (resting.load(std::memory_order_relaxed)) [[unlikely]]
            NoteRecordWhileResting();
    }
    // Wakes the host when its window has passed, else sets the timer for the window's records.
    void NoteRecordWhileResting();
    // Ends the rest `after` the time `at` (the first caller), noting it for the windows that
    // follow.
    void WakeRestingHost(int64_t at, std::chrono::nanoseconds after = {});
    // Sets the timer to the deadline (steady clock, nanoseconds) unless it runs out earlier.
    void SetRestTimer(int64_t deadline);
    // One step of each pool's preparation, when it is behind; whether any was prepared.
    bool PrepareBuffers();
    // Once the viewer has gone and no other came for kViewerMemoryGrace: the memory prepared
    // for it goes back to the system, all but that of the buffers still in use. A viewer that
    // connects again at once finds it still prepared.
    void ReturnViewerMemory();
    void ReturnToPool(char* const* records, size_t count);
    // Takes up to a bulk of records from the queue and returns their buffers; the number
    // taken. Markers and flows among them are kept for the viewer: the replay doesn't
    // restate them.
    size_t DropQueuedRecords();
    void DropRecordsBeforeReplay();
    // Empties the channels' lanes, counting their records as dropped when asked; whether
    // they held any.
    bool DropLaneRecords(bool counted);
    void SendDiscoveryHello(std::string const& address);
    void SendDiscoveryBye(std::string const& address);

    // A buffer from the calling thread's own stock of this host's buffers, refilled from the
    // pool a handful at a time: threads don't contend for the pool's lock on every record.
    // sizeBound chooses the pool: a small buffer when the record fits one.
    char* TakeBuffer(size_t sizeBound);
    char* RefillThreadBuffers(unsigned poolIndex);
    // Null, with the drop counted, when none came free in time; no more than maxInUse of the
    // pool's buffers are handed out. A stop's chunk may also come from the reserve.
    char* WaitForBuffer(TCPMessageAllocator& from, size_t maxInUse = SIZE_MAX, bool forStop = false);
    // The channel's lane with room for the next record of at most `bound` bytes: the next
    // chunk taken ahead, a chunk linked behind the full one, or a new lane. Null when no chunk
    // came free in time (the drop is counted).
    TCPChannelLanes::Lane* MakeRoomInLane(uint16_t channelID, TCPChannelLanes::Lane* lane, size_t bound,
                                          bool forStop);
    // A packed buffer for the record; null when no viewer is connected or no buffer came free.
    template <typename Record>
    char* Pack(Record const& record, std::string_view tail);
    // Gives the buffer back when the queue could not take it.
    bool Queued(char* buffer, bool queued);
    // Wakes a waiting host once kWakeBytes are pending.
    void NoteBytesQueued(uint32_t bytes);
    template <typename Record>
    void AppendToReplay(Record const& record, std::string_view tail);

    Instance& instance;
    // Tells this host's buffers in the threads' stocks from those of hosts that have gone.
    uint64_t number = 0;
    char appName[NetworkMessages::kMaxDatagramNameSize + 1] = {};
    unsigned writeStallLimitMillis;
    // Whether the thread waits after its byes before it ends.
    bool waitAfterByes = true;
    std::thread thread;
    std::atomic<bool> running{true};
    // Readable once the host is told to stop: wakes it from its wait for a viewer.
    int stopDescriptor = -1;
    // A timer, readable once a producer has woken the host from its rest with a viewer, or
    // once the time a producer set for the records within the host's window has come.
    int restWakeDescriptor = -1;
    // When the writes to the viewer give up (steady clock, nanoseconds): set at the stop.
    std::atomic<int64_t> giveUpAt{SocketTCP::kNoDeadline};

    std::unique_ptr<SocketUDP> discoverySocket;
    // Sends the hellos and byes: a port of this program's alone, unlike the discovery port,
    // so that a viewer can tell the program's own announcements by the owner of the socket
    // that sent them.
    std::unique_ptr<SocketUDP> announceSocket;
    std::unique_ptr<SocketTCP> listenSocket;
    std::unique_ptr<SocketTCP> client;  // host thread only
    // Mirrors whether client is set, for the producers.
    std::atomic<bool> clientConnected{false};
    uint32_t definitionsSent = 0;

    // Bytes queued while the host waits, counted a thread's stock of buffers or a lane's
    // chunk at a time. On a cache line of its own, away from what producers only read.
    alignas(64) std::atomic<uint32_t> pendingBytes{0};
    std::atomic<bool> hostWaiting{false};
    std::mutex pendingMutex;
    std::condition_variable pendingCondition;
    // Set while the host rests with a viewer, and during its passes between two rests: the
    // producers of the records that come wake it or set its timer. Read after every record,
    // written only around a rest: on a cache line of its own, with what the producers read
    // while the host rests (steady clock, nanoseconds): the end of the window, when the timer
    // runs out (INT64_MAX: not set), and when the host was woken (0: not by a producer).
    alignas(64) std::atomic<bool> resting{false};
    std::atomic<int64_t> restUntil{0};
    std::atomic<int64_t> restTimerDeadline{INT64_MAX};
    std::atomic<int64_t> restWokenAt{0};
    // Host thread only: the end of the current window, and when the host last chose how to
    // wait (steady clock, nanoseconds).
    alignas(64) int64_t windowEnd = 0;
    int64_t lastWaitChosenAt = 0;
    // Host thread only: the flag was raised for a rest after a pass that looked without it.
    bool lookAfterRaisingFlag = false;

    TCPMessageQueue queue;
    // Prepared by the host (PrepareBuffers), never by a recording thread.
    TCPMessageAllocator pool{kPoolCount, NetworkMessages::kMaxRecordSize, false};
    TCPMessageAllocator smallPool{kSmallPoolCount, kSmallRecordSize, false};
    TCPChannelLanes lanes{false};
    // Records for a viewer that did not reach it, since the last line that told of them, and
    // when that line was written (steady clock, nanoseconds): the host and the producers that
    // drop tell of them.
    std::atomic<uint64_t> droppedRecords{0};
    std::atomic<int64_t> lastDropReport{0};
    // Of those, the ones the connected viewer lost while it stayed connected, not yet reported
    // to it, and when the first and the last of them were dropped (library clock, ns). Counted
    // and taken for a report together, under the lock: a report carries the times of exactly
    // its drops. The count is read without it to see whether there is anything to report.
    alignas(64) PoliteSpinLock viewerDropLock;
    std::atomic<uint64_t> viewerDrops{0};
    int64_t viewerDropFirst = INT64_MAX;
    int64_t viewerDropLast = INT64_MIN;
    // Host thread only: a viewer went in this pass; and the last one's connection ended (it
    // closed it, or it failed) rather than being given up, until the next viewer comes.
    bool viewerWent = false;
    bool connectionEnded = false;
    // Host thread only: when the last viewer went, while its memory is still prepared.
    std::optional<std::chrono::steady_clock::time_point> viewerGoneAt;

    // Host thread only: the replay and the definitions for the current viewer, the markers
    // and flows queued before the replay, which follow it, and one batch. They grow large
    // with many channels: in pages of their own, as the pools.
    LargeVector<char> replay;
    LargeVector<char> keptBeforeReplay;
    LargeVector<char> definitions;
    LargeArray<char> batch;
    // Host thread only: the counters the current viewer has heard of (from the replay or an
    // announcement sent since), and values taken from the threads' lanes ahead of their
    // counter's announcement, which the shared lane carries.
    std::bitset<65536> announcedCounters;
    LargeVector<char> heldValues;
    LargeVector<char> releasedValues;
};

template <typename Record>
char* TCPHostThread::Pack(Record const& record, std::string_view tail) {
    if (!clientConnected.load(std::memory_order_acquire))
        return nullptr;
    char* buffer = TakeBuffer(NetworkMessages::GetPackedSizeBound(record, tail));
    if (buffer == nullptr) [[unlikely]]
        return nullptr;
    NetworkMessages::PackRecord(buffer, record, tail);
    return buffer;
}

template <typename Record>
bool TCPHostThread::QueueForWrite(Record const& record, std::string_view tail, bool sharedLane) {
    char* buffer = Pack(record, tail);
    if (buffer == nullptr)
        return false;
    if (!Queued(buffer, sharedLane ? queue.EnqueueShared(buffer) : queue.Enqueue(buffer)))
        return false;
    WakeIfResting();
    return true;
}

// The path of every start and stop while a viewer is connected: a look at the lane, the
// packing in place and one store.
template <typename Record>
bool TCPHostThread::QueueForChannel(Record const& record, std::string_view tail, uint16_t channelID,
                                    bool forStop) {
    if (!clientConnected.load(std::memory_order_acquire))
        return false;
    size_t const bound = std::min(NetworkMessages::GetPackedSizeBound(record, tail), NetworkMessages::kMaxRecordSize);
    TCPChannelLanes::Lane* lane = lanes.Find(channelID);
    char* at = lane != nullptr ? TCPChannelLanes::TryReserve(*lane, bound) : nullptr;
    if (at == nullptr || (!forStop && lane->onReserve)) [[unlikely]] {
        lane = MakeRoomInLane(channelID, lane, bound, forStop);
        if (lane == nullptr)
            return false;
        at = TCPChannelLanes::TryReserve(*lane, bound);
    }
    TCPChannelLanes::Publish(*lane, NetworkMessages::PackRecord(at, record, tail));
    WakeIfResting();
    return true;
}

}  // namespace kesh
