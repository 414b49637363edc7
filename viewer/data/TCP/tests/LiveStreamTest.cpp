// The real library's live output, received and decoded into a session store.
#include "viewer/data/DataBucket.h"
#include "viewer/data/ProfilerData.h"
#include "viewer/data/TCP/TCPDataProcessor.h"
#include "viewer/data/TCP/TCPReadThread.h"
#include "viewer/data/TCP/tests/VeApiLibrary.h"
#include "viewer/data/tests/DataStoreTestSupport.h"

#include "kesh-core/tests/LogCapture.h"
#include "kesh-network/HostAddress.h"
#include "tests/support/NetworkSandbox.h"
#include "tests/support/TestViewer.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>
#include <thread>

namespace kesh {
namespace {

class LiveStreamTest : public test::DataStoreTest {
protected:
    // Rows of every table of that file name in the cache folder's buckets.
    uint64_t CountRows(File const& folder, std::string const& fileName) {
        uint64_t rows = 0;
        for (auto const& entry : std::filesystem::recursive_directory_iterator(folder.GetPath().GetStdString())) {
            if (entry.path().filename() == fileName)
                rows += RowCountOf(File(String(entry.path().string())));
        }
        return rows;
    }
    // Stored markers whose text starts with `prefix`: a program's own, without the markers
    // the viewer adds where the program's drop reports begin and end.
    uint64_t CountMarkersStartingWith(ProfilerData& store, std::string const& prefix) {
        uint64_t count = 0;
        for (std::unique_ptr<DataBucket> const& bucket : store.buckets) {
            bucket->markers.Refresh();
            for (MarkerValue const& marker : bucket->markers.GetReadView().rows)
                count += std::string_view(marker.GetText()).starts_with(prefix) ? 1 : 0;
        }
        return count;
    }
};

// What the library says it dropped for its viewer, and whether it gave up on it.
std::atomic<uint64_t> recordsDroppedByLibrary{0};
std::atomic<uint64_t> libraryDropLines{0};
std::atomic<bool> viewerGoneForLibrary{false};

void NoteLibraryDrops(char, char const* text) {
    char const phrase[] = "TCP output dropped ";
    if (char const* found = std::strstr(text, phrase)) {
        if (std::strstr(found, "its viewer, it took no data") != nullptr)
            viewerGoneForLibrary = true;
        else {
            recordsDroppedByLibrary += std::strtoull(found + sizeof(phrase) - 1, nullptr, 10);
            ++libraryDropLines;
        }
    }
}

TEST_F(LiveStreamTest, RealLibraryStreamsEveryRecordIntoTheStore) {
    KESH_REQUIRE_PRIVATE_NETWORK();
    test::DiscoverySocket discovery(true);
    ASSERT_TRUE(discovery.IsOpen());
    test::VeApiLibrary library;
    ASSERT_TRUE(library.handle && library.complete) << dlerror();
    recordsDroppedByLibrary = 0;
    viewerGoneForLibrary = false;
    ASSERT_NE(library.initialize(VEAPI_INTERFACE_VERSION, &NoteLibraryDrops), nullptr);
    uint16_t const output = library.setupTCPOutput("Live stream test", true);
    ASSERT_NE(output, 0xFFFF);
    std::optional<test::Hello> const hello = discovery.ReceiveHello(0, 5000, uint64_t(getpid()));
    ASSERT_TRUE(hello);

    // Declared before the viewer connects: replayed to it, with the running activity.
    uint16_t const counter = library.addCounter("Load", 0);
    uint16_t const channel = library.addChannel("Main", 0);
    uint32_t const recurring = library.addRecurring("Tick", 0);
    uint64_t const running = library.startActivity(channel, "Running", 0);
    ASSERT_NE(running, ~uint64_t{0});

    auto socket = SocketTCP::CreateClientSocket(HostAddress(IPv4Number("127.0.0.1"), hello->port));
    ASSERT_TRUE(socket);
    auto store = ProfilerData::Create(temporary.Child("Cache/"));
    ASSERT_TRUE(store);
    TCPReadThread reader(*socket);
    TCPDataProcessor decoder(reader, *store);
    auto const decodeUntil = [&](auto condition) {
        for (auto const until = std::chrono::steady_clock::now() + std::chrono::minutes(1);
             !condition() && std::chrono::steady_clock::now() < until;) {
            reader.GetDataReceivedEvent().WaitForTrigger(20);
            decoder.ProcessNewData();
        }
        return condition();
    };
    // The replay arrives once the library has taken the connection.
    ASSERT_TRUE(decodeUntil([&] { return store->liveChannels.GetRowCount() == 1; }));

    // In batches that the library's buffers hold, each stored before the next: a batch far
    // larger, made while a loaded machine runs the library's sending thread late, is partly
    // dropped (and said to be).
    constexpr int kBatches = 20;
    constexpr int kPairsPerBatch = 1000;
    constexpr int kPairs = kBatches * kPairsPerBatch;
    std::string const channelFile = "ActivityChannel-" + std::to_string(channel);
    for (int batch = 1; batch <= kBatches; ++batch) {
        for (int i = 0; i < kPairsPerBatch; ++i) {
            uint64_t const outer = library.startActivity(channel, "Frame", 0);
            uint64_t const inner = library.startRecurring(channel, recurring);
            library.setCounterValue(counter, float(i));
            library.stopActivity(inner);
            library.stopActivity(outer);
        }
        uint64_t const stored = uint64_t(batch * kPairsPerBatch);
        ASSERT_TRUE(decodeUntil([&] { return CountRows(store->folder, channelFile + ".osbin") >= stored; }))
            << "batch " << batch << ": the library said it dropped " << recordsDroppedByLibrary.load()
            << " records" << (viewerGoneForLibrary ? ", and its viewer" : "");
    }
    uint64_t const flow = library.startFlow(channel);
    library.stopFlow(flow, channel);
    library.addMarker("done");
    EXPECT_TRUE(decodeUntil([&] {
        return CountRows(store->folder, "Markers.bin") == 1 && CountRows(store->folder, "Flows.bin") == 1 &&
               CountRows(store->folder, channelFile + ".osbin") == uint64_t(kPairs);
    }));

    ASSERT_TRUE(library.stopOutput(output));

    // Stopping the output closes the connection: the reader ends with it.
    ASSERT_TRUE(decodeUntil([&] { return !reader.IsRunning(); }));
    while (decoder.ProcessNewData() > 0) {
    }
    EXPECT_EQ(reader.GetLastReadResult(), SocketTCP::ReadResult::Closed);
    EXPECT_EQ(decoder.GetStatus(), TCPDataProcessor::Status::Ok);

    EXPECT_EQ(CountRows(store->folder, channelFile + ".osbin"), uint64_t(kPairs));
    EXPECT_EQ(CountRows(store->folder, channelFile + ".bin"), uint64_t(kPairs));
    EXPECT_EQ(CountRows(store->folder, "Markers.bin"), 1u);
    EXPECT_EQ(CountRows(store->folder, "Flows.bin"), 1u);
    EXPECT_EQ(store->liveCounters.GetRowCount(), 1u);
    EXPECT_EQ(store->liveRecurring.GetRowCount(), 1u);
    // The activity running at the connection came with the replay and is still open.
    ASSERT_EQ(store->openActivities[channel].open.size(), 1u);
    EXPECT_EQ(store->openActivities[channel].open[0].activityID, running & ((uint64_t{1} << 48) - 1));
    library.release();
}

TEST_F(LiveStreamTest, DecoderHeldBackLeavesTheSocketReadAndABacklogPastItsBoundIsCountedAndSaid) {
    KESH_REQUIRE_PRIVATE_NETWORK();
    test::DiscoverySocket discovery(true);
    ASSERT_TRUE(discovery.IsOpen());
    test::VeApiLibrary library;
    ASSERT_TRUE(library.handle && library.complete) << dlerror();
    ASSERT_NE(library.initialize(VEAPI_INTERFACE_VERSION, &NoteLibraryDrops), nullptr);
    uint16_t const output = library.setupTCPOutput("Live stream test", true);
    ASSERT_NE(output, 0xFFFF);
    std::optional<test::Hello> const hello = discovery.ReceiveHello(0, 5000, uint64_t(getpid()));
    ASSERT_TRUE(hello);
    ASSERT_NE(library.addChannel("Main", 0), 0xFFFF);

    auto socket = SocketTCP::CreateClientSocket(HostAddress(IPv4Number("127.0.0.1"), hello->port));
    ASSERT_TRUE(socket);
    auto store = ProfilerData::Create(temporary.Child("Cache/"));
    ASSERT_TRUE(store);
    test::LogCapture log;
    constexpr size_t kBound = 1024 * 1024;
    TCPReadThread reader(*socket, {}, kBound);
    TCPDataProcessor decoder(reader, *store);
    auto const decodeUntil = [&](auto condition) {
        for (int pass = 0; pass < 1000 && !condition(); ++pass) {
            reader.GetDataReceivedEvent().WaitForTrigger(20);
            decoder.ProcessNewData();
        }
        return condition();
    };
    ASSERT_TRUE(decodeUntil([&] { return store->liveChannels.GetRowCount() == 1; }));
    recordsDroppedByLibrary = 0;
    libraryDropLines = 0;

    // The decoder takes nothing while the program adds ten times the bound in markers, each
    // with a name of its own; the library's buffers are far smaller than that.
    constexpr int kMarkers = 200'000;
    for (int i = 0; i < kMarkers; ++i)
        library.addMarker(("a marker with a name of its own, number " + std::to_string(i)).c_str());
    // The reading goes on past the bound: records are dropped and counted there.
    for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
         reader.GetDroppedRecords() == 0 && std::chrono::steady_clock::now() < until;)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_GT(reader.GetDroppedRecords(), 0u);

    // Held back no more, to the connection's end, which the library reports its drops at:
    // every marker is stored or counted, here or by the library.
    ASSERT_TRUE(library.stopOutput(output));
    ASSERT_TRUE(decodeUntil([&] { return !reader.IsRunning(); }));
    while (decoder.ProcessNewData() > 0) {
    }
    EXPECT_FALSE(viewerGoneForLibrary.load());
    EXPECT_EQ(decoder.GetStatus(), TCPDataProcessor::Status::Ok);
    uint64_t const stored = CountMarkersStartingWith(*store, "a marker with a name of its own");
    EXPECT_GT(stored, 0u);
    // Each once: the library's reports of its drops, markers on the wire, are never dropped
    // here, so the viewer's count holds markers alone.
    uint64_t const accounted = stored + reader.GetDroppedRecords() + recordsDroppedByLibrary.load();
    EXPECT_EQ(accounted, uint64_t(kMarkers))
        << stored << " stored, " << reader.GetDroppedRecords() << " dropped here, " << recordsDroppedByLibrary.load()
        << " by the library in " << libraryDropLines.load() << " lines of its log, "
        << decoder.GetRecordsDroppedByProgram() << " by its reports to the viewer";
    // The announcement before the backlog is never dropped.
    EXPECT_EQ(store->liveChannels.GetRowCount(), 1u);

    // The log says when dropping began, and how many went in each spell of it.
    uint64_t said = 0;
    bool began = false;
    for (std::string const& text : log.texts) {
        char const phrase[] = "The viewer dropped ";
        if (size_t const at = text.find(phrase); at != std::string::npos)
            said += std::strtoull(text.c_str() + at + sizeof(phrase) - 1, nullptr, 10);
        began = began || text.find("dropping records until it catches up") != std::string::npos;
    }
    EXPECT_EQ(said, reader.GetDroppedRecords());
    EXPECT_TRUE(began);
    library.release();
}

}  // namespace
}  // namespace kesh
