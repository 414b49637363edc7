#pragma once

#include "VeApi/Internal/Output/InstanceVisitor.h"
#include "VeApi/Internal/Output/Internal/NetworkMessages.h"
#include "VeApi/Internal/Output/Internal/TCPMessageAllocator.h"
#include "VeApi/Internal/Output/Internal/TCPMessageQueue.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace kesh {

class Activity;
class ActivityChannel;
class Counter;
class Instance;
class SocketTCP;
class SocketUDP;

// The thread behind the live TCP output. It binds the discovery port, announces the program
// to viewers, answers their requests, accepts one viewer at a time on a port the system
// chooses, replays the instance's state to it and then streams the records that program
// threads queue. Records are queued only while a viewer is connected.
//
// QueueForWrite is called from any thread; everything else of the host runs on its own thread.
// A viewer that stops reading, or has gone, is dropped and the host waits for the next one;
// destruction always ends in bounded time.
class TCPHostThread final : public InstanceVisitor {
public:
    static constexpr uint16_t kDiscoveryPort = 9960;
    static constexpr unsigned kPoolCount = 16384;
    static constexpr unsigned kMaxBatchRecords = 65;
    // A viewer that takes no byte for this long is dropped.
    static constexpr unsigned kDefaultWriteStallLimitMillis = 5000;
    // How long a producer waits for a free buffer before it drops its record.
    static constexpr unsigned kMaxBufferWaitMillis = 10;

    // Empty, with one error line, when a socket cannot be made or the thread not started.
    static std::unique_ptr<TCPHostThread> Create(Instance& instance, char const* appName,
                                                 unsigned writeStallLimitMillis = kDefaultWriteStallLimitMillis);
    // Ends the thread, which says bye to the viewers and waits 100 ms before it ends.
    ~TCPHostThread();

    // The listening port; 0 when it cannot be read.
    uint16_t GetServerPort() const;

    // Queues one record for the viewer. False, at the cost of one test, when no viewer is
    // connected; false too when no buffer came free in time (the drop is counted and logged
    // when the viewer goes). Activity starts and stops go into the shared lane, which keeps
    // their common order across threads; other records into the calling thread's own lane.
    template <typename Record>
    bool QueueForWrite(Record const& record, std::string_view tail, bool sharedLane);

    // Queues the start record of an activity, recurring or named, in the shared lane.
    bool QueueActivityStarted(ActivityChannel const& channel, Activity const& activity);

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
    void SendBatch(char* const* records, size_t count);
    // On failure the viewer is dropped.
    bool WriteToClient(char const* data, size_t size);
    void CheckClientStillThere();
    void DropClient();
    void WaitForRecords();
    void ReturnToPool(char* const* records, size_t count);
    // Takes up to a bulk of records from the queue and returns their buffers; the number
    // taken. Markers and flows among them are kept for the viewer: the replay doesn't
    // restate them.
    size_t DropQueuedRecords();
    void DropRecordsBeforeReplay();
    void SendDiscoveryHello(std::string const& address);
    void SendDiscoveryBye(std::string const& address);

    char* WaitForBuffer();
    bool Enqueue(char* buffer, bool sharedLane);
    template <typename Record>
    void AppendToReplay(Record const& record, std::string_view tail);

    Instance& instance;
    char appName[NetworkMessages::kMaxDatagramNameSize + 1] = {};
    unsigned writeStallLimitMillis;
    std::thread thread;
    std::atomic<bool> running{true};

    std::unique_ptr<SocketUDP> discoverySocket;
    std::unique_ptr<SocketTCP> listenSocket;
    std::unique_ptr<SocketTCP> client;  // host thread only
    // Mirrors whether client is set, for the producers.
    std::atomic<bool> clientConnected{false};
    uint32_t definitionsSent = 0;

    // Records queued while the host waits. A waiting host wakes by itself each millisecond; a
    // producer wakes it early only when a whole batch is pending, so a record costs no wake-up
    // of the host, and nothing at all while the host is busy.
    std::atomic<uint32_t> pendingCount{0};
    std::atomic<bool> hostWaiting{false};
    std::mutex pendingMutex;
    std::condition_variable pendingCondition;

    TCPMessageQueue queue;
    TCPMessageAllocator pool{kPoolCount, NetworkMessages::kMaxRecordSize};

    // Set by a producer that gave up waiting for a buffer: until the host returns buffers,
    // the next producers drop at once instead of each waiting again.
    std::atomic<bool> poolStarved{false};
    std::atomic<uint64_t> droppedRecords{0};

    // Host thread only: the replay and the definitions for the current viewer, the markers
    // and flows queued before the replay, which follow it, and one batch.
    std::vector<char> replay;
    std::vector<char> keptBeforeReplay;
    std::vector<char> definitions;
    std::unique_ptr<char[]> batch;
};

template <typename Record>
bool TCPHostThread::QueueForWrite(Record const& record, std::string_view tail, bool sharedLane) {
    if (!clientConnected.load(std::memory_order_acquire))
        return false;
    char* buffer = pool.aquireObject();
    if (buffer == nullptr) [[unlikely]] {
        buffer = WaitForBuffer();
        if (buffer == nullptr)
            return false;
    }
    NetworkMessages::PackRecord(buffer, record, tail);
    return Enqueue(buffer, sharedLane);
}

}  // namespace kesh
