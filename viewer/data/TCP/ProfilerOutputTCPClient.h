#pragma once

#include "viewer/data/DataVisibilityFilter.h"
#include "viewer/data/ProfilerDataReader.h"
#include "viewer/data/ProfilerDataServer.h"
#include "viewer/data/TCP/SnapshotUploadThread.h"
#include "viewer/data/TCP/TCPDataProcessor.h"
#include "viewer/data/TCP/TCPReadThread.h"

#include "kesh-network/HostAddress.h"
#include "kesh-network/Socket/SocketTCP.h"
#include "kesh-core/Threading/CriticalSection.h"
#include "kesh-core/Threading/Thread.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

namespace kesh {

class ITransferManager;
class ProfilerData;

// The data source of a live session: connects to an instrumented program's TCP output,
// receives its stream on a read thread, decodes it into the session store on its own thread
// ("TCP Data Processor"), and builds a new read snapshot after new data (at most once in
// kSnapshotInterval while the data keeps coming), a changed filter or an incomplete previous
// snapshot. A snapshot whose build started uploads is published by another thread once they
// have finished (SnapshotUploadThread), and the next one is built after that; meanwhile the
// decoding goes on. It closes the connection when the cache volume runs low,
// and when the connection ends it stops every activity still open at the latest data time.
// The program's end shows as soon as the peer closed its side, even while a backlog of what
// it sent is still being decoded; the progress text says so until the decoding has ended.
//
// States: Connected from the start; ApplicationUnavailable (the program closed the
// connection) or NetworkError (a read failed, or the stream broke its format) only from
// Connected; DiskFull (less than 1 GiB free, or the store can't write) and ProfilingStopped
// (Disconnect) from any state. The interface operations may be called from any thread.
class ProfilerOutputTCPClient final : public ProfilerDataServer, private Thread {
public:
    // Free bytes on the volume of the session's cache folder.
    using FreeSpaceProbe = std::function<uint64_t()>;
    static constexpr uint64_t kMinFreeSpace = uint64_t{1} << 30;
    // While bytes keep coming, a new snapshot is built at most once in this time.
    static constexpr std::chrono::milliseconds kSnapshotInterval{16};

    // Whether the connected socket's other end is the program meant; asked before anything
    // is read from it.
    using PeerCheck = std::function<bool(SocketTCP const&)>;

    // Connects within the socket layer's time-out; empty when nothing could be connected
    // (logged by the socket layer) or the peer check refused the other end (the connection
    // is closed unread), with no thread started. Without a probe, the free space of the
    // store's folder is asked of the system.
    static std::unique_ptr<ProfilerOutputTCPClient> Create(ITransferManager& transferManager, ProfilerData& store,
                                                           HostAddress const& address,
                                                           FreeSpaceProbe freeSpace = {},
                                                           PeerCheck const& acceptPeer = {});
    ~ProfilerOutputTCPClient() override;

    void SetVisibilityFilter(DataVisibilityFilter const& filter) override;
    ProfilerDataReader GetDataReader() const override;
    State GetState() const override { return state.load(std::memory_order_acquire); }
    // Once the store stopped taking data, the cause it logged (a table at the most a saved
    // session holds, a failed write); else "Decoding the rest of the data received..." from
    // the program's end until every byte it sent has been decoded; empty otherwise.
    String GetDetailedServerState() const override;
    // The records dropped because the decoding fell too far behind the connection.
    uint64_t GetDroppedRecords() const { return readThread.GetDroppedRecords(); }

    // The user ends the session: ProfilingStopped, and the connection is shut down; the
    // data received stays viewable.
    void Disconnect();

    HostAddress const& GetAddress() const { return address; }

private:
    ProfilerOutputTCPClient(ITransferManager& transferManager, ProfilerData& store, HostAddress const& address,
                            std::unique_ptr<SocketTCP> socket, FreeSpaceProbe freeSpace);

    void Run() override;
    void BuildSnapshot();
    void PublishSnapshot(ProfilerDataReader&& snapshot);
    void StopOpenActivities();
    // From Connected only.
    void EndConnection(State end);

    ITransferManager& transferManager;
    ProfilerData& store;
    HostAddress const address;
    FreeSpaceProbe const freeSpace;
    CriticalSection lock;
    std::atomic<bool> filterChanged{false};
    String storeFailure;  // guarded by lock
    DataVisibilityFilter filter;  // guarded by lock
    ProfilerDataReader reader;    // guarded by lock
    std::atomic<State> state{State::Connected};
    std::atomic<bool> stopping{false};
    // Every byte of the ended connection has been decoded.
    std::atomic<bool> decodedAll{false};
    bool previousIncomplete = false;
    std::unique_ptr<SocketTCP> socket;
    TCPReadThread readThread;
    TCPDataProcessor decoder;
    // Last: it publishes into the members above until it has stopped.
    SnapshotUploadThread uploads;
};

}  // namespace kesh
