#include "viewer/data/TCP/BacklogBound.h"

#include "viewer/data/TCP/tests/TCPStreamBuilder.h"

#include "VeApi/NetworkMessageLayout.h"
#include "kesh-core/IO/OutputStreamMemory.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace kesh {
namespace {

// The types of the messages in `bytes`, which must be whole messages.
std::vector<uint8_t> TypesOf(std::vector<uint8_t> const& bytes) {
    std::vector<uint8_t> types;
    size_t at = 0;
    while (at + 3 <= bytes.size()) {
        size_t const length = bytes[at] | size_t{bytes[at + 1]} << 8;
        if (length < 3 || at + length > bytes.size())
            break;
        types.push_back(bytes[at + 2]);
        at += length;
    }
    EXPECT_EQ(at, bytes.size()) << "not whole messages";
    return types;
}

// Appends the stream in reads of `readSize` bytes.
uint64_t AppendInReads(BacklogBound& bound, std::vector<uint8_t> const& stream, size_t readSize,
                       OutputStreamMemory& untaken) {
    uint64_t dropped = 0;
    for (size_t at = 0; at < stream.size(); at += readSize)
        dropped += bound.Append(stream.data() + at, std::min(readSize, stream.size() - at), untaken);
    return dropped;
}

// Reads cut at every place a message can be cut: inside the length, after it, inside fields.
constexpr size_t kReadSizes[] = {1, 2, 3, 4, 5, 7, 13, 64, 4096};

TEST(BacklogBoundTest, BelowTheBoundEveryByteIsKeptInOrderWhereverTheReadsAreCut) {
    test::TCPStreamBuilder stream;
    stream.ChannelAdded(0, 1, "Main").Started(0, 1, 100, 2, "Frame").Marker(150, "fresh name 1");
    stream.CounterAdded(3, 4, "Load").CounterValue(3, 160, 1.5f).RecurringAdded(0, 5, "Tick");
    stream.RecurringStarted(0, 2, 170, 0).Stopped(0, 2, 180).Stopped(0, 1, 190).Flow(100, 190, 0, 0, 0, 1);
    for (size_t readSize : kReadSizes) {
        SCOPED_TRACE(readSize);
        BacklogBound bound(1024);
        OutputStreamMemory untaken;
        EXPECT_EQ(AppendInReads(bound, stream.bytes, readSize, untaken), 0u);
        EXPECT_EQ(untaken.GetData(), stream.bytes);
    }
}

TEST(BacklogBoundTest, PastTheBoundRecordsAreDroppedWholeAndCountedStopsOfKeptStartsAndAnnouncementsKept) {
    // An activity started below the bound, then markers past it with a start among them, the
    // stops of both and a new channel.
    test::TCPStreamBuilder stream;
    stream.ChannelAdded(0, 0, "Main").Started(0, 1, 100, 0, "Kept");
    uint64_t records = 1;
    for (int i = 0; i < 40; ++i, ++records) {
        stream.Marker(uint64_t(1000 + i), "marker " + std::to_string(i));
        if (i == 20) {
            stream.RecurringStarted(0, 2, 1100, 0).ChannelAdded(1, 0, "Late");
            stream.Stopped(0, 2, 1200).Stopped(0, 1, 1300);
            records += 3;
        }
    }
    constexpr size_t kBound = 200;
    for (size_t readSize : kReadSizes) {
        SCOPED_TRACE(readSize);
        BacklogBound bound(kBound);
        OutputStreamMemory untaken;
        uint64_t const dropped = AppendInReads(bound, stream.bytes, readSize, untaken);
        EXPECT_EQ(bound.GetDropped(), dropped);
        EXPECT_GT(dropped, 0u);
        std::vector<uint8_t> const types = TypesOf(untaken.GetData());
        auto const kept = [&](uint8_t type) { return uint64_t(std::count(types.begin(), types.end(), type)); };
        // Both announcements, the kept activity's start and stop; the dropped one's neither.
        EXPECT_EQ(kept(5), 2u);
        EXPECT_EQ(kept(8), 1u);
        EXPECT_EQ(kept(9), 1u);
        EXPECT_EQ(kept(7), 0u);
        EXPECT_EQ(kept(8) + kept(9) + kept(10) + dropped, records);
        // A record that began below the bound is kept whole; none that begins past it is.
        EXPECT_LT(untaken.GetWriteLocation(), kBound + 32 + 2 * 16 + 18);
    }
}

// The program's reports of the records it dropped are markers on the wire, with the count
// behind the text's NUL. Past the bound they are kept, wherever the reads cut them: dropped, a
// report of hundreds of records lost would be counted as one, and the viewer would show fewer
// drops than the program made.
TEST(BacklogBoundTest, PastTheBoundTheProgramsReportsOfItsDropsAreKept) {
    test::TCPStreamBuilder stream;
    uint64_t reports = 0;
    for (int i = 0; i < 40; ++i) {
        stream.Marker(uint64_t(1000 + i), "marker " + std::to_string(i));
        if (i % 10 == 5) {
            uint64_t const count = 500 + uint64_t(i);
            stream.DropReport(uint64_t(1000 + i), count, uint64_t(1001 + i), std::to_string(count) + " records dropped");
            ++reports;
        }
    }
    // A marker whose bytes behind its NUL are not a report is the program's own.
    stream.MarkerWithTrailer(1100, "trailing", {1, 2, 3});
    constexpr uint64_t kMarkers = 41;
    constexpr size_t kBound = 200;
    for (size_t readSize : kReadSizes) {
        SCOPED_TRACE(readSize);
        BacklogBound bound(kBound);
        OutputStreamMemory untaken;
        uint64_t const dropped = AppendInReads(bound, stream.bytes, readSize, untaken);
        std::vector<uint8_t> const& kept = untaken.GetData();
        uint64_t reportsKept = 0;
        uint64_t markersKept = 0;
        for (size_t at = 0; at + 3 <= kept.size();) {
            size_t const length = kept[at] | size_t{kept[at + 1]} << 8;
            ASSERT_GE(length, 3u);
            ASSERT_LE(at + length, kept.size());
            NetworkMessages::DropReport report;
            if (NetworkMessages::ReadDropReport(kept.data() + at + 2, length - 2, report))
                ++reportsKept;
            else
                ++markersKept;
            at += length;
        }
        EXPECT_EQ(reportsKept, reports);
        EXPECT_GT(dropped, 0u);
        EXPECT_EQ(markersKept + dropped, kMarkers);
    }
}

TEST(BacklogBoundTest, OnceTheDecoderHasTakenTheBacklogRecordsAreKeptAgainButADroppedStartsStopIsNot) {
    test::TCPStreamBuilder first;
    for (int i = 0; i < 20; ++i)
        first.Marker(uint64_t(i), "before");
    first.Started(0, 7, 50, 0, "Dropped");
    test::TCPStreamBuilder second;
    second.Marker(100, "after").Started(0, 8, 101, 0, "Kept");
    test::TCPStreamBuilder stop;
    stop.Stopped(0, 7, 102);

    BacklogBound bound(100);
    OutputStreamMemory untaken;
    // The first read's last message is cut inside its name: the rest is dropped with it.
    EXPECT_GT(bound.Append(first.bytes.data(), first.bytes.size() - 3, untaken), 0u);
    std::vector<uint8_t> taken;
    untaken.SwapData(taken);
    EXPECT_EQ(bound.Append(first.bytes.data() + first.bytes.size() - 3, 3, untaken), 0u);
    EXPECT_EQ(bound.Append(second.bytes.data(), second.bytes.size(), untaken), 0u);
    EXPECT_EQ(untaken.GetData(), second.bytes);
    // The stop of the start dropped is dropped too, and counted, below the bound.
    uint64_t const before = bound.GetDropped();
    EXPECT_EQ(bound.Append(stop.bytes.data(), stop.bytes.size(), untaken), 1u);
    EXPECT_EQ(bound.GetDropped(), before + 1);
    EXPECT_EQ(untaken.GetData(), second.bytes);
}

TEST(BacklogBoundTest, AfterABrokenLengthBytesPassOnlyBelowTheBound) {
    test::TCPStreamBuilder stream;
    stream.Marker(1, "fine").Raw({0x01, 0x00, 0x0A, 'x', 'y'});
    std::vector<uint8_t> const garbage(300, 0xEE);
    for (size_t readSize : kReadSizes) {
        BacklogBound bound(64);
        OutputStreamMemory untaken;
        AppendInReads(bound, stream.bytes, readSize, untaken);
        EXPECT_EQ(untaken.GetData(), stream.bytes) << readSize;
        AppendInReads(bound, garbage, readSize, untaken);
        EXPECT_LE(untaken.GetWriteLocation(), 64 + readSize) << readSize;
        EXPECT_EQ(bound.GetDropped(), 0u);
    }
}

}  // namespace
}  // namespace kesh
