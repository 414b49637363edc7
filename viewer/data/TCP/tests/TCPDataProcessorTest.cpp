#include "viewer/data/TCP/TCPDataProcessor.h"

#include "viewer/data/ProfilerData.h"
#include "viewer/data/TCP/InputStreamRegionMerger.h"
#include "viewer/data/TCP/tests/TCPStreamBuilder.h"
#include "viewer/data/tests/DataStoreTestSupport.h"

#include <gtest/gtest.h>


#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <map>
#include <numeric>
#include <string>
#include <vector>

namespace kesh {
namespace {

using test::ChunkFeeder;
using test::TCPStreamBuilder;

constexpr uint64_t kSecond = 1'000'000'000;

// Every record type, with an activity that spans a second boundary, one left open, and a
// flow and a counter value in a later second.
std::vector<uint8_t> EveryRecordStream() {
    TCPStreamBuilder stream;
    stream.CounterAdded(0, 0x00FF0000, "frame time")
        .ChannelAdded(0, 0, "Main")
        .ChannelAdded(1, 0x0000FF00, "Worker \xC3\xA9")
        .RecurringAdded(0, 0x000000FF, "Tick")
        .CounterValue(0, 100, 16.5f)
        .Started(0, 1, 200, 0x00112233, "Frame")
        .RecurringStarted(0, 2, 300, 0)
        .Marker(350, "vsync")
        .Stopped(0, 2, 400)
        .Started(1, 1, 450, 0, "")
        .Stopped(0, 1, kSecond + 10)
        .Flow(200, 450, 0, 1, 0, 0)
        .CounterValue(0, 2 * kSecond, -1.0f)
        .Marker(2 * kSecond + 5, "")
        .Started(0, 3, 2 * kSecond + 10, 0, "still running");
    return stream.bytes;
}

std::map<std::string, std::vector<uint8_t>> ReadTree(File const& folder) {
    std::map<std::string, std::vector<uint8_t>> files;
    std::filesystem::path const root(folder.GetPath().GetStdString());
    for (auto const& entry : std::filesystem::recursive_directory_iterator(root)) {
        if (!entry.is_regular_file())
            continue;
        files[std::filesystem::relative(entry.path(), root).string()] =
            File(String(entry.path().string())).ReadAsBinary().value_or(std::vector<uint8_t>{});
    }
    return files;
}

class TCPDataProcessorTest : public test::DataStoreTest {
protected:
    std::unique_ptr<ProfilerData> NewStore() {
        return ProfilerData::Create(temporary.GetFolder().GetChildFile(String(std::to_string(stores++) + "/")));
    }

    // Feeds the chunks, an empty pass between any two, and returns the decoder's status;
    // checks that the passes count every byte.
    TCPDataProcessor::Status Feed(ProfilerData& store, std::vector<std::vector<uint8_t>> const& chunks,
                                  TCPDataProcessor::Clock clock = &Time::Now) {
        ChunkFeeder feeder;
        TCPDataProcessor processor(feeder, store, clock);
        uint64_t sent = 0;
        uint64_t taken = 0;
        for (std::vector<uint8_t> const& chunk : chunks) {
            feeder.chunks.push_back(chunk);
            sent += chunk.size();
            taken += processor.ProcessNewData();
            EXPECT_EQ(processor.ProcessNewData(), 0u);  // nothing new: nothing changes
        }
        EXPECT_EQ(taken, sent);
        return processor.GetStatus();
    }

    int stores = 0;
};

TEST_F(TCPDataProcessorTest, StreamCutAtEveryOffsetStoresWhatOneShotStores) {
    std::vector<uint8_t> const stream = EveryRecordStream();
    auto reference = NewStore();
    ASSERT_TRUE(reference);
    ASSERT_EQ(Feed(*reference, {stream}), TCPDataProcessor::Status::Ok);

    // What the one-shot run stored, checked once.
    EXPECT_EQ(reference->liveCounters.GetRowCount(), 1u);
    EXPECT_EQ(reference->liveChannels.GetRowCount(), 2u);
    EXPECT_EQ(reference->liveRecurring.GetRowCount(), 1u);
    EXPECT_EQ(reference->minTime.load(), 100);
    EXPECT_EQ(reference->maxTime.load(), static_cast<int64_t>(2 * kSecond + 10));
    ASSERT_EQ(reference->openActivities[0].open.size(), 1u);
    EXPECT_EQ(reference->openActivities[0].open[0].activityID, 3u);
    EXPECT_EQ(reference->openActivities[1].open.size(), 1u);
    MappedArray<ActivityValue>& spanning = reference->globalBucket->FindOrCreateActivityChannelData(0).named;
    ASSERT_TRUE(spanning.EnsureMapped());
    EXPECT_EQ(spanning.GetRowCount(), 1u);
    auto const expected = ReadTree(reference->folder);
    auto const expectedOpen = reference->openActivities;

    // Cut every `stride` bytes from every phase, so that each offset is a cut (inside length
    // fields too) beside others: short strides leave messages unfinished for several passes.
    // Then one byte a pass.
    std::vector<std::vector<std::vector<uint8_t>>> splits;
    for (size_t stride : {3, 11, 37}) {
        for (size_t phase = 1; phase <= stride; ++phase) {
            std::vector<std::vector<uint8_t>> chunks;
            for (size_t at = 0, next = phase; at < stream.size(); at = next, next += stride)
                chunks.emplace_back(stream.begin() + at, stream.begin() + std::min(next, stream.size()));
            splits.push_back(chunks);
        }
    }
    std::vector<std::vector<uint8_t>> bytewise;
    for (uint8_t byte : stream)
        bytewise.push_back({byte});
    splits.push_back(bytewise);

    for (auto const& chunks : splits) {
        SCOPED_TRACE(testing::Message() << chunks.size() << " chunks, the first of " << chunks[0].size() << " bytes");
        auto store = NewStore();
        ASSERT_TRUE(store);
        ASSERT_EQ(Feed(*store, chunks), TCPDataProcessor::Status::Ok);
        EXPECT_EQ(ReadTree(store->folder), expected);
        EXPECT_EQ(store->minTime.load(), reference->minTime.load());
        EXPECT_EQ(store->maxTime.load(), reference->maxTime.load());
        ASSERT_EQ(store->openActivities.size(), expectedOpen.size());
        for (auto const& [channel, state] : expectedOpen) {
            ASSERT_EQ(store->openActivities[channel].open.size(), state.open.size());
            for (size_t i = 0; i < state.open.size(); ++i)
                EXPECT_EQ(store->openActivities[channel].open[i].start, state.open[i].start);
        }
    }
}

// Activities of two channels over four seconds: nested ones (some across a second, some
// across many), named and recurring ones, names first seen late, a channel and a recurring
// activity announced amid them (so that their names lie between the activities' names),
// counter values, markers, a flow, and activities left open at the end.
std::vector<uint8_t> BusyStream() {
    constexpr uint64_t kFrame = 1'300'000;
    constexpr uint64_t kLoad = 1;  // on channel 1, from frame 700 to frame 2500
    TCPStreamBuilder stream;
    stream.CounterAdded(0, 0, "load").ChannelAdded(0, 0, "Main").RecurringAdded(0, 0, "Tick");
    uint64_t sequence = 1;
    uint64_t workerSequence = kLoad + 1;
    for (uint64_t frame = 0; frame < 3000; ++frame) {
        uint64_t const t = 1000 + frame * kFrame;
        if (frame == 700)
            stream.ChannelAdded(1, 0x00336699, "Worker").Started(1, kLoad, t, 0, "Load");
        if (frame == 1000)
            stream.RecurringAdded(1, 0, "Tock");
        if (frame == 2500)
            stream.Stopped(1, kLoad, t);
        uint64_t const outer = sequence++;
        stream.Started(0, outer, t, 0, "Frame");
        for (uint64_t step = 0; step < 3; ++step) {
            uint64_t const inner = sequence++;
            uint64_t const tick = sequence++;
            uint64_t const at = t + step * 100'000;
            std::string const name = frame < 1500 ? "Update" : "Update " + std::to_string((frame + step) % 7);
            stream.Started(0, inner, at + 10, 0x00102030, name)
                .RecurringStarted(0, tick, at + 20, frame < 1000 ? 0 : static_cast<uint32_t>(frame % 2))
                .CounterValue(0, at + 30, static_cast<float>(frame))
                .Stopped(0, tick, at + 40)
                .Stopped(0, inner, at + 1000 * (frame % 5));
            // Markers of several threads, now and then one late into an earlier second, texts
            // that the store repairs and cuts among them.
            uint64_t const markedAt = step == 2 && frame % 10 == 0 ? at - kFrame * (frame % 700) : at + 60;
            stream.Marker(markedAt, step == 1 ? std::string(60, 'm') + "\xC3(" : "mark " + std::to_string(frame));
        }
        stream.Stopped(0, outer, t + kFrame - 100'000);
        if (frame > 700 && frame < 2500 && frame % 3 == 0) {
            uint64_t const chunk = workerSequence++;
            stream.Started(1, chunk, t, 0, "Chunk " + std::to_string(frame % 11)).Stopped(1, chunk, t + kFrame / 2);
        }
        if (frame % 1000 == 999)
            stream.Marker(t + 50, "second").Flow(t, t + 60, 0, 1, 1, 0);
    }
    uint64_t const end = 1000 + 3000 * kFrame;
    stream.Started(0, sequence, end, 0, "Last").Started(1, workerSequence, end, 0, "");
    return stream.bytes;
}

// Decoded in bulk, every pass leaves the files and open activities that storing each record
// at once leaves: so a snapshot built between passes shows the same. Also when a message
// breaks the stream amid a pass: what came before it is stored.
TEST_F(TCPDataProcessorTest, PassesWrittenInBulkStoreWhatStoringEachRecordStores) {
    std::vector<uint8_t> const busy = BusyStream();
    std::vector<uint8_t> broken = busy;
    broken.insert(broken.end(), {9, 0, 13, 0, 0, 0, 0, 0, 0});  // an unknown type
    broken.insert(broken.end(), busy.begin(), busy.begin() + 200);
    struct Case {
        char const* what;
        std::vector<uint8_t> const& stream;
        size_t passBytes;
        TCPDataProcessor::Status status;
    };
    Case const cases[] = {
        {"passes of 4093 bytes", busy, 4093, TCPDataProcessor::Status::Ok},
        {"passes of 65521 bytes", busy, 65521, TCPDataProcessor::Status::Ok},
        {"one pass", busy, busy.size(), TCPDataProcessor::Status::Ok},
        {"broken amid a pass", broken, 65521, TCPDataProcessor::Status::Malformed},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.what);
        auto oneByOne = NewStore();
        auto inBulk = NewStore();
        ASSERT_TRUE(oneByOne && inBulk);
        ChunkFeeder feeders[2];
        TCPDataProcessor oneByOneDecoder(feeders[0], *oneByOne);
        oneByOneDecoder.writeInBulk = false;
        TCPDataProcessor inBulkDecoder(feeders[1], *inBulk);
        test::LogCapture log;
        for (size_t at = 0; at < c.stream.size(); at += c.passBytes) {
            SCOPED_TRACE(testing::Message() << "the pass from byte " << at);
            std::vector<uint8_t> const chunk(c.stream.begin() + at,
                                             c.stream.begin() + std::min(at + c.passBytes, c.stream.size()));
            feeders[0].chunks.push_back(chunk);
            feeders[1].chunks.push_back(chunk);
            ASSERT_EQ(oneByOneDecoder.ProcessNewData(), chunk.size());
            ASSERT_EQ(inBulkDecoder.ProcessNewData(), chunk.size());
            ASSERT_EQ(ReadTree(inBulk->folder), ReadTree(oneByOne->folder));
            ASSERT_EQ(inBulk->maxTime.load(), oneByOne->maxTime.load());
            ASSERT_EQ(inBulk->openActivities.size(), oneByOne->openActivities.size());
            for (auto const& [channel, state] : oneByOne->openActivities) {
                OpenActivityList const& open = inBulk->openActivities[channel].open;
                ASSERT_EQ(open.size(), state.open.size());
                for (size_t i = 0; i < open.size(); ++i) {
                    EXPECT_EQ(open[i].activityID, state.open[i].activityID);
                    EXPECT_EQ(open[i].recurringIDOrName, state.open[i].recurringIDOrName);
                }
            }
        }
        EXPECT_EQ(inBulkDecoder.GetStatus(), c.status);
        EXPECT_EQ(oneByOneDecoder.GetStatus(), c.status);
        // One line for each decoder that met the broken message, none else.
        EXPECT_EQ(log.texts.size(), c.status == TCPDataProcessor::Status::Ok ? 0u : 2u);
    }
    // The stream fills what it is meant to: tables of four seconds and of "Global/", more rows
    // of a table than one batch holds, and the activities left open.
    auto store = NewStore();
    ASSERT_TRUE(store);
    ASSERT_EQ(Feed(*store, {busy}), TCPDataProcessor::Status::Ok);
    auto const namedRows = [](DataBucket& bucket, uint16_t channel) {
        MappedArray<ActivityValue>& table = bucket.FindOrCreateActivityChannelData(channel).named;
        return table.EnsureMapped() ? table.GetRowCount() : 0;
    };
    EXPECT_EQ(store->buckets.size(), 4u);
    EXPECT_GT(namedRows(*store->buckets[1], 0), BulkRowWriter::kBatchRows);
    EXPECT_GT(namedRows(*store->globalBucket, 0), 0u);
    EXPECT_GT(namedRows(*store->globalBucket, 1), 0u);
    EXPECT_EQ(store->openActivities[0].open.size(), 1u);
    EXPECT_EQ(store->openActivities[1].open.size(), 1u);
}

TEST_F(TCPDataProcessorTest, MalformedMessagesEndDecodingAndKeepWhatWasStored) {
    struct Case {
        char const* what;
        std::vector<uint8_t> message;
    };
    auto const build = [](auto&& add) {
        TCPStreamBuilder builder;
        add(builder);
        return builder.bytes;
    };
    std::vector<uint8_t> markerWithoutNul = build([](TCPStreamBuilder& b) { b.Marker(5, "abc"); });
    markerWithoutNul.pop_back();
    markerWithoutNul[0] -= 1;
    std::vector<uint8_t> overlongMarker = build([](TCPStreamBuilder& b) { b.Marker(5, std::string(64, 'm')); });
    std::vector<uint8_t> shortCounter = build([](TCPStreamBuilder& b) { b.CounterAdded(1, 0, ""); });
    shortCounter.pop_back();
    shortCounter[0] -= 1;
    std::vector<uint8_t> shortValue = build([](TCPStreamBuilder& b) { b.CounterValue(0, 5, 1.0f); });
    shortValue.pop_back();
    shortValue[0] -= 1;
    std::vector<uint8_t> shortStart = build([](TCPStreamBuilder& b) { b.Started(0, 9, 5, 0, ""); });
    shortStart.pop_back();
    shortStart[0] -= 1;
    std::vector<uint8_t> shortFlow = build([](TCPStreamBuilder& b) { b.Flow(5, 6, 0, 0, 0, 0); });
    shortFlow.pop_back();
    shortFlow[0] -= 1;
    uint64_t const ahead = 7 + uint64_t(TCPDataProcessor::kMaxTimeAhead.GetNanos()) + kSecond;
    std::vector<uint8_t> tooLong(1025, 0x41);
    tooLong[0] = 0x01;
    tooLong[1] = 0x04;
    tooLong[2] = 3;

    Case const cases[] = {
        {"length 0", {0, 0, 3}},
        {"length 2", {2, 0, 3}},
        {"length above the longest message", tooLong},
        {"unknown type", {9, 0, 13, 0, 0, 0, 0, 0, 0}},
        {"discovery hello on the stream", {9, 0, 2, 0, 0, 0, 0, 0, 0}},
        {"counter without its colour", shortCounter},
        {"counter value without its value", shortValue},
        {"activity start without its colour", shortStart},
        {"flow without its stop level", shortFlow},
        {"marker text without its end", markerWithoutNul},
        {"marker text of 64 bytes", overlongMarker},
        {"invalid channel", build([](TCPStreamBuilder& b) { b.Started(0xFFFF, 1, 5, 0, "x"); })},
        {"invalid counter", build([](TCPStreamBuilder& b) { b.CounterValue(0xFFFF, 5, 1.0f); })},
        {"invalid flow channel", build([](TCPStreamBuilder& b) { b.Flow(5, 6, 0, 0xFFFF, 0, 0); })},
        {"flow that ends before it starts", build([](TCPStreamBuilder& b) { b.Flow(50, 49, 0, 0, 0, 0); })},
        {"value of a counter not announced", build([](TCPStreamBuilder& b) { b.CounterValue(1, 8, 1.0f); })},
        {"start on a channel not announced", build([](TCPStreamBuilder& b) { b.Started(1, 1, 8, 0, "x"); })},
        {"stop on a channel not announced", build([](TCPStreamBuilder& b) { b.Stopped(1, 1, 8); })},
        {"recurring start on a channel not announced", build([](TCPStreamBuilder& b) { b.RecurringStarted(1, 2, 8, 0); })},
        {"recurring activity not announced", build([](TCPStreamBuilder& b) { b.RecurringStarted(0, 2, 8, 1); })},
        {"value far ahead of the program's clock", build([=](TCPStreamBuilder& b) { b.CounterValue(0, ahead, 1.0f); })},
        {"stop far ahead of the program's clock", build([=](TCPStreamBuilder& b) { b.Stopped(0, 1, ahead); })},
        {"marker far ahead of the program's clock", build([=](TCPStreamBuilder& b) { b.Marker(ahead, "m"); })},
        {"flow ending far ahead of the program's clock", build([=](TCPStreamBuilder& b) { b.Flow(8, ahead, 0, 0, 0, 0); })},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.what);
        // Counter 0, channel 0 and recurring activity 0 are announced; the time 7 anchors the
        // program's clock.
        TCPStreamBuilder stream;
        stream.CounterAdded(0, 0, "before").ChannelAdded(0, 0, "main").RecurringAdded(0, 0, "tick");
        stream.Started(0, 1, 7, 0, "open");
        size_t const goodSize = stream.bytes.size();
        stream.Raw(c.message).CounterAdded(1, 0, "after").Stopped(0, 1, 9);
        std::vector<uint8_t> const& bytes = stream.bytes;

        // Once in one pass, once with the bad message cut in two.
        std::vector<std::vector<std::vector<uint8_t>>> const feeds = {
            {bytes},
            {{bytes.begin(), bytes.begin() + goodSize + 1}, {bytes.begin() + goodSize + 1, bytes.end()}},
        };
        for (auto const& chunks : feeds) {
            auto store = NewStore();
            ASSERT_TRUE(store);
            test::LogCapture log;
            EXPECT_EQ(Feed(*store, chunks), TCPDataProcessor::Status::Malformed);
            ASSERT_EQ(log.texts.size(), 1u);
            EXPECT_NE(log.texts[0].find("Malformed TCP stream at byte " + std::to_string(goodSize)),
                      std::string::npos)
                << log.texts[0];
            EXPECT_EQ(store->liveCounters.GetRowCount(), 1u);
            EXPECT_EQ(store->openActivities[0].open.size(), 1u);
        }
    }
}

TEST_F(TCPDataProcessorTest, TimesAre56BitAndMarkersAndFlowsWidenTheBounds) {
    auto store = NewStore();
    ASSERT_TRUE(store);
    TCPStreamBuilder stream;
    stream.CounterAdded(0, 0, "load").CounterValue(0, 1000, 1.0f).Marker(10, "early").Flow(500, 3000, 0, 0, 0, 0);
    ASSERT_EQ(Feed(*store, {stream.bytes}), TCPDataProcessor::Status::Ok);
    EXPECT_EQ(store->minTime.load(), 10);
    EXPECT_EQ(store->maxTime.load(), 3000);

    auto late = NewStore();
    ASSERT_TRUE(late);
    TCPStreamBuilder lateStream;
    lateStream.Marker(uint64_t{1} << 55, "late");  // the time bytes 00 00 00 00 00 00 80
    ASSERT_EQ(Feed(*late, {lateStream.bytes}), TCPDataProcessor::Status::Ok);
    EXPECT_EQ(late->minTime.load(), int64_t{1} << 55);
}

TEST_F(TCPDataProcessorTest, NamesThatAreNotUTF8AreStoredAsValidUTF8) {
    // What a peer sends is stored with each byte that belongs to no well-formed sequence as
    // U+FFFD; a marker text keeps whole characters only.
    std::string const r = "\xEF\xBF\xBD";
    auto store = NewStore();
    ASSERT_TRUE(store);
    TCPStreamBuilder stream;
    stream.CounterAdded(0, 0, "c\xFF\xFE")
        .ChannelAdded(0, 0, "ch\xC3")
        .RecurringAdded(0, 0, "r\xC0\xAF")
        .Started(0, 1, 100, 0, "a\xED\xA0\x80")
        .Started(0, 2, 100, 0, "ok \xC3\xA9")
        .Marker(200, "m\xC3")
        .Marker(200, std::string(62, 'm') + "\xFF");
    ASSERT_EQ(Feed(*store, {stream.bytes}), TCPDataProcessor::Status::Ok);

    // Every name in the string table, in the order stored.
    std::vector<std::string> names;
    std::string_view const table(reinterpret_cast<char const*>(store->strings.GetMapping()->GetData()),
                                 store->strings.GetUsedSize());
    for (size_t at = 1; at < table.size(); at = table.find('\0', at) + 1)
        names.emplace_back(table.substr(at, table.find('\0', at) - at));
    EXPECT_EQ(names, (std::vector<std::string>{"c" + r + r, "ch" + r, "r" + r + r, "a" + r + r + r, "ok \xC3\xA9"}));

    DataBucket* bucket = store->FindOrCreateBucket({Time(200), Time(200)});
    ASSERT_NE(bucket, nullptr);
    bucket->markers.Refresh();
    ArrayProxy<MarkerValue const> const markers = bucket->markers.GetReadView().rows;
    ASSERT_EQ(markers.size(), 2u);
    EXPECT_EQ(markers[0].GetText(), "m" + r);
    EXPECT_EQ(markers[1].GetText(), std::string(62, 'm'));  // U+FFFD would pass byte 63
}

// The program reports the records it dropped for the viewer as markers with the count and the
// last drop's time behind their text; plain markers, and markers with other bytes behind their
// NUL, are no report.
TEST_F(TCPDataProcessorTest, DropReportsAreCountedLoggedAndTheirStretchMarked) {
    auto store = NewStore();
    ASSERT_TRUE(store);
    TCPStreamBuilder stream;
    stream.ChannelAdded(0, 0, "Main")
        .Marker(100, "plain")
        .DropReport(1000, 42, 2 * kSecond + 500, "42 records dropped")
        .DropReport(3 * kSecond, 1, 3 * kSecond, "1 record dropped")
        .MarkerWithTrailer(3 * kSecond + 1, "odd", {1, 2, 3});
    ChunkFeeder feeder;
    feeder.chunks.push_back(stream.bytes);
    test::LogCapture log;
    {
        TCPDataProcessor processor(feeder, *store);
        processor.ProcessNewData();
        ASSERT_EQ(processor.GetStatus(), TCPDataProcessor::Status::Ok);
        EXPECT_EQ(processor.GetRecordsDroppedByProgram(), 43u);
    }
    // The first report at once, the one that came right after it once the connection ends.
    ASSERT_EQ(log.texts.size(), 2u);
    EXPECT_NE(log.texts[0].find("The program dropped 42 records for this viewer, from 0.00000 s to 2.00000 s"),
              std::string::npos)
        << log.texts[0];
    EXPECT_NE(log.texts[1].find("The program dropped 1 records for this viewer, from 3.00000 s"), std::string::npos)
        << log.texts[1];

    // Each report's marker marks where the drops began; a second marker where they ended.
    std::vector<std::string> markers;
    for (std::unique_ptr<DataBucket> const& bucket : store->buckets) {
        bucket->markers.Refresh();
        for (MarkerValue const& marker : bucket->markers.GetReadView().rows)
            markers.push_back(std::to_string(bucket->timespan.start.GetNanos() + marker.time) + " " +
                              std::string(marker.GetText()));
    }
    std::sort(markers.begin(), markers.end());
    EXPECT_EQ(markers, (std::vector<std::string>{"100 plain", "1000 42 records dropped",
                                                 std::to_string(2 * kSecond + 500) + " End of 42 records dropped",
                                                 std::to_string(3 * kSecond) + " 1 record dropped",
                                                 std::to_string(3 * kSecond + 1) + " odd"}));
}

// This machine's clock as the test sets it.
Time testClock;

// Reports forged as fast as the stream goes are summed into a line about once a second (and
// one when the connection ends) that together count every record reported; totals saturate
// rather than wrap.
TEST_F(TCPDataProcessorTest, DropReportsAreLoggedSummedAboutOnceASecondAndSaturate) {
    auto const reports = [](std::vector<uint64_t> const& counts) {
        TCPStreamBuilder stream;
        for (uint64_t count : counts)
            stream.DropReport(kSecond, count, kSecond, "dropped");
        return stream.bytes;
    };
    struct Case {
        char const* what;
        std::vector<std::vector<uint8_t>> chunks;  // the clock runs 400 ms between chunks
        uint64_t total;
        size_t lines;
    };
    Case const cases[] = {
        {"a flood over 1.2 s", {reports(std::vector<uint64_t>(5000, 3)), reports(std::vector<uint64_t>(5000, 3)),
                                reports(std::vector<uint64_t>(5000, 3)), reports(std::vector<uint64_t>(5000, 3))},
         60'000, 3},
        {"counts that would wrap", {reports({UINT64_MAX, 2}), reports({uint64_t{1} << 63, uint64_t{1} << 63})},
         UINT64_MAX, 2},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.what);
        auto store = NewStore();
        ASSERT_TRUE(store);
        test::LogCapture log;
        {
            ChunkFeeder feeder;
            TCPDataProcessor processor(feeder, *store, [] { return testClock; });
            testClock = Time::FromSeconds(1000);
            feeder.chunks.push_back(TCPStreamBuilder().ChannelAdded(0, 0, "Main").bytes);
            processor.ProcessNewData();
            for (std::vector<uint8_t> const& chunk : c.chunks) {
                feeder.chunks.push_back(chunk);
                processor.ProcessNewData();
                testClock += Time::FromMillis(400);
            }
            EXPECT_EQ(processor.GetStatus(), TCPDataProcessor::Status::Ok);
            EXPECT_EQ(processor.GetRecordsDroppedByProgram(), c.total);
        }
        uint64_t logged = 0;
        for (std::string const& text : log.texts) {
            size_t const at = text.find("The program dropped ");
            ASSERT_NE(at, std::string::npos) << text;
            uint64_t const count = std::stoull(text.substr(at + std::strlen("The program dropped ")));
            logged = count > UINT64_MAX - logged ? UINT64_MAX : logged + count;
        }
        EXPECT_EQ(log.texts.size(), c.lines);
        EXPECT_EQ(logged, c.total);
    }
}

// A report whose drops end past the session's end (the last time the wire carries, from a
// program that lost the time of its last drop) is counted, and shown and logged as ending at
// the program's time now, with a line that says so.
TEST_F(TCPDataProcessorTest, DropReportPastTheSessionsEndIsBoundedToIt) {
    constexpr uint64_t kLastWireTime = (uint64_t{1} << 56) - 1;
    auto store = NewStore();
    ASSERT_TRUE(store);
    test::LogCapture log;
    {
        ChunkFeeder feeder;
        TCPDataProcessor processor(feeder, *store, [] { return testClock; });
        testClock = Time::FromSeconds(1000);
        feeder.chunks.push_back(TCPStreamBuilder().ChannelAdded(0, 0, "Main").Marker(0, "start").bytes);
        processor.ProcessNewData();
        testClock += Time::FromSeconds(2);
        feeder.chunks.push_back(TCPStreamBuilder().DropReport(kSecond, 5, kLastWireTime, "5 records dropped").bytes);
        processor.ProcessNewData();
        EXPECT_EQ(processor.GetStatus(), TCPDataProcessor::Status::Ok);
        EXPECT_EQ(processor.GetRecordsDroppedByProgram(), 5u);
    }
    // The program's time now: two seconds and the thousandth allowed for clocks that drift.
    int64_t const sessionEnd = 2 * kSecond + 2 * kSecond / 1000;
    ASSERT_EQ(log.texts.size(), 2u);
    EXPECT_NE(log.texts[0].find("The program reported drops until 72057594.03793 s of its time, past the "
                                "session's end at 2.00200 s: shown as ending there."),
              std::string::npos)
        << log.texts[0];
    EXPECT_NE(log.texts[1].find("The program dropped 5 records for this viewer, from 1.00000 s to 2.00200 s"),
              std::string::npos)
        << log.texts[1];
    std::vector<int64_t> ends;
    for (std::unique_ptr<DataBucket> const& bucket : store->buckets) {
        bucket->markers.Refresh();
        for (MarkerValue const& marker : bucket->markers.GetReadView().rows) {
            if (std::string_view(marker.GetText()).starts_with("End of"))
                ends.push_back(bucket->timespan.start.GetNanos() + marker.time);
        }
    }
    EXPECT_EQ(ends, std::vector<int64_t>{sessionEnd});
    EXPECT_LE(store->maxTime.load(), sessionEnd);
}

TEST_F(TCPDataProcessorTest, ProgramsClockRunsWithThisMachinesClock) {
    constexpr int64_t kMinute = 60 * int64_t(kSecond);
    constexpr int64_t kHour = 60 * kMinute;
    constexpr int64_t kAhead = TCPDataProcessor::kMaxTimeAhead.GetNanos();
    static_assert(kAhead == 5 * kMinute);
    struct Case {
        char const* what;
        int64_t clockAdvance;  // between the first time and the record
        int64_t time;          // of the record, after the first one
        bool accepted;
    };
    // A thousandth of the time since the first one is allowed for clocks that drift apart.
    Case const cases[] = {
        {"at once, within the allowance", 0, kAhead, true},
        {"at once, past it", 0, kAhead + 1, false},
        {"after an idle hour", kHour, kHour + kAhead + kHour / 1000, true},
        {"after an idle hour, past it", kHour, kHour + kAhead + kHour / 1000 + 1, false},
        {"long before the first time", kHour, -kHour, true},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.what);
        constexpr int64_t kFirst = 2 * kHour;
        auto store = NewStore();
        ASSERT_TRUE(store);
        TCPStreamBuilder first;
        first.CounterAdded(0, 0, "load").CounterValue(0, kFirst, 1.0f);
        TCPStreamBuilder record;
        record.Marker(uint64_t(kFirst + c.time), "m");

        ChunkFeeder feeder;
        TCPDataProcessor processor(feeder, *store, [] { return testClock; });
        testClock = Time::FromSeconds(1000);
        feeder.chunks.push_back(first.bytes);
        processor.ProcessNewData();
        testClock += Time(c.clockAdvance);
        feeder.chunks.push_back(record.bytes);
        test::LogCapture log;
        processor.ProcessNewData();
        EXPECT_EQ(processor.GetStatus(), c.accepted ? TCPDataProcessor::Status::Ok : TCPDataProcessor::Status::Malformed);
        EXPECT_EQ(log.texts.size(), c.accepted ? 0u : 1u);
        EXPECT_EQ(store->maxTime.load(), c.accepted ? std::max(kFirst, kFirst + c.time) : kFirst);
    }
}

// A connection that ends while a long pass decodes (a million nested activities, say) has
// the pass end within a few thousand messages instead of decoding every byte first.
TEST_F(TCPDataProcessorTest, APassEndsSoonOnceItsConnectionIsEnding) {
    constexpr uint64_t kLevels = 100'000;
    TCPStreamBuilder stream;
    stream.ChannelAdded(0, 0, "Main");
    for (uint64_t i = 0; i < kLevels; ++i)
        stream.Started(0, i, 1000 + i, 0, "deep");
    for (uint64_t i = kLevels; i-- > 0;)
        stream.Stopped(0, i, 1'000'000 - i);
    auto store = NewStore();
    ASSERT_TRUE(store);
    ChunkFeeder feeder;
    TCPDataProcessor processor(feeder, *store);
    std::atomic<bool> ending{true};
    processor.EndPassesWhen(ending);
    feeder.chunks.push_back(stream.bytes);
    EXPECT_EQ(processor.ProcessNewData(), stream.bytes.size());
    EXPECT_EQ(processor.GetStatus(), TCPDataProcessor::Status::Ok);
    size_t const open = store->openActivities[0].open.size();
    EXPECT_GT(open, 0u);
    EXPECT_LT(open, 10'000u) << "the pass went on decoding";
}

// Starts that never stop end the stream at the store's ceiling of open activities, with a
// line that names the cause; stops make room again.
TEST_F(TCPDataProcessorTest, OpenActivitiesPastTheCeilingEndTheStream) {
    auto store = NewStore();
    ASSERT_TRUE(store);
    store->openActivityCeiling = 50;
    TCPStreamBuilder stream;
    stream.ChannelAdded(0, 0, "Main").ChannelAdded(1, 0, "Other");
    for (uint64_t i = 0; i < 50; ++i)
        stream.Started(static_cast<uint16_t>(i % 2), i, 1000 + i, 0, "open");
    stream.Stopped(0, 0, 2000).RecurringAdded(0, 0, "tick").RecurringStarted(1, 50, 2001, 0);
    std::vector<uint8_t> const upToTheCeiling = stream.bytes;
    stream.Started(0, 51, 2002, 0, "one too many").Marker(2003, "after");

    test::LogCapture log;
    ASSERT_EQ(Feed(*store, {upToTheCeiling}), TCPDataProcessor::Status::Ok);
    EXPECT_TRUE(log.texts.empty());
    auto second = NewStore();
    ASSERT_TRUE(second);
    second->openActivityCeiling = 50;
    ASSERT_EQ(Feed(*second, {stream.bytes}), TCPDataProcessor::Status::Malformed);
    ASSERT_EQ(log.texts.size(), 1u);
    EXPECT_NE(log.texts[0].find("more activities open at once than the viewer keeps (50)"), std::string::npos)
        << log.texts[0];
    EXPECT_EQ(second->openActivityCount, 50u);
    EXPECT_EQ(second->maxTime.load(), 2001);
}

// Records each in a second of its own, far more seconds than the connection has lasted and
// few bytes in each, end the stream with a line that names the cause before their folders
// take the disk; seconds that come as the clock runs, or that hold data worth their disk,
// are kept.
TEST_F(TCPDataProcessorTest, BucketsFarAheadOfTheDataAndTheTimeEndTheStream) {
    constexpr uint64_t kFirst = 10'000 * kSecond;
    constexpr uint64_t kSeconds = 60;
    auto markersBack = [&](int perSecond, size_t textSize) {
        TCPStreamBuilder stream;
        stream.Marker(kFirst, "first");
        for (uint64_t k = 1; k <= kSeconds; ++k) {
            for (int i = 0; i < perSecond; ++i)
                stream.Marker(kFirst - k * kSecond + static_cast<uint64_t>(i), std::string(textSize, 'x'));
        }
        return stream.bytes;
    };
    struct Case {
        char const* what;
        std::vector<std::vector<uint8_t>> chunks;
        bool secondPerChunk;  // the clock runs a second between chunks
        TCPDataProcessor::Status status;
    };
    std::vector<std::vector<uint8_t>> asTheClockRuns;
    for (uint64_t k = 0; k <= kSeconds; ++k)
        asTheClockRuns.push_back(TCPStreamBuilder().Marker(kFirst + k * kSecond + 5, "m").bytes);
    // Thousands of counters make every bucket's initial values take far more than a block.
    TCPStreamBuilder manyCounters;
    for (uint16_t id = 0; id < 2000; ++id)
        manyCounters.CounterAdded(id, 0, "c").CounterValue(id, kFirst + id, 1.0f);
    TCPStreamBuilder fewerSeconds;
    for (uint64_t k = 1; k <= 200; ++k)
        fewerSeconds.Marker(kFirst - k * kSecond, "x");
    Case const cases[] = {
        {"one small record a second, back in time", {markersBack(1, 1)}, false, TCPDataProcessor::Status::Malformed},
        {"one small record a second as the clock runs", asTheClockRuns, true, TCPDataProcessor::Status::Ok},
        {"seconds that hold their disk's worth", {markersBack(4, 63)}, false, TCPDataProcessor::Status::Ok},
        {"seconds back in time, each with the values of 2,000 counters", {manyCounters.bytes, fewerSeconds.bytes},
         false, TCPDataProcessor::Status::Malformed},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.what);
        auto store = NewStore();
        ASSERT_TRUE(store);
        ChunkFeeder feeder;
        TCPDataProcessor processor(feeder, *store, [] { return testClock; });
        processor.freeBucketBytes = 20 * 16384;
        testClock = Time::FromSeconds(1000);
        test::LogCapture log;
        for (std::vector<uint8_t> const& chunk : c.chunks) {
            feeder.chunks.push_back(chunk);
            processor.ProcessNewData();
            if (c.secondPerChunk)
                testClock += Time::FromSeconds(1);
        }
        EXPECT_EQ(processor.GetStatus(), c.status);
        if (c.status == TCPDataProcessor::Status::Ok) {
            EXPECT_TRUE(log.texts.empty());
            EXPECT_EQ(store->buckets.size(), kSeconds + 1);
        } else {
            ASSERT_EQ(log.texts.size(), 1u);
            EXPECT_NE(log.texts[0].find("one-second buckets that take the disk far ahead of the data"),
                      std::string::npos)
                << log.texts[0];
        }
    }
}

// A real program: a chunk of records a second as the clock runs, for as long as the disk rule
// of old ended such programs after minutes: many counters set once a second, or many threads
// each doing one activity a second. Every second takes a table of each counter or channel,
// far more disk than its records' bytes. The stream is kept to its end, every second stored.
struct Program {
    uint16_t counters = 0;
    uint16_t threads = 0;
    uint64_t seconds = 0;
};

class ProgramsKeptTest : public TCPDataProcessorTest {
protected:
    void RunToTheEnd(Program const& program) {
        constexpr uint64_t kFirst = 10'000 * kSecond;
        auto store = NewStore();
        ASSERT_TRUE(store);
        ChunkFeeder feeder;
        TCPDataProcessor processor(feeder, *store, [] { return testClock; });
        testClock = Time::FromSeconds(1000);
        TCPStreamBuilder announced;
        for (uint16_t id = 0; id < program.counters; ++id)
            announced.CounterAdded(id, 0, "Counter " + std::to_string(id));
        for (uint16_t id = 0; id < program.threads; ++id)
            announced.ChannelAdded(id, 0, "Thread " + std::to_string(id));
        feeder.chunks.push_back(announced.bytes);
        processor.ProcessNewData();
        for (uint64_t k = 0; k < program.seconds && processor.GetStatus() == TCPDataProcessor::Status::Ok; ++k) {
            TCPStreamBuilder second;
            uint64_t const at = kFirst + k * kSecond + kSecond / 4;
            for (uint16_t id = 0; id < program.counters; ++id)
                second.CounterValue(id, at + id, static_cast<float>(k));
            for (uint16_t id = 0; id < program.threads; ++id)
                second.Started(id, k + 1, at + id, 0, "Work").Stopped(id, k + 1, at + id + 1'000'000);
            feeder.chunks.push_back(second.bytes);
            processor.ProcessNewData();
            testClock += Time::FromSeconds(1);
        }
        EXPECT_EQ(processor.GetStatus(), TCPDataProcessor::Status::Ok);
        ASSERT_EQ(store->buckets.size(), program.seconds);
        DataBucket& last = *store->buckets.back();
        EXPECT_EQ(last.timespan.start.GetNanos(), static_cast<int64_t>(kFirst + (program.seconds - 1) * kSecond));
        EXPECT_EQ(last.counters.size(), program.counters);
        EXPECT_EQ(last.activityChannels.size(), program.threads);
    }
};

// A rule on a stream's disk against its bytes ended these after 438 s, 88 s and 250 s.
TEST_F(ProgramsKeptTest, TwoHundredCountersSetOnceASecond) {
    RunToTheEnd({.counters = 200, .seconds = 480});
}

TEST_F(ProgramsKeptTest, AThousandCountersSetOnceASecond) {
    RunToTheEnd({.counters = 1000, .seconds = 100});
}

TEST_F(ProgramsKeptTest, TwoHundredThreadsEachDoingAnActivityASecond) {
    RunToTheEnd({.threads = 200, .seconds = 280});
}

TEST(InputStreamRegionMergerTest, ReadsAcrossTheRegionsAndRefusesPastTheEnd) {
    uint8_t const first[] = {1, 2, 3};
    uint8_t const second[] = {4, 5};
    InputStreamRegionMerger merged(first, 3, second, 2);
    uint8_t out[5] = {9, 9, 9, 9, 9};
    EXPECT_EQ(merged.ReadBytes(out, 2), 2u);
    EXPECT_EQ(merged.ReadBytes(out + 2, 2), 2u);  // one from each region
    EXPECT_EQ((std::vector<uint8_t>(out, out + 4)), (std::vector<uint8_t>{1, 2, 3, 4}));
    EXPECT_EQ(merged.ReadBytes(out, 2), 0u);  // one byte left: nothing read, zeros
    EXPECT_EQ(out[0], 0);
    EXPECT_EQ(merged.GetReadLocation(), 4u);
    EXPECT_FALSE(merged.SetReadLocation(6));
    EXPECT_TRUE(merged.SetReadLocation(5));
}

}  // namespace
}  // namespace kesh
