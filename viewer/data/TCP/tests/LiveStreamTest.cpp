// The real library's live output, received and decoded into a session store.
#include "viewer/data/ProfilerData.h"
#include "viewer/data/TCP/TCPDataProcessor.h"
#include "viewer/data/TCP/TCPReadThread.h"
#include "viewer/data/TCP/tests/VeApiLibrary.h"
#include "viewer/data/tests/DataStoreTestSupport.h"

#include "kesh-network/HostAddress.h"
#include "tests/support/NetworkSandbox.h"
#include "tests/support/TestViewer.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <string>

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
};

TEST_F(LiveStreamTest, RealLibraryStreamsEveryRecordIntoTheStore) {
    KESH_REQUIRE_PRIVATE_NETWORK();
    test::DiscoverySocket discovery(true);
    ASSERT_TRUE(discovery.IsOpen());
    test::VeApiLibrary library;
    ASSERT_TRUE(library.handle && library.complete) << dlerror();
    ASSERT_NE(library.initialize(VEAPI_INTERFACE_VERSION, nullptr), nullptr);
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
        for (int pass = 0; pass < 500 && !condition(); ++pass) {
            reader.GetDataReceivedEvent().WaitForTrigger(20);
            decoder.ProcessNewData();
        }
        return condition();
    };
    // The replay arrives once the library has taken the connection.
    ASSERT_TRUE(decodeUntil([&] { return store->liveChannels.GetRowCount() == 1; }));

    constexpr int kPairs = 20000;
    for (int i = 0; i < kPairs; ++i) {
        uint64_t const outer = library.startActivity(channel, "Frame", 0);
        uint64_t const inner = library.startRecurring(channel, recurring);
        library.setCounterValue(counter, float(i));
        library.stopActivity(inner);
        library.stopActivity(outer);
    }
    uint64_t const flow = library.startFlow(channel);
    library.stopFlow(flow, channel);
    library.addMarker("done");
    std::string const channelFile = "ActivityChannel-" + std::to_string(channel);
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

}  // namespace
}  // namespace kesh
