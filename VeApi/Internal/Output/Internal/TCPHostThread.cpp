#include "VeApi/Internal/Output/Internal/TCPHostThread.h"

#include "VeApi/Instance.h"
#include "VeApi/Internal/Activity.h"
#include "VeApi/Internal/ActivityChannel.h"
#include "VeApi/Internal/Counter.h"
#include "VeApi/Internal/EventClock.h"
#include "VeApi/Internal/LogHook.h"
#include "VeApi/Internal/Output/Internal/SocketTCP.h"
#include "VeApi/Internal/Output/Internal/SocketUDP.h"
#include "VeApi/Internal/Output/Internal/SocketUtils.h"
#include "VeApi/Internal/RecurringActivityTable.h"
#include "VeApi/Internal/TextLimit.h"
#include "VeApi/Internal/Threading/SharedMutex.h"

#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <mutex>
#include <new>
#include <utility>
#include <vector>
#include <system_error>

namespace kesh {
namespace {

using namespace NetworkMessages;

// Every viewer on this machine: the system hands a datagram sent to 127.0.0.1 to one socket
// of the port only, the most specific, which another user may bind; the loop-back broadcast
// reaches every socket bound to the port on all addresses and never leaves the machine.
constexpr unsigned kDatagramBufferSize = 2400;
constexpr size_t kMaxRecordsDroppedPerReplayTry = 1024;
constexpr size_t kMaxKeptBeforeReplay = size_t{TCPHostThread::kPoolCount} * kMaxRecordSize;
// An announcement is queued before any value of its counter, so it comes with the next
// records taken: this bounds only what a dropped announcement would leave waiting.
constexpr size_t kMaxHeldValueBytes = size_t{1} << 20;
constexpr size_t kBatchBytes = size_t{TCPHostThread::kMaxBatchRecords} * kMaxRecordSize;

uint16_t GetCounterID(char const* record) {
    return static_cast<uint16_t>(static_cast<uint8_t>(record[3]) | static_cast<uint8_t>(record[4]) << 8);
}
constexpr auto kWaitForRecords = std::chrono::milliseconds(1);
constexpr auto kWaitAfterByes = std::chrono::milliseconds(100);
constexpr auto kBufferRetryPause = std::chrono::microseconds(100);
constexpr auto kDropReportInterval = std::chrono::seconds(1);
// How long the replay to a new viewer holds the recording calls back at most, waiting for
// those under way to leave; and lets them go on before it tries again.
constexpr auto kHandOverWait = std::chrono::milliseconds(250);

int64_t GetSteadyNanos() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// How many of the packed records in data[0, size) a write that handed over only `sent` bytes
// left wholly or partly unsent.
uint64_t CountRecordsUnsent(char const* data, size_t size, size_t sent) {
    uint64_t count = 0;
    for (size_t offset = 0; offset < size;) {
        offset += GetRecordLength(data + offset);
        count += offset > sent;
    }
    return count;
}

// Calls sink(record, tail) with the start record of an activity at the given time.
template <typename Sink>
void ForActivityStart(ActivityChannel const& channel, Activity const& activity, Time time, Sink&& sink) {
    if (activity.IsRecurring()) {
        sink(TCPRecurringActivityStarted{channel.GetID(), activity.GetID(), time, activity.GetRecurringActivityID()},
             std::string_view());
    } else {
        sink(TCPActivityStarted{channel.GetID(), activity.GetID(), time, activity.GetColor()},
             activity.GetName().GetView());
    }
}

// The hosts that exist, by number, for threads that give buffers back to a host's pools when
// they end or move on to another host.
struct LiveHosts {
    std::mutex lock;
    std::vector<std::pair<uint64_t, TCPHostThread*>> hosts;
    uint64_t lastNumber = 0;
};

LiveHosts& GetLiveHosts() {
    // Never destroyed: threads may end after the library's static objects are gone.
    alignas(LiveHosts) static std::byte storage[sizeof(LiveHosts)];
    static LiveHosts* const hosts = new (storage) LiveHosts;
    return *hosts;
}

uint64_t AddLiveHost(TCPHostThread& host) {
    LiveHosts& live = GetLiveHosts();
    std::lock_guard guard(live.lock);
    live.hosts.emplace_back(++live.lastNumber, &host);
    return live.lastNumber;
}

void RemoveLiveHost(uint64_t number) {
    LiveHosts& live = GetLiveHosts();
    std::lock_guard guard(live.lock);
    std::erase_if(live.hosts, [&](auto const& host) { return host.first == number; });
}

// A thread's stocks of buffers from one host's pools: the small ones and the whole ones.
struct ThreadBuffers {
    static constexpr size_t kStock = 32;
    static constexpr unsigned kSmall = 0;
    static constexpr unsigned kWhole = 1;
    struct Stock {
        size_t count = 0;
        char* buffers[kStock] = {};
    };
    uint64_t hostNumber = 0;
    Stock stocks[2];
    // The thread's waits for room within the second that began at waitWindowStart (steady
    // clock, nanoseconds).
    int64_t waitWindowStart = INT64_MIN / 2;
    int64_t waitSpent = 0;

    // Back to the pools they came from, when that host still exists.
    void GiveBack() {
        if (stocks[kSmall].count + stocks[kWhole].count > 0) {
            LiveHosts& live = GetLiveHosts();
            std::lock_guard guard(live.lock);
            for (auto const& [number, host] : live.hosts) {
                if (number != hostNumber)
                    continue;
                for (Stock const& stock : stocks)
                    host->GiveBackBuffers(stock.buffers, stock.count);
            }
        }
        for (Stock& stock : stocks)
            stock.count = 0;
        hostNumber = 0;
    }
    ~ThreadBuffers() { GiveBack(); }
};

constinit thread_local ThreadBuffers threadBuffers __attribute__((tls_model("initial-exec")));

// Adds the wait since start to the thread's waits of this second; passes the buffer on.
char* Waited(ThreadBuffers& buffers, int64_t start, char* buffer) {
    buffers.waitSpent += GetSteadyNanos() - start;
    return buffer;
}

}  // namespace

TCPHostThread::TCPHostThread(Instance& owner, char const* name, unsigned stallLimitMillis)
    : instance(owner), writeStallLimitMillis(stallLimitMillis),
      batch(kMaxBatchRecords * kMaxRecordSize) {
    CopyLimitedUTF8(appName, kMaxDatagramNameSize, name);
    number = AddLiveHost(*this);
}

std::unique_ptr<TCPHostThread> TCPHostThread::Create(Instance& instance, char const* appName,
                                                     unsigned writeStallLimitMillis, ListenScope scope,
                                                     std::unique_ptr<SocketTCP> listening) {
    std::unique_ptr<TCPHostThread> host(new TCPHostThread(instance, appName, writeStallLimitMillis));
    // Not exclusive: every instrumented program on the machine binds the discovery port, and
    // each hears the viewers' broadcast requests.
    host->discoverySocket = SocketUDP::Create(std::to_string(kDiscoveryPort).c_str(), false);
    if (!host->discoverySocket) {
        LogHook::Print(LogSeverity::Error, "Failed starting TCP output, discovery socket error: ",
                       Socket::GetLastErrorMessage());
        return nullptr;
    }
    host->stopDescriptor = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    host->restWakeDescriptor = timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK);
    host->discoverySocket->SetBroadcastSupported(true);
    // Without a port of its own (no descriptor left), the program announces itself from the
    // shared one all the same.
    host->announceSocket = SocketUDP::Create(nullptr, true);
    if (host->announceSocket)
        host->announceSocket->SetBroadcastSupported(true);
    host->listenSocket = listening != nullptr ? std::move(listening) : SocketTCP::CreateServerSocket("0", 1, scope);
    host->waitAfterByes = scope == ListenScope::AllInterfaces;
    if (!host->listenSocket) {
        LogHook::Print(LogSeverity::Error, "Failed starting TCP output, listen socket error: ",
                       Socket::GetLastErrorMessage());
        return nullptr;
    }
    try {
        host->thread = std::thread(&TCPHostThread::Run, host.get());
    } catch (std::system_error const& error) {
        LogHook::Print(LogSeverity::Error, "Failed starting TCP output, host thread error: ", error.what());
        return nullptr;
    }
    return host;
}

TCPHostThread::~TCPHostThread() {
    giveUpAt.store(GetSteadyNanos() + std::chrono::nanoseconds(kStopSendLimit).count(), std::memory_order_relaxed);
    running = false;
    if (stopDescriptor >= 0)
        eventfd_write(stopDescriptor, 1);
    if (thread.joinable())
        thread.join();
    // The listener closes before the socket that the byes went from, as it was made after it:
    // a viewer that reads the system's sockets while they close finds the bye's sender still
    // there or the port free, and believes the bye.
    listenSocket.reset();
    if (stopDescriptor >= 0)
        close(stopDescriptor);
    if (restWakeDescriptor >= 0)
        close(restWakeDescriptor);
    if (client)
        DropClient();
    ReportDrops(true, connectionEnded);
    // Buffers still in threads' stocks go with the pools.
    RemoveLiveHost(number);
}

void TCPHostThread::ForgetInForkedChild() {
    for (Socket* socket :
         std::initializer_list<Socket*>{discoverySocket.get(), announceSocket.get(), listenSocket.get(), client.get()}) {
        if (socket != nullptr)
            socket->CloseOwnDescriptor();
    }
    clientConnected.store(false, std::memory_order_relaxed);
    for (int* descriptor : {&stopDescriptor, &restWakeDescriptor}) {
        if (*descriptor >= 0)
            close(*descriptor);
        *descriptor = -1;
    }
}

void TCPHostThread::LockForFork() {
    GetLiveHosts().lock.lock();
}

void TCPHostThread::UnlockAfterFork(bool inChild) {
    if (inChild) {
        // Its buffers belong to pools that no thread of the child empties.
        for (ThreadBuffers::Stock& stock : threadBuffers.stocks)
            stock.count = 0;
        threadBuffers.hostNumber = 0;
    }
    GetLiveHosts().lock.unlock();
}

uint16_t TCPHostThread::GetServerPort() const {
    return listenSocket ? ReadPort(*listenSocket) : 0;
}

uint16_t TCPHostThread::ReadPort(SocketTCP const& listening) {
    std::string address;
    if (!listening.GetLocalAdress(address))
        return 0;
    unsigned long const port = std::strtoul(address.c_str() + address.rfind(':') + 1, nullptr, 10);
    return port <= 0xFFFF ? static_cast<uint16_t>(port) : 0;
}

bool TCPHostThread::QueueActivityStarted(ActivityChannel const& channel, Activity const& activity) {
    if (!clientConnected.load(std::memory_order_acquire)) {
        activity.SetViewerStart(Activity::ViewerStart::NoViewer);
        return false;
    }
    bool queued = false;
    ForActivityStart(channel, activity, activity.GetStartTime(),
                     [&](auto const& record, std::string_view tail) {
                         queued = QueueForChannel(record, tail, channel.GetID());
                     });
    activity.SetViewerStart(queued ? Activity::ViewerStart::Sent : Activity::ViewerStart::Dropped);
    return queued;
}

bool TCPHostThread::QueueActivityStopped(ActivityChannel const& channel, Activity const& activity) {
    if (!clientConnected.load(std::memory_order_acquire))
        return false;
    switch (activity.GetViewerStart()) {
        case Activity::ViewerStart::Sent: break;
        case Activity::ViewerStart::NoViewer: return false;
        case Activity::ViewerStart::Dropped:
            // A stop alone would show the viewer nothing; a start without its stop, an
            // activity that never ends. Dropped with its start.
            CountDropped(1);
            ReportDrops(false);
            return false;
    }
    TCPActivityStopped const record{channel.GetID(), activity.GetID(), activity.GetStopTime().value_or(Time())};
    return QueueForChannel(record, std::string_view(), channel.GetID(), true);
}

void TCPHostThread::Visit(Time time, Counter const& counter) {
    DropRecordsBeforeReplay();
    announcedCounters.set(counter.GetID());
    AppendToReplay(TCPCounterAdded{counter.GetID(), counter.GetColor()}, counter.GetName().GetView());
    AppendToReplay(TCPCounterValueChanged{counter.GetID(), time, counter.GetValue()}, std::string_view());
}

void TCPHostThread::Visit(Time time, ActivityChannel const& channel) {
    DropRecordsBeforeReplay();
    AppendToReplay(TCPActivityChannelAdded{channel.GetID(), channel.GetColor()}, channel.GetName().GetView());
    channel.Accept(time, *this);
}

void TCPHostThread::Visit(Time time, ActivityChannel const& channel, Activity const& activity) {
    // The viewer sees a running activity begin when it connected, and gets its stop.
    activity.SetViewerStart(Activity::ViewerStart::Sent);
    ForActivityStart(channel, activity, time,
                     [this](auto const& record, std::string_view tail) { AppendToReplay(record, tail); });
}

template <typename Record>
void TCPHostThread::AppendToReplay(Record const& record, std::string_view tail) {
    size_t const offset = replay.size();
    replay.resize(offset + kMaxRecordSize);
    replay.resize(offset + PackRecord(replay.data() + offset, record, tail));
}

void TCPHostThread::DropRecordsBeforeReplay() {
    // Only the first visit drops: it runs while the replay holds the instance's event lock
    // exclusively, so every record of the replayed state still queued is older than the
    // replay and would reach the viewer after it, starting or stopping activities twice.
    // Markers and flows are kept: the replay doesn't restate them.
    if (!replay.empty())
        return;
    while (DropQueuedRecords() == kMaxRecordsDroppedPerReplayTry) {
    }
    DropLaneRecords(false);
    // Nor is what was dropped before the replay the viewer's to hear of: the replay restates
    // what of it still holds. (The log counts it.)
    ForgetViewerDrops();
}

bool TCPHostThread::DropLaneRecords(bool counted) {
    bool const held = lanes.Drain([&](char const* records, size_t length) {
        if (counted)
            CountDropped(CountRecordsUnsent(records, length, 0));
    }) > 0;
    return held;
}

void TCPHostThread::Run() {
    // To every viewer that can reach the program: on this machine and on each of its networks.
    for (std::string const& viewers : SocketUtils::GetBroadcastAddresses(NetworkMessages::kViewerDiscoveryPort))
        SendDiscoveryHello(viewers);
    std::vector<char*> taken(kMaxBatchRecords);
    while (running.load(std::memory_order_relaxed)) {
        size_t const count = queue.DequeueBulk(taken.data(), kMaxBatchRecords);
        bool full = count == kMaxBatchRecords;
        size_t laneBytes = 0;
        bool prepared = false;
        if (!client) {
            // Queued for a viewer that has gone since.
            CountDropped(count);
            DropLaneRecords(true);
            TryAcceptClient();
            ReturnToPool(taken.data(), count);
        } else {
            prepared = PrepareBuffers();
            laneBytes = SendBatch(taken.data(), count);
            full = full || laneBytes >= kFullPassBytes;
            ReturnToPool(taken.data(), count);
            // The batch may have dropped the viewer: a report of drops alone went to one that
            // had gone.
            if (client && count == 0 && laneBytes == 0)
                CheckClientStillThere();
        }
        // Once a viewer went, what it lost is told at once; its memory goes back once no
        // other viewer came for a while.
        bool const went = std::exchange(viewerWent, false);
        ReportDrops(went, connectionEnded);
        if (client) {
            viewerGoneAt.reset();
        } else if (went) {
            viewerGoneAt = std::chrono::steady_clock::now();
        } else if (viewerGoneAt && std::chrono::steady_clock::now() - *viewerGoneAt >= kViewerMemoryGrace) {
            ReturnViewerMemory();
            viewerGoneAt.reset();
        }
        if (client && full) {
            StopResting();
            continue;
        }
        // The host rests only once the viewer's memory is prepared: a burst after a quiet
        // start finds its buffers. The queue's records count as small ones.
        if (client)
            WaitWithViewer(count * kSmallRecordSize + laneBytes, prepared);
        else
            WaitForViewer();
    }
    SendQueuedBeforeStop(taken.data());
    for (std::string const& viewers : SocketUtils::GetBroadcastAddresses(NetworkMessages::kViewerDiscoveryPort))
        SendDiscoveryBye(viewers);
    if (waitAfterByes)
        std::this_thread::sleep_for(kWaitAfterByes);
}

void TCPHostThread::SendQueuedBeforeStop(char** taken) {
    // No record is queued from here on; a producer past its look at the flag adds at most
    // the one it is packing, so the queue runs dry. A viewer that reads gets every record
    // queued before the stop; one that has stopped reading is dropped by the stopping writes.
    clientConnected.store(false, std::memory_order_release);
    for (;;) {
        size_t const count = queue.DequeueBulk(taken, kMaxBatchRecords);
        bool lanesHeld = false;
        if (client) {
            lanesHeld = SendBatch(taken, count) > 0;
        } else {
            CountDropped(count);
            lanesHeld = DropLaneRecords(true);
        }
        ReturnToPool(taken, count);
        if (count == 0 && !lanesHeld)
            return;
    }
}

void TCPHostThread::TryAcceptClient() {
    if (discoverySocket->WaitForAvailableRead(0)) {
        // Requests wait while a viewer is connected; answer each, to its own sender.
        char datagram[kDatagramBufferSize];
        unsigned long received = 0;
        std::string sender;
        while (discoverySocket->ReadFrom(datagram, sizeof(datagram), received, sender)) {
            if (IsDiscoveryRequest(datagram, received))
                SendDiscoveryHello(sender);
        }
        return;
    }
    if (!listenSocket->WaitForAvailableRead(0))
        return;
    std::string peer;
    client = listenSocket->Accept(peer);
    if (client)
        ClientConnected();
}

void TCPHostThread::ClientConnected() {
    // What the last viewer lost is told as its own.
    ReportDrops(true, connectionEnded);
    connectionEnded = false;
    // What the last viewer lost is not this one's to hear of.
    ForgetViewerDrops();
    PrepareBuffers();
    clientConnected.store(true, std::memory_order_release);
    replay.clear();
    keptBeforeReplay.clear();
    announcedCounters.reset();
    heldValues.clear();
    // The viewer's stream begins with the replay: what was queued before it is part of it or
    // earlier than it, and the replay's first visit drops it. The replay is packed into the
    // host's own buffer, never from the pool: producers may hold every pool buffer while they
    // wait for the instance, and the host is the only one that gives buffers back, so it keeps
    // dropping while it retries.
    // Busy threads are always inside some call: the replay holds new calls back and waits for
    // those under way, which leave within a millisecond, or once the system runs them again on
    // a busy machine. A call that doesn't leave at all (held in the log hook, say) would hold
    // every other for as long as the host waits: the calls go on for as long between two tries.
    while (running.load(std::memory_order_relaxed)) {
        DropQueuedRecords();
        DropLaneRecords(false);
        if (instance.TryAccept(*this, std::chrono::steady_clock::now() + kHandOverWait))
            break;
        replay.clear();
        announcedCounters.reset();
        Socket::WaitForAnyRead({}, stopDescriptor,
                               static_cast<unsigned>(std::chrono::milliseconds(kHandOverWait).count()));
    }
    if (!running.load(std::memory_order_relaxed)) {
        // Stopped before the replay: the viewer's stream never began. The records still
        // queued are older than the replay that would have restated them; the markers and
        // flows kept for after it are lost to it.
        while (DropQueuedRecords() > 0) {
        }
        DropLaneRecords(false);
        CountDropped(CountRecordsUnsent(keptBeforeReplay.data(), keptBeforeReplay.size(), 0));
        DropClient();
        return;
    }
    // The markers and flows kept follow the replay; what of them did not go is counted.
    unsigned long sent = 0;
    if (SendRecurringActivities() && WriteToClient(replay.data(), replay.size()) &&
        WriteToClient(keptBeforeReplay.data(), keptBeforeReplay.size(), &sent))
        return;
    CountDropped(CountRecordsUnsent(keptBeforeReplay.data(), keptBeforeReplay.size(), sent));
    DropClient();
}

bool TCPHostThread::SendRecurringActivities() {
    definitions.clear();
    RecurringActivityTable& table = RecurringActivityTable::Instance();
    while (std::optional<RecurringActivityTable::Entry> entry = table.FindEntry(definitionsSent)) {
        size_t const offset = definitions.size();
        definitions.resize(offset + kMaxRecordSize);
        definitions.resize(offset + PackRecurringActivityAdded(definitions.data() + offset, definitionsSent,
                                                               entry->color, entry->name.GetView()));
        ++definitionsSent;
    }
    return WriteToClient(definitions.data(), definitions.size());
}

size_t TCPHostThread::SendBatch(char* const* records, size_t count) {
    size_t size = 0;
    for (size_t i = 0; i < count; ++i) {
        if (!client) {
            // A full batch's write dropped the viewer. The lanes' records are counted when
            // the host takes them next.
            CountDropped(count - i);
            return 0;
        }
        char const* record = records[i];
        uint16_t const length = GetRecordLength(record);
        auto const type = static_cast<NetworkMessageType>(record[2]);
        if (type == NetworkMessageType::TCPCounterValueChanged && !announcedCounters.test(GetCounterID(record))) {
            HoldValue(record, length);
            continue;
        }
        size = AppendToBatch(record, length, size);
        if (type == NetworkMessageType::TCPCounterAdded) {
            announcedCounters.set(GetCounterID(record));
            if (!heldValues.empty())
                size = AppendHeldValues(GetCounterID(record), size);
        }
    }
    // The channels' records need no look: starts, stops and channel announcements.
    // A pass over lanes that backed up writes many batches to a viewer that reads at its own
    // pace, giving each chunk back as it goes: the producers that wait for one hear of each,
    // not only of the pass's end, which may be seconds later, long after they gave up.
    size_t const laneBytes = lanes.Drain([&](char const* laneRecords, size_t length) {
        if (client)
            size = AppendToBatch(laneRecords, length, size);
        else
            CountDropped(CountRecordsUnsent(laneRecords, length, 0));
    });
    if (client && (count > 0 || size > 0 || viewerDrops.load(std::memory_order_relaxed) > 0))
        WriteBatch(size);
    return laneBytes;
}

size_t TCPHostThread::AppendToBatch(char const* records, size_t length, size_t size) {
    if (size + length > kBatchBytes) {
        if (!WriteBatch(size)) {
            CountDropped(CountRecordsUnsent(records, length, 0));
            return 0;
        }
        size = 0;
    }
    std::memcpy(batch.get() + size, records, length);
    return size + length;
}

void TCPHostThread::HoldValue(char const* record, uint16_t length) {
    if (heldValues.size() + length > kMaxHeldValueBytes) {
        CountDropped(1);
        return;
    }
    heldValues.insert(heldValues.end(), record, record + length);
}

size_t TCPHostThread::AppendHeldValues(uint16_t counterID, size_t size) {
    // Taken out first, the other counters' values moving up in their order: a write that
    // drops the viewer meanwhile counts each value once, held or taken out.
    releasedValues.clear();
    size_t kept = 0;
    for (size_t offset = 0; offset < heldValues.size();) {
        char const* record = heldValues.data() + offset;
        uint16_t const length = GetRecordLength(record);
        if (GetCounterID(record) == counterID) {
            releasedValues.insert(releasedValues.end(), record, record + length);
        } else {
            std::memmove(heldValues.data() + kept, record, length);
            kept += length;
        }
        offset += length;
    }
    heldValues.resize(kept);
    for (size_t offset = 0; offset < releasedValues.size();) {
        char const* record = releasedValues.data() + offset;
        if (!client) {
            CountDropped(CountRecordsUnsent(record, releasedValues.size() - offset, 0));
            break;
        }
        uint16_t const length = GetRecordLength(record);
        size = AppendToBatch(record, length, size);
        offset += length;
    }
    return size;
}

bool TCPHostThread::WriteBatch(size_t size) {
    // Definitions first: every recurring activity that a record of the batch starts is known
    // to the viewer before the record arrives. The bytes that went reach a viewer that reads
    // on, even once the connection is closed; the records cut short or never begun are lost.
    unsigned long sent = 0;
    if (SendRecurringActivities() && SendDropReport() && WriteToClient(batch.get(), size, &sent))
        return true;
    CountDropped(CountRecordsUnsent(batch.get(), size, sent));
    DropClient();
    return false;
}

bool TCPHostThread::SendDropReport() {
    if (viewerDrops.load(std::memory_order_relaxed) == 0)
        return true;
    uint64_t count = 0;
    int64_t first = 0;
    int64_t last = 0;
    {
        std::lock_guard guard(viewerDropLock);
        count = viewerDrops.exchange(0, std::memory_order_relaxed);
        first = std::exchange(viewerDropFirst, INT64_MAX);
        last = std::exchange(viewerDropLast, INT64_MIN);
    }
    char record[kMaxRecordSize];
    uint16_t const length = PackDropReport(record, count, Time(first), Time(last));
    return WriteToClient(record, length);
}

bool TCPHostThread::WriteToClient(char const* data, size_t size, unsigned long* sent) {
    auto const prepare = [this] {
        for (unsigned step = 0; step < kPrepareStepsWhileWriting && PrepareBuffers(); ++step) {
        }
    };
    if (client->Write(data, size, writeStallLimitMillis, &giveUpAt, sent, prepare))
        return true;
    // A viewer given up at the stop loses what was still queued: said as a stalled one is.
    int const error = Socket::GetLastErrorNumber();
    bool const givenUp = error == ETIMEDOUT || error == ECANCELED;
    if (error == ETIMEDOUT)
        LogHook::Print(LogSeverity::Warning, "TCP output dropped its viewer, it took no data for ",
                       writeStallLimitMillis, " ms.");
    else if (error == ECANCELED)
        LogHook::Print(LogSeverity::Warning, "TCP output dropped its viewer, it took not all data within ",
                       kStopSendLimit.count(), " s of the stop.");
    // The drops before are told apart from what the viewer loses with its connection.
    ReportDrops(true);
    connectionEnded = !givenUp;
    return false;
}

void TCPHostThread::CheckClientStillThere() {
    if (!client->WaitForAvailableRead(0))
        return;
    // Viewers send nothing; readable means closed, or bytes to throw away.
    char scratch[256];
    unsigned long received = 0;
    if (client->Read(scratch, sizeof(scratch), received))
        return;
    ReportDrops(true);
    connectionEnded = true;
    DropClient();
}

void TCPHostThread::DropClient() {
    viewerWent = true;
    clientConnected.store(false, std::memory_order_release);
    client.reset();
    CountDropped(CountRecordsUnsent(heldValues.data(), heldValues.size(), 0));
    heldValues.clear();
    definitionsSent = 0;
    // What is queued now was for this viewer. A producer that looked at the flag before it
    // was cleared may still add a record: the host counts it when it takes it.
    char* left[kMaxRecordsDroppedPerReplayTry];
    while (size_t const count = queue.DequeueBulk(left, kMaxRecordsDroppedPerReplayTry)) {
        CountDropped(count);
        ReturnToPool(left, count);
    }
    // Inside a drain of the lanes (a write that failed), that drain counts what is left.
    DropLaneRecords(true);
}

void TCPHostThread::CountDropped(uint64_t count) {
    if (count == 0)
        return;
    droppedRecords.fetch_add(count, std::memory_order_relaxed);
    // Lost by a viewer that reads on: it hears of them with the next records it gets. (What a
    // viewer loses with its connection is counted after the flag was cleared.)
    if (!clientConnected.load(std::memory_order_relaxed))
        return;
    int64_t const now = EventClock::Get().Now().GetNanos();
    // Threads that drop at once may come in either order.
    std::lock_guard guard(viewerDropLock);
    viewerDropFirst = std::min(viewerDropFirst, now);
    viewerDropLast = std::max(viewerDropLast, now);
    viewerDrops.fetch_add(count, std::memory_order_relaxed);
}

void TCPHostThread::ForgetViewerDrops() {
    std::lock_guard guard(viewerDropLock);
    viewerDrops.store(0, std::memory_order_relaxed);
    viewerDropFirst = INT64_MAX;
    viewerDropLast = INT64_MIN;
}

void TCPHostThread::ReportDrops(bool now, bool afterConnectionEnded) {
    if (droppedRecords.load(std::memory_order_relaxed) == 0)
        return;
    int64_t const time = GetSteadyNanos();
    int64_t last = lastDropReport.load(std::memory_order_relaxed);
    if (now) {
        lastDropReport.store(time, std::memory_order_relaxed);
    } else if (time - last < std::chrono::nanoseconds(kDropReportInterval).count() ||
               !lastDropReport.compare_exchange_strong(last, time, std::memory_order_relaxed)) {
        // Told less than a second ago, or another thread tells now.
        return;
    }
    uint64_t const dropped = droppedRecords.exchange(0);
    if (dropped == 0)
        return;
    if (afterConnectionEnded)
        LogHook::Print(LogSeverity::Warning, "TCP output dropped ", dropped,
                       " records for its viewer, whose connection ended.");
    else
        LogHook::Print(LogSeverity::Warning, "TCP output dropped ", dropped, " records for its viewer.");
}

void TCPHostThread::WaitForRecords() {
    pendingBytes.store(0, std::memory_order_relaxed);
    hostWaiting.store(true, std::memory_order_relaxed);
    {
        std::unique_lock lock(pendingMutex);
        pendingCondition.wait_for(lock, kWaitForRecords,
                                  [this] { return pendingBytes.load(std::memory_order_relaxed) >= kWakeBytes; });
    }
    hostWaiting.store(false, std::memory_order_relaxed);
}

void TCPHostThread::WaitWithViewer(size_t takenBytes, bool prepared) {
    if (std::exchange(lookAfterRaisingFlag, false))
        return Rest();
    int64_t const now = GetSteadyNanos();
    uint64_t const elapsed = static_cast<uint64_t>(std::max<int64_t>(now - std::exchange(lastWaitChosenAt, now), 0));
    // Without its timer the host can't rest: it looks every millisecond.
    if (prepared || takenBytes * uint64_t{1'000'000'000} >= kRestBelowBytesPerSecond * elapsed ||
        restWakeDescriptor < 0) {
        StopResting();
        return WaitForRecords();
    }
    // Raised at the end of the last rest, before this pass looked.
    if (resting.load(std::memory_order_relaxed))
        return Rest();
    RaiseRestFlag();
    lookAfterRaisingFlag = true;
}

void TCPHostThread::RaiseRestFlag() {
    restUntil.store(windowEnd, std::memory_order_relaxed);
    if (restTimerDeadline.exchange(INT64_MAX, std::memory_order_relaxed) != INT64_MAX) {
        itimerspec const unset{};
        timerfd_settime(restWakeDescriptor, 0, &unset, nullptr);
    }
    pendingBytes.store(0, std::memory_order_relaxed);
    hostWaiting.store(true, std::memory_order_relaxed);
    // Raised before the next pass looks: a producer that queued a record before it could see
    // the flag has its record taken by that pass. The barrier on every running thread stands
    // in for the fence the producers leave out; without it, a record may wait out the rest.
    resting.store(true, std::memory_order_seq_cst);
    if (SharedMutex::CanFenceEveryThread())
        SharedMutex::FenceEveryThread();
}

void TCPHostThread::Rest() {
    // The viewer's socket turns readable when the viewer closes it.
    Socket::WaitForAnyRead({client.get()}, {stopDescriptor, restWakeDescriptor}, kIdleWaitMillis);
    // A producer's wake may come after the rest it was for: it ends the next at once.
    uint64_t expirations = 0;
    bool const timed = read(restWakeDescriptor, &expirations, sizeof(expirations)) == sizeof(expirations);
    // Run out: the next window need not unset it.
    if (timed)
        restTimerDeadline.store(INT64_MAX, std::memory_order_relaxed);
    // Woken for a record within the window after this one, or for the records within this one:
    // the next window follows this one. Woken for a record later: the windows start again from
    // that record.
    int64_t const window = kBatchWindow.count();
    if (int64_t const at = restWokenAt.exchange(0, std::memory_order_relaxed); at != 0)
        windowEnd = at < windowEnd + window ? windowEnd + window : at - kBatchWindowLead.count() + window;
    else if (timed)
        windowEnd += window;
    // The rest goes on into the next window unless the pass that follows finds a fast stream.
    RaiseRestFlag();
}

void TCPHostThread::StopResting() {
    lookAfterRaisingFlag = false;
    // Written only when set: the producers read both lines on their way.
    if (resting.load(std::memory_order_relaxed))
        resting.store(false, std::memory_order_relaxed);
    if (hostWaiting.load(std::memory_order_relaxed))
        hostWaiting.store(false, std::memory_order_relaxed);
}

void TCPHostThread::NoteRecordWhileResting() {
    int64_t const now = GetSteadyNanos();
    // The end of the window was stored before the flag was raised.
    std::atomic_thread_fence(std::memory_order_acquire);
    int64_t const until = restUntil.load(std::memory_order_relaxed);
    // The first record after the window wakes the host a moment later, once its producer has
    // queued what it records with it (an activity's stop after its start): woken at once, the
    // host might take that producer's processor in between, and find half.
    if (now >= until)
        return WakeRestingHost(now, kBatchGather);
    SetRestTimer(until + kBatchTimerSlack.count());
}

void TCPHostThread::WakeRestingHost(int64_t at, std::chrono::nanoseconds after) {
    if (!resting.exchange(false, std::memory_order_relaxed))
        return;
    restWokenAt.store(at, std::memory_order_relaxed);
    SetRestTimer(at + after.count());
}

void TCPHostThread::SetRestTimer(int64_t deadline) {
    int64_t set = restTimerDeadline.load(std::memory_order_relaxed);
    do {
        if (set <= deadline)
            return;
    } while (!restTimerDeadline.compare_exchange_weak(set, deadline, std::memory_order_relaxed));
    // The earliest deadline wins, whichever producer sets the timer last. A time that has
    // passed runs the timer out at once.
    for (;;) {
        itimerspec const timer{{}, {static_cast<time_t>(deadline / 1'000'000'000),
                                    static_cast<long>(deadline % 1'000'000'000)}};
        timerfd_settime(restWakeDescriptor, TFD_TIMER_ABSTIME, &timer, nullptr);
        int64_t const latest = restTimerDeadline.load(std::memory_order_relaxed);
        if (latest >= deadline)
            return;
        deadline = latest;
    }
}

void TCPHostThread::WaitForViewer() {
    // A viewer that went while the host rested: the next one finds the host awake.
    StopResting();
    Socket::WaitForAnyRead({discoverySocket.get(), listenSocket.get()}, stopDescriptor, kIdleWaitMillis);
}

bool TCPHostThread::PrepareBuffers() {
    bool prepared = pool.PrepareUpTo(UINT64_MAX, kPrepareStep);
    prepared = smallPool.PrepareUpTo(UINT64_MAX, kPrepareStep) || prepared;
    prepared = lanes.PrepareChunks(kPrepareStep) || prepared;
    return prepared;
}

void TCPHostThread::ReturnViewerMemory() {
    pool.DiscardFreeMemory();
    smallPool.DiscardFreeMemory();
    lanes.DiscardFreeMemory();
    for (LargeVector<char>* kept : {&replay, &keptBeforeReplay, &definitions, &heldValues, &releasedValues}) {
        kept->clear();
        kept->shrink_to_fit();
    }
}

void TCPHostThread::ReturnToPool(char* const* records, size_t count) {
    if (count == 0)
        return;
    GiveBackBuffers(records, count);
}

void TCPHostThread::GiveBackBuffers(char* const* buffers, size_t count) {
    // Sorted by pool in runs, each given back under one turn of its pool's lock.
    constexpr size_t kRun = 256;
    char* small[kRun];
    char* whole[kRun];
    size_t smallCount = 0;
    size_t wholeCount = 0;
    for (size_t i = 0; i < count; ++i) {
        if (smallPool.Contains(buffers[i])) {
            small[smallCount++] = buffers[i];
            if (smallCount == kRun) {
                smallPool.unaquireObjects(small, smallCount);
                smallCount = 0;
            }
        } else {
            whole[wholeCount++] = buffers[i];
            if (wholeCount == kRun) {
                pool.unaquireObjects(whole, wholeCount);
                wholeCount = 0;
            }
        }
    }
    if (smallCount > 0)
        smallPool.unaquireObjects(small, smallCount);
    if (wholeCount > 0)
        pool.unaquireObjects(whole, wholeCount);
}

size_t TCPHostThread::DropQueuedRecords() {
    char* dropped[kMaxRecordsDroppedPerReplayTry] = {};
    size_t const count = queue.DequeueBulk(dropped, kMaxRecordsDroppedPerReplayTry);
    for (size_t i = 0; i < count; ++i) {
        auto const type = static_cast<NetworkMessageType>(dropped[i][2]);
        // Bounded by what the pool could have held, for a replay that takes long to get through.
        if (type != NetworkMessageType::TCPMarkerAdded && type != NetworkMessageType::TCPFlowAdded)
            continue;
        if (keptBeforeReplay.size() < kMaxKeptBeforeReplay)
            keptBeforeReplay.insert(keptBeforeReplay.end(), dropped[i], dropped[i] + GetRecordLength(dropped[i]));
        else
            CountDropped(1);
    }
    ReturnToPool(dropped, count);
    return count;
}

void TCPHostThread::SendDiscoveryHello(std::string const& address) {
    char datagram[kMaxHelloSize];
    // The system's name for the machine may hold bytes that are no UTF-8.
    String const hostName = String::ToValidUTF8(SocketUtils::GetHostName().value_or(std::string()));
    size_t const size = BuildDiscoveryHello(datagram, hostName, appName, GetServerPort(), getpid());
    (announceSocket ? *announceSocket : *discoverySocket).WriteTo(datagram, size, address);
}

void TCPHostThread::SendDiscoveryBye(std::string const& address) {
    char datagram[kByeSize];
    BuildDiscoveryBye(datagram, GetServerPort());
    (announceSocket ? *announceSocket : *discoverySocket).WriteTo(datagram, kByeSize, address);
}

char* TCPHostThread::TakeBuffer(size_t sizeBound) {
    ThreadBuffers& buffers = threadBuffers;
    unsigned const poolIndex = sizeBound <= kSmallRecordSize ? ThreadBuffers::kSmall : ThreadBuffers::kWhole;
    ThreadBuffers::Stock& stock = buffers.stocks[poolIndex];
    if (buffers.hostNumber == number && stock.count > 0) [[likely]]
        return stock.buffers[--stock.count];
    return RefillThreadBuffers(poolIndex);
}

char* TCPHostThread::RefillThreadBuffers(unsigned poolIndex) {
    ThreadBuffers& buffers = threadBuffers;
    if (buffers.hostNumber != number) {
        buffers.GiveBack();
        buffers.hostNumber = number;
    }
    // The stock taken before this one went into the queue: counted once for all of them,
    // not with a shared counter per record.
    TCPMessageAllocator& from = poolIndex == ThreadBuffers::kSmall ? smallPool : pool;
    NoteBytesQueued(static_cast<uint32_t>(ThreadBuffers::kStock * from.GetObjectSize()));
    ThreadBuffers::Stock& stock = buffers.stocks[poolIndex];
    stock.count = from.aquireObjects(stock.buffers, ThreadBuffers::kStock);
    if (stock.count > 0)
        return stock.buffers[--stock.count];
    return WaitForBuffer(from);
}

TCPChannelLanes::Lane* TCPHostThread::MakeRoomInLane(uint16_t channelID, TCPChannelLanes::Lane* lane,
                                                     size_t bound, bool forStop) {
    // Only stops go into a chunk of the reserve; anything else needs one of the pool's.
    bool const reserveOnly = lane != nullptr && lane->onReserve && !forStop;
    if (lane != nullptr && !reserveOnly && TCPChannelLanes::FitsChunk(*lane, bound)) {
        // Never waited for: without one free, the next chunk is taken when needed.
        TCPChannelLanes::KeepAhead(*lane, lanes.GetPool().aquireObjectBelow(lanes.GetMaxChunksInUseToTakeAhead()));
        return lane;
    }
    if (lane != nullptr && TCPChannelLanes::LinkAheadChunk(*lane)) {
        NoteBytesQueued(TCPChannelLanes::kChunkSize);
        return lane;
    }
    // A new lane's chunk is one of the lane's own; another counts against the backlog.
    size_t const maxInUse = lane == nullptr ? SIZE_MAX : lanes.GetMaxChunksInUse();
    // While reserve chunks hold stops not yet sent, starts take no new chunk, except on a lane
    // that holds one: the host gives a chunk back only once its lane has gone on to the next,
    // and a lane whose starts were all dropped would keep its reserve chunk, and stop every
    // start, for ever.
    if (lane != nullptr && !forStop && !lane->onReserve && lanes.IsReserveBehind()) {
        CountDropped(1);
        ReportDrops(false);
        return nullptr;
    }
    char* chunk = lanes.GetPool().aquireObjectBelow(maxInUse);
    if (chunk == nullptr && forStop)
        chunk = lanes.TakeFromReserve();
    if (chunk == nullptr)
        chunk = WaitForBuffer(lanes.GetPool(), maxInUse, forStop);
    if (chunk == nullptr)
        return nullptr;
    // The full chunk went into the queue: counted once for all of its records, as a thread's
    // stock of buffers is.
    NoteBytesQueued(TCPChannelLanes::kChunkSize);
    if (lane != nullptr) {
        lanes.LinkChunk(*lane, chunk);
        return lane;
    }
    lane = lanes.MakeLane(channelID, chunk);
    if (lane == nullptr)
        CountDropped(1);
    return lane;
}

char* TCPHostThread::WaitForBuffer(TCPMessageAllocator& from, size_t maxInUse, bool forStop) {
    // The viewer is behind: wait a little while the host sends and gives buffers back. The
    // program's thread must not be held to the viewer's pace, nor by a viewer that has stopped
    // reading: it waits at most a millisecond, and a few in any second, then drops its record;
    // not at all while another producer has just given up.
    if (!from.IsDry()) {
        ThreadBuffers& buffers = threadBuffers;
        int64_t const start = GetSteadyNanos();
        if (start - buffers.waitWindowStart >= std::chrono::nanoseconds(std::chrono::seconds(1)).count()) {
            buffers.waitWindowStart = start;
            buffers.waitSpent = 0;
        }
        int64_t const allowed =
            std::min(kMaxWaitPerCall.count(), kMaxWaitPerSecond.count() - buffers.waitSpent);
        int64_t now = start;
        while (now - start < allowed) {
            if (!clientConnected.load(std::memory_order_acquire))
                break;
            if (forStop) {
                if (char* chunk = lanes.TakeFromReserve())
                    return Waited(buffers, start, chunk);
            }
            if (char* buffer = from.aquireObjectBelow(maxInUse))
                return Waited(buffers, start, buffer);
            std::this_thread::sleep_for(
                std::min(std::chrono::nanoseconds(kBufferRetryPause), std::chrono::nanoseconds(allowed - (now - start))));
            now = GetSteadyNanos();
        }
        Waited(buffers, start, nullptr);
        if (clientConnected.load(std::memory_order_acquire))
            from.MarkDry();
    }
    CountDropped(1);
    // The host may be held in a write to the viewer for seconds: the thread that drops tells.
    ReportDrops(false);
    return nullptr;
}

bool TCPHostThread::Queued(char* buffer, bool queued) {
    if (!queued) [[unlikely]] {
        // The queue could not grow a lane: the record is dropped like one without a buffer.
        GiveBackBuffers(&buffer, 1);
        CountDropped(1);
        return false;
    }
    return true;
}

void TCPHostThread::NoteBytesQueued(uint32_t bytes) {
    // Only a waiting host counts what is queued; a wake-up lost to a race costs at most the
    // millisecond after which the host looks by itself.
    if (!hostWaiting.load(std::memory_order_relaxed))
        return;
    uint32_t const before = pendingBytes.fetch_add(bytes, std::memory_order_relaxed);
    if (before < kWakeBytes && before + bytes >= kWakeBytes) {
        { std::lock_guard guard(pendingMutex); }
        pendingCondition.notify_all();
        if (resting.load(std::memory_order_relaxed))
            WakeRestingHost(GetSteadyNanos());
    }
}

}  // namespace kesh
