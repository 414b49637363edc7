#include "viewer/data/TCP/ProfilerOutputTCPClient.h"

#include "viewer/data/DiskFloor.h"
#include "viewer/data/FirstErrorOfThread.h"
#include "viewer/data/ProfilerData.h"

#include "kesh-core/Logging/Logger.h"
#include "kesh-core/Threading/ScopedLock.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <string>

namespace kesh {

namespace {

bool SameFilter(DataVisibilityFilter const& a, DataVisibilityFilter const& b) {
    return a.timespan == b.timespan && std::equal(a.counters.begin(), a.counters.end(), b.counters.begin(), b.counters.end()) &&
           std::equal(a.activityChannels.begin(), a.activityChannels.end(), b.activityChannels.begin(),
                      b.activityChannels.end()) &&
           a.showMarkers == b.showMarkers;
}

}  // namespace

std::unique_ptr<ProfilerOutputTCPClient> ProfilerOutputTCPClient::Create(ITransferManager& transferManager,
                                                                         ProfilerData& store,
                                                                         HostAddress const& address,
                                                                         FreeSpaceProbe freeSpace,
                                                                         PeerCheck const& acceptPeer) {
    std::unique_ptr<SocketTCP> socket = SocketTCP::CreateClientSocket(address);
    if (!socket || (acceptPeer && !acceptPeer(*socket)))
        return nullptr;
    if (!freeSpace) {
        File const folder = store.folder;
        freeSpace = [folder] { return folder.GetDriveAvailableSpace(); };
    }
    return std::unique_ptr<ProfilerOutputTCPClient>(
        new ProfilerOutputTCPClient(transferManager, store, address, std::move(socket), std::move(freeSpace)));
}

ProfilerOutputTCPClient::ProfilerOutputTCPClient(ITransferManager& transfers, ProfilerData& sessionStore,
                                                 HostAddress const& peer, std::unique_ptr<SocketTCP> connected,
                                                 FreeSpaceProbe probe)
    : Thread(String("TCP Data Processor")),
      transferManager(transfers),
      store(sessionStore),
      address(peer),
      freeSpace(std::move(probe)),
      socket(std::move(connected)),
      readThread(*socket, [this] { EndConnection(State::ApplicationUnavailable); }),
      decoder(readThread, store),
      uploads(transfers, [this](ProfilerDataReader&& snapshot) {
          PublishSnapshot(std::move(snapshot));
          // The decoding loop may be holding the next snapshot back until this one was out.
          readThread.GetDataReceivedEvent().Trigger();
      }) {
    decoder.EndPassesWhen(stopping);
    // The read thread runs already; this one starts last, once every member exists.
    Start();
}

ProfilerOutputTCPClient::~ProfilerOutputTCPClient() {
    readThread.Stop(kWaitForever);
    // The loop waits on the read thread's event, not on this thread's own.
    stopping.store(true, std::memory_order_release);
    readThread.GetDataReceivedEvent().Trigger();
    Stop(kWaitForever);
    // Publishes what it still holds into the members it outlives.
    uploads.Stop(kWaitForever);
}

void ProfilerOutputTCPClient::SetVisibilityFilter(DataVisibilityFilter const& newFilter) {
    ScopedLock guard(lock);
    if (!SameFilter(filter, newFilter)) {
        filterChanged.store(true, std::memory_order_release);
        readThread.GetDataReceivedEvent().Trigger();
    }
    filter = newFilter;
}

ProfilerDataReader ProfilerOutputTCPClient::GetDataReader() const {
    ScopedLock guard(lock);
    return reader;
}

String ProfilerOutputTCPClient::GetDetailedServerState() const {
    // The program's drops stay in view for the rest of the session, their count first, where a
    // line cut short still shows it.
    std::string text;
    if (uint64_t const dropped = decoder.GetRecordsDroppedByProgram(); dropped > 0)
        text = std::to_string(dropped) + " records dropped by the program.";
    auto const add = [&text](std::string const& more) { text += (text.empty() ? "" : " ") + more; };
    {
        ScopedLock guard(lock);
        if (!storeFailure.IsEmpty()) {
            add(storeFailure.GetStdString());
            return String(text.data(), text.size());
        }
    }
    if (readThread.HasPeerClosed() && !decodedAll.load(std::memory_order_acquire))
        add("Decoding the rest of the data received...");
    return String(text.data(), text.size());
}

void ProfilerOutputTCPClient::Disconnect() {
    state.store(State::ProfilingStopped, std::memory_order_release);
    // The read thread closes the socket when it sees the connection end.
    socket->Shutdown();
}

void ProfilerOutputTCPClient::EndConnection(State end) {
    State expected = State::Connected;
    state.compare_exchange_strong(expected, end, std::memory_order_acq_rel);
}

void ProfilerOutputTCPClient::Run() {
    using Clock = std::chrono::steady_clock;
    // Why the store stopped taking data (a full disk, a table at the most a saved session
    // holds), for the status to show beside the state.
    FirstErrorOfThread errors;
    Clock::time_point lastSnapshot;
    bool snapshotDue = false;
    // A new filter, and the rest of an incomplete snapshot, until a snapshot has been built.
    bool filterPending = false;
    bool retryPending = false;
    while (!stopping.load(std::memory_order_acquire) && !IsStopRequested()) {
        // Read before the pass: once the read thread has ended, every byte it received was
        // appended before, and this pass takes them all before the open activities stop.
        SocketTCP::ReadResult const ended = readThread.GetLastReadResult();
        uint64_t const newBytes = decoder.ProcessNewData();
        filterPending = filterChanged.exchange(false, std::memory_order_acq_rel) || filterPending;
        retryPending = retryPending || previousIncomplete;
        previousIncomplete = false;
        snapshotDue = snapshotDue || newBytes > 0 || retryPending || filterPending;
        // While bytes keep coming, they are decoded back to back and shown about once a
        // frame: a snapshot after every pass would upload the live second again and again
        // while the program's buffers fill. A pass that finds no new bytes is no pause yet:
        // a stream that comes flat out often does, as the decoding catches up with the
        // reading. A pause shows at the end of its frame; a new filter, the stream's end and,
        // while no bytes come, the rest of an incomplete snapshot at once. While the uploads
        // of the last snapshot are being finished the next one waits: their thread wakes
        // this loop once it has published.
        Clock::time_point const now = Clock::now();
        if (snapshotDue && uploads.IsIdle() &&
            (filterPending || (retryPending && newBytes == 0) || ended != SocketTCP::ReadResult::Ok ||
             now - lastSnapshot >= kSnapshotInterval)) {
            snapshotDue = false;
            filterPending = false;
            retryPending = false;
            lastSnapshot = now;
            BuildSnapshot();
        }

        switch (decoder.GetStatus()) {
            case TCPDataProcessor::Status::Ok: break;
            case TCPDataProcessor::Status::Malformed:
                EndConnection(State::NetworkError);
                socket->Shutdown();
                break;
            case TCPDataProcessor::Status::StoreFailed:
                // The cause before the state: whoever sees the state finds it.
                if (ScopedLock guard(lock); storeFailure.IsEmpty())
                    storeFailure = errors.GetFirst();
                state.store(State::DiskFull, std::memory_order_release);
                socket->Shutdown();
                break;
        }
        if (ended == SocketTCP::ReadResult::Closed)
            EndConnection(State::ApplicationUnavailable);
        else if (ended == SocketTCP::ReadResult::Error)
            EndConnection(State::NetworkError);
        if (ended != SocketTCP::ReadResult::Ok || decoder.GetStatus() != TCPDataProcessor::Status::Ok)
            StopOpenActivities();
        if (ended != SocketTCP::ReadResult::Ok)
            decodedAll.store(true, std::memory_order_release);

        // The read thread triggers the event once when it ends; when it ended after `ended`
        // was read, this pass may have cleared that trigger while taking the last bytes: then
        // the loop goes round again instead of waiting. A snapshot put off waits no longer
        // than its frame.
        if (previousIncomplete || readThread.GetLastReadResult() != ended)
            continue;
        // The destructor sets `stopping`, then triggers the event, which this pass may have
        // reset while taking the bytes: looked at after the taking, the end is never missed.
        if (stopping.load(std::memory_order_acquire))
            break;
        if (!snapshotDue) {
            readThread.GetDataReceivedEvent().WaitForTrigger();
            continue;
        }
        auto const left = std::chrono::duration_cast<std::chrono::milliseconds>(lastSnapshot + kSnapshotInterval - Clock::now());
        readThread.GetDataReceivedEvent().WaitForTrigger(static_cast<unsigned>(std::max<int64_t>(left.count(), 1)));
    }
}

void ProfilerOutputTCPClient::BuildSnapshot() {
    DataVisibilityFilter copy;
    {
        ScopedLock guard(lock);
        copy = filter;
    }
    std::vector<TransferHandle<VertexHandle>> started;
    ProfilerDataReader snapshot = store.CreateReadProxy(transferManager, copy, &started);
    previousIncomplete = snapshot.incomplete;
    // The store checks the floor as it grows; this catches a disk that others fill meanwhile.
    if (uint64_t const floor = DiskFloor::Get(store.folder), available = freeSpace();
        available < floor && state.load(std::memory_order_acquire) != State::DiskFull) {
        std::string const cause = "Disk full: " + std::to_string(available >> 20) + " MiB free on the disk of the cache '" +
                                  store.folder.GetPath().GetStdString() + "', less than the " +
                                  std::to_string(floor >> 20) + " MiB that must stay free; the session takes no more data: " +
                                  DiskFloor::kWhatTheUserCanDo + ".";
        Logger::Instance().Print(LogLevel::Error, KESH_LOCATION, cause);
        // The store's refusals on this thread, which follow, say no more.
        DiskFloor::NoteWriteFailure(ENOSPC);
        // The cause before the state: whoever sees the state finds it.
        if (ScopedLock guard(lock); storeFailure.IsEmpty())
            storeFailure = String(cause.data(), cause.size());
        state.store(State::DiskFull, std::memory_order_release);
        socket->Shutdown();
    }
    // A snapshot without uploads is ready as it stands; the upload thread is idle here, so
    // nothing built earlier is published after it.
    if (started.empty())
        PublishSnapshot(std::move(snapshot));
    else
        uploads.HandOver(std::move(snapshot), std::move(started));
}

void ProfilerOutputTCPClient::PublishSnapshot(ProfilerDataReader&& snapshot) {
    ScopedLock guard(lock);
    reader = std::move(snapshot);
}

void ProfilerOutputTCPClient::StopOpenActivities() {
    store.StopOpenActivities(Time(store.maxTime.load(std::memory_order_relaxed)));
}

}  // namespace kesh
