#include "viewer/data/TCP/ProfilerOutputTCPClient.h"

#include "viewer/data/DataBucket.h"
#include "viewer/data/DiskFloor.h"
#include "viewer/data/ProfilerData.h"
#include "viewer/data/TCP/tests/TCPStreamBuilder.h"
#include "viewer/data/TCP/tests/VeApiLibrary.h"
#include "viewer/data/tests/DataStoreTestSupport.h"
#include "viewer/data/tests/SmallDisk.h"

#include "kesh-gfx/kesh-vkengine/TransferManagerMemory.h"
#include "tests/support/NetworkSandbox.h"
#include "tests/support/TestViewer.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace kesh {
namespace {

using namespace std::chrono_literals;
using State = ProfilerDataServer::State;

// A loopback port that the test accepts one connection on.
class Listener {
public:
    Listener() {
        handle = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof(address);
        bind(handle, reinterpret_cast<sockaddr*>(&address), length);
        listen(handle, 1);
        getsockname(handle, reinterpret_cast<sockaddr*>(&address), &length);
        port = ntohs(address.sin_port);
    }
    ~Listener() {
        if (connection != -1)
            close(connection);
        close(handle);
    }
    HostAddress GetAddress() const { return HostAddress(IPv4Number("127.0.0.1"), port); }
    void Accept() { connection = accept(handle, nullptr, nullptr); }
    void Send(std::vector<uint8_t> const& bytes) { send(connection, bytes.data(), bytes.size(), MSG_NOSIGNAL); }

    int handle = -1;
    int connection = -1;
    uint16_t port = 0;
};

template <typename Condition>
bool EventuallyTrue(Condition condition) {
    for (auto until = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < until;) {
        if (condition())
            return true;
        std::this_thread::sleep_for(2ms);
    }
    return condition();
}

// Processor time of the whole process over a pause.
std::chrono::microseconds ProcessorTimeOver(std::chrono::milliseconds pause) {
    auto const used = [] {
        rusage usage{};
        getrusage(RUSAGE_SELF, &usage);
        return std::chrono::seconds(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
               std::chrono::microseconds(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec);
    };
    auto const before = used();
    std::this_thread::sleep_for(pause);
    return used() - before;
}

DataVisibilityFilter ShowAll(uint16_t channel, Time end) {
    DataVisibilityFilter filter;
    filter.timespan = {Time(0), end};
    filter.activityChannels.push_back(channel);
    filter.showMarkers = true;
    return filter;
}

// What the library reports having dropped for its viewer ("TCP output dropped <count> records
// for its viewer.").
std::atomic<uint64_t> droppedByLibrary{0};
std::atomic<bool> viewerDroppedByLibrary{false};
void CountDroppedRecords(char, char const* text) {
    char const phrase[] = "TCP output dropped ";
    if (char const* found = std::strstr(text, phrase))
        droppedByLibrary += std::strtoull(found + sizeof(phrase) - 1, nullptr, 10);
    if (std::strstr(text, "TCP output dropped its viewer") != nullptr)
        viewerDroppedByLibrary = true;
}

// Whether the client still decodes what it received before its connection ended, as its
// status text says (a program's drops stay in that text for the rest of the session).
bool StillDecoding(ProfilerOutputTCPClient const& client) {
    return client.GetDetailedServerState().GetStdString().find("Decoding the rest") != std::string::npos;
}

// Transfers in host memory whose copies run only once the test lets them, as those of a busy
// GPU keep the thread that waits for them.
class HeldTransfers final : public TransferManagerMemory {
public:
    VertexHandle FinishTransfer(TransferHandle<VertexHandle> const& transfer) override {
        std::unique_lock guard(mutex);
        ++waiting;
        released.wait(guard, [this] { return open; });
        return TransferManagerMemory::FinishTransfer(transfer);
    }
    void Release() {
        {
            std::lock_guard guard(mutex);
            open = true;
        }
        released.notify_all();
    }
    int GetWaitingCount() {
        std::lock_guard guard(mutex);
        return waiting;
    }

private:
    std::mutex mutex;
    std::condition_variable released;
    bool open = false;
    int waiting = 0;
};

// A free-space check of the client's snapshot builds that holds its decoding thread until the
// test lets it go: given to the client, then released by `ReleaseAtEnd`'s end at the latest,
// which is made after the client so that it runs before the client's end waits for the thread.
class HeldDecoding {
public:
    std::function<uint64_t()> FreeSpaceCheck() {
        return [this] {
            std::unique_lock guard(mutex);
            ++held;
            released.wait(guard, [this] { return !holding; });
            return uint64_t{1} << 40;
        };
    }
    void Release() {
        {
            std::lock_guard guard(mutex);
            holding = false;
        }
        released.notify_all();
    }
    int GetHeldCount() {
        std::lock_guard guard(mutex);
        return held;
    }
    struct ReleaseAtEnd {
        HeldDecoding& decoding;
        ~ReleaseAtEnd() { decoding.Release(); }
    };

private:
    std::mutex mutex;
    std::condition_variable released;
    bool holding = true;
    int held = 0;
};

class ProfilerOutputTCPClientTest : public test::DataStoreTest {
protected:
    // Rows of every table of that file name in the store's buckets.
    uint64_t CountRows(std::string const& fileName) {
        uint64_t rows = 0;
        for (auto const& entry : std::filesystem::recursive_directory_iterator(store->folder.GetPath().GetStdString())) {
            if (entry.path().filename() == fileName)
                rows += RowCountOf(File(String(entry.path().string())));
        }
        return rows;
    }

    // Stored markers whose text starts with `prefix`: a program's own, without the markers
    // the viewer adds where the program's drop reports begin and end.
    uint64_t CountMarkersStartingWith(std::string const& prefix) {
        uint64_t count = 0;
        for (std::unique_ptr<DataBucket> const& bucket : store->buckets) {
            bucket->markers.Refresh();
            for (MarkerValue const& marker : bucket->markers.GetReadView().rows)
                count += std::string_view(marker.GetText()).starts_with(prefix) ? 1 : 0;
        }
        return count;
    }

    void SetUp() override {
        store = ProfilerData::Create(temporary.Child("Cache/"));
        ASSERT_TRUE(store);
    }

    TransferManagerMemory transfers;
    std::unique_ptr<ProfilerData> store;
};

TEST_F(ProfilerOutputTCPClientTest, NothingListeningGivesNoClient) {
    HostAddress unused;
    {
        Listener listener;
        unused = listener.GetAddress();
    }
    test::LogCapture log;
    EXPECT_EQ(ProfilerOutputTCPClient::Create(transfers, *store, unused), nullptr);
    EXPECT_EQ(log.texts.size(), 1u);
}

// A connection whose other end the peer check refuses is closed before anything is read:
// no client stands, and the program sees its viewer go.
TEST_F(ProfilerOutputTCPClientTest, ARefusedPeerIsClosedUnread) {
    Listener listener;
    std::optional<HostAddress> checked;
    auto const refuse = [&](SocketTCP const& connection) {
        checked = connection.GetPeerAddress();
        return false;
    };
    EXPECT_EQ(ProfilerOutputTCPClient::Create(transfers, *store, listener.GetAddress(), {}, refuse), nullptr);
    ASSERT_TRUE(checked);
    EXPECT_EQ(checked->text.GetView(), listener.GetAddress().text.GetView());
    listener.Accept();
    char byte = 0;
    EXPECT_EQ(recv(listener.connection, &byte, 1, 0), 0);
}

TEST_F(ProfilerOutputTCPClientTest, RealLibrarySessionArrivesThenEndsWithTheProgram) {
    KESH_REQUIRE_PRIVATE_NETWORK();
    test::DiscoverySocket discovery(true);
    test::VeApiLibrary library;
    ASSERT_TRUE(library.handle && library.complete) << dlerror();
    ASSERT_NE(library.initialize(VEAPI_INTERFACE_VERSION, nullptr), nullptr);
    uint16_t const output = library.setupTCPOutput("Client test", true);
    std::optional<test::Hello> const hello = discovery.ReceiveHello(0, 5000, uint64_t(getpid()));
    ASSERT_TRUE(hello);
    uint16_t const channel = library.addChannel("Main", 0);
    uint64_t const running = library.startActivity(channel, "Running", 0);
    (void)running;

    auto client = ProfilerOutputTCPClient::Create(transfers, *store, HostAddress(IPv4Number("127.0.0.1"), hello->port),
                                                  [] { return uint64_t{1} << 40; });
    ASSERT_TRUE(client);
    EXPECT_EQ(client->GetState(), State::Connected);
    client->SetVisibilityFilter(ShowAll(channel, Time::Max()));

    // The data reaches the store and the snapshots while it arrives.
    ASSERT_TRUE(EventuallyTrue([&] { return client->GetDataReader().liveActivityChannels.size() == 1; }));
    for (int i = 0; i < 100; ++i)
        library.stopActivity(library.startActivity(channel, "Frame", 0));
    library.addMarker("done");
    ASSERT_TRUE(EventuallyTrue([&] {
        ProfilerDataReader const reader = client->GetDataReader();
        return !reader.buckets.empty() && reader.openActivities.count(channel) == 1 &&
               reader.openActivities.at(channel).size() == 1;
    }));

    // The program stops: the connection ends, and the running activity stops at the latest
    // data time (seen in the snapshot of the next filter).
    ASSERT_TRUE(library.stopOutput(output));
    ASSERT_TRUE(EventuallyTrue([&] { return client->GetState() == State::ApplicationUnavailable; }));
    int step = 0;
    EXPECT_TRUE(EventuallyTrue([&] {
        client->SetVisibilityFilter(ShowAll(channel, Time::Max() - Time(++step)));
        ProfilerDataReader const reader = client->GetDataReader();
        auto const open = reader.openActivities.find(channel);
        return open == reader.openActivities.end() || open->second.empty();
    }));
    // Nothing runs once the connection is gone.
    EXPECT_LT(ProcessorTimeOver(300ms), 60ms);

    client->Disconnect();
    EXPECT_EQ(client->GetState(), State::ProfilingStopped);
    client.reset();
    library.release();
}

TEST_F(ProfilerOutputTCPClientTest, DiskGuardAndBrokenStreamEndTheConnection) {
    test::TCPStreamBuilder valid;
    valid.ChannelAdded(0, 0, "Main").Started(0, 1, 10, 0, "Open");
    struct Case {
        char const* what;
        uint64_t freeSpace;
        std::vector<uint8_t> tail;
        State end;
    };
    Case const cases[] = {
        {"less than 1 GiB free", (uint64_t{1} << 30) - 1, {}, State::DiskFull},
        {"a malformed message", uint64_t{1} << 40, {2, 0, 3}, State::NetworkError},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.what);
        auto caseStore = ProfilerData::Create(temporary.Child((std::string(c.what) + "/").c_str()));
        Listener listener;
        uint64_t const freeSpace = c.freeSpace;
        auto client = ProfilerOutputTCPClient::Create(transfers, *caseStore, listener.GetAddress(),
                                                      [freeSpace] { return freeSpace; });
        ASSERT_TRUE(client);
        listener.Accept();
        std::vector<uint8_t> bytes = valid.bytes;
        bytes.insert(bytes.end(), c.tail.begin(), c.tail.end());
        listener.Send(bytes);
        ASSERT_TRUE(EventuallyTrue([&] { return client->GetState() == c.end; }));
        // The client shut the connection down: the peer reads its end; the state stays.
        char byte;
        EXPECT_EQ(recv(listener.connection, &byte, 1, 0), 0);
        std::this_thread::sleep_for(50ms);
        EXPECT_EQ(client->GetState(), c.end);
        client->Disconnect();
        EXPECT_EQ(client->GetState(), State::ProfilingStopped);
    }
}

// The records the program reports dropped stay in the session's status text while it reads on.
TEST_F(ProfilerOutputTCPClientTest, DropsTheProgramReportsShowInTheStatusText) {
    Listener listener;
    auto client = ProfilerOutputTCPClient::Create(transfers, *store, listener.GetAddress());
    ASSERT_TRUE(client);
    listener.Accept();
    test::TCPStreamBuilder stream;
    stream.ChannelAdded(0, 0, "Main").DropReport(10, 40, 20, "40 records dropped").Marker(30, "plain");
    listener.Send(stream.bytes);
    EXPECT_TRUE(EventuallyTrue([&] { return client->GetDetailedServerState() == String("40 records dropped by the program."); }));
    listener.Send(test::TCPStreamBuilder().DropReport(40, 2, 50, "2 records dropped").bytes);
    EXPECT_TRUE(EventuallyTrue([&] { return client->GetDetailedServerState() == String("42 records dropped by the program."); }));
    EXPECT_EQ(client->GetState(), State::Connected);
    // Once the session has ended, the count still comes first, where a line cut short shows it.
    ::close(listener.connection);
    listener.connection = -1;
    ASSERT_TRUE(EventuallyTrue([&] { return client->GetState() == State::ApplicationUnavailable; }));
    EXPECT_TRUE(EventuallyTrue([&] { return client->GetDetailedServerState() == String("42 records dropped by the program."); }));
    client->Disconnect();
}

// A stream that fills the disk: the session ends as Disk Full, says why, and what it stored
// stays shown. With the disk's floor, and without one, so that the disk itself runs out (no
// write through a mapping may then fault). On a small file system of its own.
TEST_F(ProfilerOutputTCPClientTest, AStreamThatFillsTheDiskEndsAsDiskFullAndStaysShown) {
    KESH_ON_SMALL_DISK(folder, 24 << 20);
    constexpr uint16_t kCounters = 200;
    constexpr uint64_t kFirst = 1000 * uint64_t{1'000'000'000};
    for (test::DiskFilling const& c : {test::kToTheFloor, test::kToTheLastByte}) {
        SCOPED_TRACE(c.what);
        DiskFloor::SetFixedFloor(c.floor);
        File const cache(String(folder + c.what + "/"));
        auto full = ProfilerData::Create(cache);
        ASSERT_TRUE(full);
        Listener listener;
        // As in the viewer, where errors are logged.
        test::LogCapture log;
        auto client = ProfilerOutputTCPClient::Create(transfers, *full, listener.GetAddress());
        ASSERT_TRUE(client);
        listener.Accept();
        test::TCPStreamBuilder announced;
        for (uint16_t id = 0; id < kCounters; ++id)
            announced.CounterAdded(id, 0, "Counter " + std::to_string(id));
        listener.Send(announced.bytes);
        // A second of values each, a table a counter: 200 seconds take far more than the disk.
        for (uint64_t k = 0; k < 200 && client->GetState() == State::Connected; ++k) {
            test::TCPStreamBuilder second;
            for (uint16_t id = 0; id < kCounters; ++id)
                second.CounterValue(id, kFirst + k * 1'000'000'000 + id, 1.0f);
            listener.Send(second.bytes);
        }
        ASSERT_TRUE(EventuallyTrue([&] { return client->GetState() == State::DiskFull; }));
        std::string const cause = client->GetDetailedServerState().GetStdString();
        EXPECT_TRUE(c.IsNamedIn(cause)) << cause;
        if (!c.floor) {
            EXPECT_NE(cause.find(DiskFloor::kWhatTheUserCanDo), std::string::npos) << cause;
        }
        char byte;
        EXPECT_EQ(recv(listener.connection, &byte, 1, 0), 0);
        // What was stored stays shown.
        DataVisibilityFilter filter;
        filter.timespan = {Time(0), Time::Max()};
        for (uint16_t id = 0; id < kCounters; ++id)
            filter.counters.push_back(id);
        client->SetVisibilityFilter(filter);
        EXPECT_TRUE(EventuallyTrue([&] {
            ProfilerDataReader const reader = client->GetDataReader();
            return reader.liveCounters.size() == kCounters && reader.buckets.size() > 1;
        }));
        EXPECT_EQ(client->GetState(), State::DiskFull);
        client.reset();
        full.reset();
        std::filesystem::remove_all(cache.GetSTDPath());
    }
}

// A table that reached the most a saved session holds takes no more rows: the session stops
// taking data as on a full disk, keeps what it has, and the status names the cause. The
// channels' table is a sparse file already at the limit.
TEST_F(ProfilerOutputTCPClientTest, ATableAtTheSavedSessionLimitEndsTheConnectionNamingTheCause) {
    File const folder = temporary.Child("At the limit/");
    auto limited = ProfilerData::CreateForLoading(folder);
    ASSERT_TRUE(limited);
    {
        std::string const table = folder.GetChildFile("LiveActivityChannels.bin").GetSTDPath();
        int const descriptor = ::open(table.c_str(), O_RDWR | O_TRUNC);
        ASSERT_GE(descriptor, 0);
        uint64_t const rows = (kMaxTableFileSize - 16) / 16;
        ASSERT_EQ(::ftruncate(descriptor, static_cast<off_t>(kMaxTableFileSize)), 0);
        ASSERT_EQ(::pwrite(descriptor, "VELA", 4, 0), 4);
        ASSERT_EQ(::pwrite(descriptor, &rows, 8, 8), 8);
        ::close(descriptor);
    }
    // Errors are logged, as in the viewer.
    test::LogCapture log;
    Listener listener;
    auto client = ProfilerOutputTCPClient::Create(transfers, *limited, listener.GetAddress(),
                                                  [] { return uint64_t{1} << 40; });
    ASSERT_TRUE(client);
    listener.Accept();
    test::TCPStreamBuilder stream;
    stream.ChannelAdded(0, 0, "Main");
    listener.Send(stream.bytes);
    ASSERT_TRUE(EventuallyTrue([&] { return client->GetState() == State::DiskFull; }));
    std::string const cause = client->GetDetailedServerState().GetStdString();
    EXPECT_NE(cause.find("LiveActivityChannels.bin' has reached 4294967296 bytes, the most a saved session can hold"),
              std::string::npos)
        << cause;
    char byte;
    EXPECT_EQ(recv(listener.connection, &byte, 1, 0), 0);
    client.reset();
}

TEST_F(ProfilerOutputTCPClientTest, DecodingGoesOnWhileASnapshotsUploadsFinish) {
    HeldTransfers held;
    Listener listener;
    auto client = ProfilerOutputTCPClient::Create(held, *store, listener.GetAddress(), [] { return uint64_t{1} << 40; });
    ASSERT_TRUE(client);
    // The client's upload thread must not wait for ever when a check fails.
    struct ReleaseAtEnd {
        HeldTransfers& transfers;
        ~ReleaseAtEnd() { transfers.Release(); }
    } const releaseAtEnd{held};
    listener.Accept();
    client->SetVisibilityFilter(ShowAll(0, Time::Max()));
    auto const shownActivities = [&] {
        std::vector<std::pair<uint64_t, bool>> shown;  // rows and whether they have a buffer, per bucket
        for (DataBucketReader const& bucket : client->GetDataReader().buckets) {
            DataBucketReader::ActivityData const data = bucket.GetActivityData(0);
            if (!data.activities.empty())
                shown.emplace_back(data.activities.size(), data.vertices.IsValid());
        }
        return shown;
    };

    // 1. An activity goes up, and its copy is held: its snapshot is not published.
    test::TCPStreamBuilder first;
    first.ChannelAdded(0, 0, "Main").Started(0, 1, 100, 0x102030, "Frame").Stopped(0, 1, 300);
    listener.Send(first.bytes);
    ASSERT_TRUE(EventuallyTrue([&] { return held.GetWaitingCount() == 1; }));
    EXPECT_TRUE(shownActivities().empty());

    // 2. The decoding goes on meanwhile, and no second snapshot overtakes the held one.
    test::TCPStreamBuilder second;
    second.Started(0, 2, 400, 0x102030, "Frame").Stopped(0, 2, 500).Marker(2'000'000'000, "later");
    listener.Send(second.bytes);
    EXPECT_TRUE(EventuallyTrue([&] { return store->maxTime.load() == 2'000'000'000; }));
    std::this_thread::sleep_for(3 * ProfilerOutputTCPClient::kSnapshotInterval);
    EXPECT_EQ(held.GetWaitingCount(), 1);
    EXPECT_TRUE(shownActivities().empty());

    // 3. Once the copy has run, its snapshot is out with the first activity drawn from the
    //    buffer, and the next one follows with both.
    held.Release();
    ASSERT_TRUE(EventuallyTrue([&] { return !shownActivities().empty(); }));
    ASSERT_TRUE(EventuallyTrue([&] { return shownActivities() == std::vector<std::pair<uint64_t, bool>>{{2, true}}; }));
    DataBucketReader::ActivityData drawn;
    for (DataBucketReader const& bucket : client->GetDataReader().buckets) {
        if (!bucket.GetActivityData(0).activities.empty())
            drawn = bucket.GetActivityData(0);
    }
    std::vector<ActivityVertex> vertices;
    drawn.ForEachVertexChunk([&](DataBucketReader::VertexChunk const& chunk) {
        std::span<uint8_t const> const bytes = held.GetVertexData(chunk.vertices);
        uint64_t const count = chunk.recurringCount + chunk.namedCount;
        ASSERT_GE(bytes.size(), count * sizeof(ActivityVertex));
        for (uint64_t i = 0; i < count; ++i) {
            ActivityVertex vertex;
            std::memcpy(&vertex, bytes.data() + i * sizeof(ActivityVertex), sizeof(vertex));
            vertices.push_back(vertex);
        }
    });
    ASSERT_EQ(vertices.size(), 2u);
    EXPECT_EQ(vertices[0].startLower, 100u);
    EXPECT_EQ(vertices[0].durationLower, 200u);
    EXPECT_EQ(vertices[1].startLower, 400u);
    EXPECT_EQ(vertices[1].durationLower, 100u);
    client.reset();
}

// A program that ends while a backlog of what it sent still waits to be decoded: the end
// shows while the decoding is held up, the decoding goes on and says so, and every record
// sent is stored, the activities still open stopped after the last of them.
TEST_F(ProfilerOutputTCPClientTest, TheProgramsEndShowsWhileItsBacklogIsStillDecoded) {
    Listener listener;
    // The free-space check of a snapshot build holds the decoding thread up until released.
    HeldDecoding decoding;
    auto client = ProfilerOutputTCPClient::Create(transfers, *store, listener.GetAddress(), decoding.FreeSpaceCheck());
    ASSERT_TRUE(client);
    HeldDecoding::ReleaseAtEnd const releaseAtEnd{decoding};
    listener.Accept();

    // 1. The first records: the decoder builds a snapshot and is held in it.
    test::TCPStreamBuilder first;
    first.ChannelAdded(0, 0, "Main").RecurringAdded(0, 0, "Tick");
    listener.Send(first.bytes);
    ASSERT_TRUE(EventuallyTrue([&] { return decoding.GetHeldCount() == 1; }));

    // 2. Megabytes of pairs, then three that never stop, and the program ends: the reading
    //    goes on behind the held decoder and sees the end.
    test::TCPStreamBuilder backlog;
    uint64_t pairs = 0;
    for (; backlog.bytes.size() <= 16 * 1024 * 1024; ++pairs)
        backlog.RecurringStarted(0, pairs + 1, 10 * pairs + 1, 0).Stopped(0, pairs + 1, 10 * pairs + 5);
    uint64_t const kPairs = pairs;
    for (uint64_t i = 0; i < 3; ++i)
        backlog.RecurringStarted(0, kPairs + i + 1, 10 * kPairs + i, 0);
    std::thread program([&] {
        listener.Send(backlog.bytes);
        shutdown(listener.connection, SHUT_WR);
    });
    program.join();

    // 3. The end shows while the decoder is still held, and the decoding says it goes on.
    EXPECT_TRUE(EventuallyTrue([&] { return client->GetState() == State::ApplicationUnavailable; }));
    EXPECT_EQ(decoding.GetHeldCount(), 1);
    EXPECT_FALSE(client->GetDetailedServerState().IsEmpty());

    // 4. Let go: everything sent is stored, and then the text is gone.
    decoding.Release();
    ASSERT_TRUE(EventuallyTrue([&] { return client->GetDetailedServerState().IsEmpty(); }));
    EXPECT_EQ(client->GetState(), State::ApplicationUnavailable);
    client.reset();
    EXPECT_EQ(CountRows("ActivityChannel-0.bin"), kPairs + 3);
    EXPECT_TRUE(store->openActivities[0].open.empty());
    EXPECT_EQ(store->maxTime.load(), static_cast<int64_t>(10 * kPairs + 2));
}

TEST_F(ProfilerOutputTCPClientTest, EveryShortConnectionEnds) {
    // The peer sends one record and closes at once, so the end of the connection often comes
    // while the client is taking the record: no such end may go unnoticed. A hundred
    // connections: each client reserves room for its whole backlog up front, which under the
    // sanitizers costs up to a second a connection on a loaded machine (their shadow of that
    // room is written at each reserve and release).
    test::TCPStreamBuilder record;
    record.ChannelAdded(0, 0, "Main");
    for (int i = 0; i < 100; ++i) {
        SCOPED_TRACE(i);
        Listener listener;
        auto client = ProfilerOutputTCPClient::Create(transfers, *store, listener.GetAddress(),
                                                      [] { return uint64_t{1} << 40; });
        ASSERT_TRUE(client);
        listener.Accept();
        listener.Send(record.bytes);
        close(listener.connection);
        listener.connection = -1;
        ASSERT_TRUE(EventuallyTrue([&] { return client->GetState() == State::ApplicationUnavailable; }));
    }
}

// Four threads of the program record as fast as they can for a few seconds while the client
// shows everything: every record that the library did not report dropped reaches the store.
TEST_F(ProfilerOutputTCPClientTest, EveryRecordOfFourThreadsFlatOutIsStored) {
    KESH_REQUIRE_PRIVATE_NETWORK();
    constexpr int kThreads = 4;
    constexpr auto kRecording = 3s;
    test::DiscoverySocket discovery(true);
    test::VeApiLibrary library;
    ASSERT_TRUE(library.handle && library.complete) << dlerror();
    droppedByLibrary = 0;
    ASSERT_NE(library.initialize(VEAPI_INTERFACE_VERSION, &CountDroppedRecords), nullptr);
    uint16_t const output = library.setupTCPOutput("Flat out test", true);
    std::optional<test::Hello> const hello = discovery.ReceiveHello(0, 5000, uint64_t(getpid()));
    ASSERT_TRUE(hello);
    uint16_t const counter = library.addCounter("Load", 0);
    std::vector<uint16_t> channels;
    for (int t = 0; t < kThreads; ++t)
        channels.push_back(library.addChannel("Worker", 0));

    auto client = ProfilerOutputTCPClient::Create(transfers, *store, HostAddress(IPv4Number("127.0.0.1"), hello->port),
                                                  [] { return uint64_t{1} << 40; });
    ASSERT_TRUE(client);
    DataVisibilityFilter filter = ShowAll(channels[0], Time::Max());
    filter.activityChannels.assign(channels.begin(), channels.end());
    filter.counters.push_back(counter);
    client->SetVisibilityFilter(filter);
    // The connection brings the counter's value with the channels.
    auto const shownValues = [&] {
        uint64_t values = 0;
        for (DataBucketReader const& bucket : client->GetDataReader().buckets) {
            auto const found = bucket.counterValues.find(counter);
            values += found == bucket.counterValues.end() ? 0 : found->second.size();
        }
        return values;
    };
    ASSERT_TRUE(EventuallyTrue([&] {
        return client->GetDataReader().liveActivityChannels.size() == kThreads && shownValues() > 0;
    }));
    uint64_t const replayed = shownValues();

    // Each pair is a start, a counter value and a stop.
    std::atomic<uint64_t> records{0};
    std::vector<std::thread> workers;
    auto const until = std::chrono::steady_clock::now() + kRecording;
    for (int t = 0; t < kThreads; ++t) {
        workers.emplace_back([&library, &records, counter, until, channel = channels[t]] {
            uint64_t pairs = 0;
            while (std::chrono::steady_clock::now() < until) {
                for (int i = 0; i < 256; ++i, ++pairs) {
                    uint64_t const activity = library.startActivity(channel, "Frame", 0);
                    library.setCounterValue(counter, static_cast<float>(i));
                    library.stopActivity(activity);
                }
            }
            records += 3 * pairs;
        });
    }
    for (std::thread& worker : workers)
        worker.join();

    // Stopping the output ends the connection once the library has sent everything, and
    // reports what it dropped; the end shows at once, and the client decodes what it has
    // received until its text says so no more.
    ASSERT_TRUE(library.stopOutput(output));
    ASSERT_TRUE(EventuallyTrue([&] { return client->GetState() == State::ApplicationUnavailable; }));
    ASSERT_TRUE(EventuallyTrue([&] { return !StillDecoding(*client); }));
    // Records are dropped where the viewer counts them: by the library, when the viewer doesn't
    // take them in time, and by the viewer itself, when its decoding falls too far behind the
    // reading (hundreds of megabytes: a Release library outruns a decoder that gets less of
    // the machine).
    uint64_t const droppedByViewer = client->GetDroppedRecords();
    client.reset();
    library.release();

    // A named activity row holds a start and a stop. A dropped start takes its stop with it,
    // both counted, and a stop is dropped only with the connection, whose end ends the
    // activity: every record not stored is counted.
    uint64_t stored = CountRows("Counter-" + std::to_string(counter) + ".bin") - replayed;
    for (uint16_t channel : channels)
        stored += 2 * CountRows("ActivityChannel-" + std::to_string(channel) + ".osbin");
    uint64_t const dropped = droppedByLibrary.load() + droppedByViewer;
    SCOPED_TRACE("recorded " + std::to_string(records.load()) + ", dropped by the library " +
                 std::to_string(droppedByLibrary.load()) + ", by the viewer " + std::to_string(droppedByViewer));
    // For runs under load, in the test report.
    RecordProperty("recorded", std::to_string(records.load()));
    RecordProperty("stored", std::to_string(stored));
    RecordProperty("dropped", std::to_string(droppedByLibrary.load()));
    RecordProperty("droppedByViewer", std::to_string(droppedByViewer));
    EXPECT_LE(stored, records.load());
    EXPECT_GE(stored + dropped, records.load());
    if (dropped == 0) {
        EXPECT_EQ(stored, records.load());
    }
}

// The client's decoding is held up for longer than the library waits on a viewer that takes
// no data, while the program sends far more than the kernel's buffers hold: the reading goes
// on, so the library keeps its viewer, and every marker is stored once the decoding goes on.
TEST_F(ProfilerOutputTCPClientTest, ARealProgramKeepsAViewerWhoseDecodingIsHeldUp) {
    KESH_REQUIRE_PRIVATE_NETWORK();
    test::DiscoverySocket discovery(true);
    test::VeApiLibrary library;
    ASSERT_TRUE(library.handle && library.complete) << dlerror();
    droppedByLibrary = 0;
    viewerDroppedByLibrary = false;
    ASSERT_NE(library.initialize(VEAPI_INTERFACE_VERSION, &CountDroppedRecords), nullptr);
    uint16_t const output = library.setupTCPOutput("Held decoding test", true);
    std::optional<test::Hello> const hello = discovery.ReceiveHello(0, 5000, uint64_t(getpid()));
    ASSERT_TRUE(hello);
    ASSERT_NE(library.addChannel("Main", 0), 0xFFFF);

    // The free-space check of the first snapshot, after the connection's replay, holds the
    // decoding thread up until released.
    HeldDecoding decoding;
    auto client = ProfilerOutputTCPClient::Create(transfers, *store, HostAddress(IPv4Number("127.0.0.1"), hello->port),
                                                  decoding.FreeSpaceCheck());
    ASSERT_TRUE(client);
    HeldDecoding::ReleaseAtEnd const releaseAtEnd{decoding};
    ASSERT_TRUE(EventuallyTrue([&] { return decoding.GetHeldCount() == 1; }));

    // Some 40 MB of markers, each with a long name of its own, then a second past the
    // library's five seconds with the decoding still held.
    auto const heldUntil = std::chrono::steady_clock::now() + 6s;
    constexpr int kMarkers = 550'000;
    std::string const name(50, 'm');
    for (int i = 0; i < kMarkers; ++i)
        library.addMarker((name + std::to_string(1'000'000 + i)).c_str());
    std::this_thread::sleep_until(heldUntil);
    decoding.Release();

    ASSERT_TRUE(library.stopOutput(output));
    ASSERT_TRUE(EventuallyTrue([&] { return client->GetState() == State::ApplicationUnavailable; }));
    // Decoding it all takes a while on a busy machine.
    for (auto until = std::chrono::steady_clock::now() + 180s;
         StillDecoding(*client) && std::chrono::steady_clock::now() < until;)
        std::this_thread::sleep_for(10ms);
    ASSERT_FALSE(StillDecoding(*client));
    uint64_t const droppedByViewer = client->GetDroppedRecords();
    client.reset();
    library.release();
    EXPECT_FALSE(viewerDroppedByLibrary.load());
    EXPECT_EQ(droppedByViewer, 0u);
    EXPECT_EQ(CountMarkersStartingWith(name) + droppedByLibrary.load(), uint64_t(kMarkers))
        << droppedByLibrary.load() << " dropped by the library";
}

}  // namespace
}  // namespace kesh
