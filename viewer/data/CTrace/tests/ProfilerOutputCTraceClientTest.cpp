/*
 * Runs whole trace imports through the client and checks both the store they fill and the data a
 * viewer would read from it. A test writes or produces a trace, builds a source over a fresh
 * store, and polls the source's state until it leaves FileReading, because the import runs on a
 * thread of its own. What was stored is then compared as text lines, or a visibility filter is set
 * and the reader polled until its buckets show. Tests that archive or delete a store's folder let
 * go of the source first, then of the store, and only then touch the files.
 */
#include "viewer/data/CTrace/ProfilerOutputCTraceClient.h"

#include "viewer/data/CTrace/tests/TraceImportTestSupport.h"
#include "viewer/data/DataVisibilityFilter.h"
#include "viewer/data/DiskFloor.h"
#include "viewer/data/ProfilerDataReader.h"
#include "viewer/data/ProfilerOutputVTrace.h"
#include "viewer/data/TCP/tests/VeApiLibrary.h"
#include "viewer/data/tests/SavedSessionTestSupport.h"
#include "viewer/data/tests/SmallDisk.h"

#include "kesh-core/tests/WaitUntil.h"
#include "kesh-gfx/kesh-vkengine/TransferManagerMemory.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <filesystem>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace kesh::test {
namespace {

using ::testing::AllOf;
using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;
using ::testing::UnorderedElementsAre;
using State = ProfilerDataServer::State;

// Sources are built on both `transfers` and the inherited store. Tests hold them as locals, so
// they are destroyed at the end of the test body, before the fixture's members.
class ProfilerOutputCTraceClientTest : public TraceImportTest {
protected:
    // A new store and the source over `trace`, waited for until it has served.
    std::unique_ptr<ProfilerOutputCTraceClient> Open(File const& trace) {
        NewStore();
        auto source = std::make_unique<ProfilerOutputCTraceClient>(transfers, *store, trace);
        // An EXPECT, because ASSERT macros need a function that returns void. After a timeout the
        // source is still returned, and the caller's own check of the state fails too.
        EXPECT_TRUE(WaitUntil([&] { return source->GetState() != State::FileReading; }));
        return source;
    }

    // Called between calls of the library so that their events get clearly different times. An
    // activity that starts and stops at the same time has no duration, and the import drops it.
    static void Sleep() { std::this_thread::sleep_for(std::chrono::milliseconds(3)); }

    TransferManagerMemory transfers;
};

TEST_F(ProfilerOutputCTraceClientTest, ImportsOnItsThreadAndShowsTheStore) {
    File const trace = WriteEvents(R"(
        {"name":"A","ph":"X","pid":1,"tid":1,"ts":1000,"dur":500},
        {"name":"Load","ph":"C","pid":1,"ts":1200,"args":{"value":3}},
        {"name":"Mark","ph":"i","pid":1,"tid":1,"ts":1300})");
    std::unique_ptr<ProfilerOutputCTraceClient> source = Open(trace);
    EXPECT_EQ(source->GetState(), State::FileLoaded);
    EXPECT_EQ(source->GetDetailedServerState(), String("Constructing activities: 100%"));
    // Asked a second time on purpose: reading the text must not use it up.
    EXPECT_EQ(source->GetDetailedServerState(), String("Constructing activities: 100%"));
    StoreLines const lines = Describe();
    // Times count from the earliest event, so "ts" 1000 becomes 0, and the "dur" of 500
    // microseconds becomes 500000 nanoseconds. L0 means that no activity encloses it.
    EXPECT_THAT(lines.activities, ElementsAre("activity 0 A 0+500000 L0"));

    DataVisibilityFilter filter;
    filter.timespan = {Time(0), Time(1'000'000'000)};
    filter.activityChannels = {0};
    filter.counters = {0};
    filter.showMarkers = true;
    source->SetVisibilityFilter(filter);
    // Buckets reach the reader some time after the filter is set, so an immediate look could find
    // none.
    ASSERT_TRUE(WaitUntil([&] { return !source->GetDataReader().buckets.empty(); }));
    ProfilerDataReader const reader = source->GetDataReader();
    size_t markers = 0;
    for (DataBucketReader const& bucket : reader.buckets)
        markers += bucket.markers.size();
    EXPECT_EQ(markers, 1u);

    // A file that is no trace fails for good, its last text that of the step that failed.
    std::unique_ptr<ProfilerOutputCTraceClient> failed = Open(WriteTrace(R"([{"ph":"X"}])", "bare.json"));
    // The text is well-formed JSON, but its root is an array and not an object with "traceEvents",
    // which is why the failure belongs to the parsing step.
    EXPECT_EQ(failed->GetState(), State::FileReadingFailed);
    EXPECT_EQ(failed->GetDetailedServerState(), String("Parsing json"));
}

// The counters of a counter event's named series are ordinary counters: a session saved from
// the import opens again with their names and values.
TEST_F(ProfilerOutputCTraceClientTest, NamedCounterSeriesOpenAgainFromASavedSession) {
    File const trace = WriteEvents(R"(
        {"name":"Memory","ph":"C","pid":1,"ts":1000,"args":{"heap":5,"rss":7}},
        {"name":"Memory","ph":"C","pid":1,"ts":1500,"args":{"heap":6,"rss":8}})");
    std::unique_ptr<ProfilerOutputCTraceClient> source = Open(trace);
    ASSERT_EQ(source->GetState(), State::FileLoaded);
    // The path is copied while the store still exists. The archive is made from the folder that
    // stays on disk once source and store are gone.
    File const cache = store->folder;
    source.reset();
    store.reset();
    File const archive = temporary.Child("Imported.vtr");
    SaveAsArchive(cache, archive);

    std::unique_ptr<ProfilerData> loaded = ProfilerData::CreateForLoading(temporary.Child("Reopened/"));
    ASSERT_NE(loaded, nullptr);
    // The wait below ends as soon as one bucket shows, while the check after it compares the
    // complete content, so the upload must not be held to a small budget.
    loaded->uploadBudget = Time::Max();
    ProfilerOutputVTrace saved(transfers, *loaded, archive);
    ASSERT_TRUE(WaitUntil([&] { return saved.GetState() != State::FileReading; }));
    ASSERT_EQ(saved.GetState(), State::FileLoaded);
    DataVisibilityFilter filter;
    filter.timespan = {Time(0), Time(1'000'000'000)};
    filter.counters = {0, 1};
    saved.SetVisibilityFilter(filter);
    ASSERT_TRUE(WaitUntil([&] { return !saved.GetDataReader().buckets.empty(); }));
    // The qualifier is needed: inside the fixture a plain `Describe` finds the member that takes
    // no reader. Each series is named after its event and member, numbered by first use, and its
    // second value lies at 1500 - 1000 = 500 microseconds, or 500000 nanoseconds.
    EXPECT_THAT(test::Describe(saved.GetDataReader()),
                ElementsAre("bounds 0 500000 ", "counter 0 Memory heap ", "counter 1 Memory rss ",
                            "bucket 0 " + std::to_string(Time::Max().GetNanos()) + " ", "bucket 0 1000000000 ",
                            "value 0 0 5.000000 ", "value 0 500000 6.000000 ", "value 1 0 7.000000 ",
                            "value 1 500000 8.000000 "));
}

// A trace of `counters` counters with a value in each of `seconds` seconds: a table each a
// second, far more disk than the text.
std::string CountersEverySecond(int counters, int seconds) {
    // With 2 counters and 2 seconds this gives one event at "ts" 0 with c0 and c1 both 0, and one
    // at 1000000 with both 1. The commas go before every element but the first, since JSON allows
    // none at the end.
    std::string events;
    for (int k = 0; k < seconds; ++k) {
        // The product is an `int`, which holds it up to k = 2147; the callers stay at 1000 seconds
        // or fewer.
        events += std::string(k == 0 ? "" : ",") + R"({"name":"Load","ph":"C","pid":1,"ts":)" +
                  std::to_string(k * 1'000'000) + R"(,"args":{)";
        for (int i = 0; i < counters; ++i)
            events += std::string(i == 0 ? "" : ",") + "\"c" + std::to_string(i) + "\":" + std::to_string(k);
        events += "}}";
    }
    return events;
}

// An import that fills the disk ends as Disk Full, says why, and shows what it stored. With
// the disk's floor, and without one, so that the disk itself runs out (no write through a
// mapping may then fault). On a small file system of its own.
TEST_F(ProfilerOutputCTraceClientTest, AnImportThatFillsTheDiskEndsAsDiskFullAndShowsWhatItStored) {
    KESH_ON_SMALL_DISK(folder, 16 << 20);
    // 50 counters times 1000 seconds are 50,000 tables, which leaves about 335 bytes of the 16 MiB
    // for each.
    File const trace = WriteEvents(CountersEverySecond(50, 1000));
    // Storing megabytes takes each filling about 10 s on two loaded cores under
    // ThreadSanitizer: the waits only guard against a hang.
    constexpr std::chrono::seconds kHangGuard{120};
    for (DiskFilling const& c : {kToTheFloor, kToTheLastByte}) {
        SCOPED_TRACE(c.what);
        // Set before the store is created, so that the floor holds from its first file on. Each
        // filling also gets a folder named after its case.
        DiskFloor::SetFixedFloor(c.floor);
        File const cache(String(folder + c.what + "/"));
        store = ProfilerData::Create(cache);
        ASSERT_NE(store, nullptr);
        store->uploadBudget = Time::Max();
        {
            // Declared before the source and therefore destroyed after it, so the capture is still
            // there for whatever the import thread logs while it ends.
            LogCapture log;
            ProfilerOutputCTraceClient source(transfers, *store, trace);
            ASSERT_TRUE(WaitUntil([&] { return source.GetState() != State::FileReading; }, kHangGuard));
            EXPECT_EQ(source.GetState(), State::DiskFull);
            std::string const cause = source.GetDetailedServerState().GetStdString();
            EXPECT_TRUE(c.IsNamedIn(cause)) << cause;
            if (!c.floor) {
                EXPECT_THAT(cause, HasSubstr(DiskFloor::kWhatTheUserCanDo));
            }
            DataVisibilityFilter filter;
            filter.timespan = {Time(0), Time::Max()};
            filter.counters = {0, 49};
            source.SetVisibilityFilter(filter);
            EXPECT_TRUE(WaitUntil([&] {
                ProfilerDataReader const reader = source.GetDataReader();
                // All counters are created before the first value is written, so all 50 are listed
                // although the disk ran out among the values. The filter names just the first and
                // last of them, IDs 0 and 49.
                return reader.liveCounters.size() == 50 && reader.buckets.size() > 1;
            }, kHangGuard));
        }
        store.reset();
        // Frees the small disk for the next filling, which would otherwise start on a full one.
        std::filesystem::remove_all(cache.GetSTDPath());
    }
}

// A saved session that the disk can't hold is refused as Disk Full, with the bytes it needs.
TEST_F(ProfilerOutputCTraceClientTest, AReopenThatTheDiskCannotHoldEndsAsDiskFull) {
    // 512 KiB, for the reopened session alone: the import goes to the usual store of the fixture
    // and must succeed first.
    KESH_ON_SMALL_DISK(folder, 512 << 10);
    std::unique_ptr<ProfilerOutputCTraceClient> imported = Open(WriteEvents(CountersEverySecond(20, 20)));
    ASSERT_EQ(imported->GetState(), State::FileLoaded);
    File const cache = store->folder;
    imported.reset();
    store.reset();
    File const archive = temporary.Child("Imported.vtr");
    SaveAsArchive(cache, archive);

    std::unique_ptr<ProfilerData> loaded = ProfilerData::CreateForLoading(File(String(folder + "Reopened/")));
    ASSERT_NE(loaded, nullptr);
    LogCapture log;
    ProfilerOutputVTrace saved(transfers, *loaded, archive);
    ASSERT_TRUE(WaitUntil([&] { return saved.GetState() != State::FileReading; }));
    EXPECT_EQ(saved.GetState(), State::DiskFull);
    EXPECT_THAT(saved.GetDetailedServerState().GetStdString(), HasSubstr("bytes that are free for '"));
}

TEST_F(ProfilerOutputCTraceClientTest, DestroyingItEndsAnImportInProgress) {
    std::string events;
    for (int i = 0; i < 200000; ++i)
        events += R"({"name":"A","ph":"X","pid":1,"tid":1,"ts":)" + std::to_string(i * 10) + R"(,"dur":5},)";
    events += R"({"name":"A","ph":"X","pid":1,"tid":1,"ts":0,"dur":5})";
    File const trace = WriteEvents(events);
    NewStore();
    auto source = std::make_unique<ProfilerOutputCTraceClient>(transfers, *store, trace);
    // Gives the import time to get under way. How far it gets depends on the machine, so no state
    // is checked; the test passes when the destructor returns without a hang or a crash.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    source.reset();
}

// The library's own trace output, read back: the same channels, activities, counters,
// flows and markers.
TEST_F(ProfilerOutputCTraceClientTest, ReadsBackWhatTheLibraryWrote) {
    VeApiLibrary library;
    ASSERT_TRUE(library.complete);
    ASSERT_NE(library.initialize(VEAPI_INTERFACE_VERSION, nullptr), nullptr);
    File const trace = temporary.Child("library.json");
    uint16_t const output = library.setupGoogleTraceOutput(trace.GetPath().GetCString(), true);
    ASSERT_NE(output, 0xFFFF);
    uint16_t const queue = library.addCounter("Queue", 0);
    // Added before "Main", so that "channel 0 Main" below can only come from the ordering by name
    // and not from the order of creation.
    uint16_t const worker = library.addChannel("Worker", 0);
    uint16_t const main = library.addChannel("Main", 0);
    library.setCounterValue(queue, 1);
    uint64_t const frame = library.startActivity(main, "Frame", 0);
    Sleep();
    uint64_t const update = library.startActivity(main, "Update", 0x00FF00);
    Sleep();
    // "Frame" and "Update" are open on the main channel here, so the flow starts at level 1. It
    // stops inside "Job", the worker's only activity, at level 0.
    uint64_t const flow = library.startFlow(main);
    library.setCounterValue(queue, 2);
    Sleep();
    uint64_t const job = library.startActivity(worker, "Job", 0);
    Sleep();
    library.stopFlow(flow, worker);
    Sleep();
    library.stopActivity(job);
    library.stopActivity(update);
    Sleep();
    library.stopActivity(frame);
    library.addMarker("Done");
    // The output has to be finished before the file is opened below, as the import refuses JSON
    // that breaks off.
    library.stopOutput(output);
    library.release();

    std::unique_ptr<ProfilerOutputCTraceClient> source = Open(trace);
    ASSERT_EQ(source->GetState(), State::FileLoaded);
    EXPECT_EQ(source->GetDetailedServerState(), String("Constructing activities: 100%"));
    StoreLines const lines = Describe();
    // The library orders its channels by name.
    EXPECT_THAT(lines.channels, ElementsAre("channel 0 Main", "channel 1 Worker"));
    EXPECT_THAT(lines.counters, ElementsAre("counter 0 Queue"));
    // Each channel's activities in the order they stopped, innermost first.
    EXPECT_THAT(lines.activities, UnorderedElementsAre(AllOf(StartsWith("activity 0 Update "), EndsWith(" L1")),
                                                       AllOf(StartsWith("activity 0 Frame "), EndsWith(" L0")),
                                                       AllOf(StartsWith("activity 1 Job "), EndsWith(" L0"))));
    // The lines were matched in any order, because how the two channels interleave is not fixed.
    // This finds a line's place so that the order within the main channel can still be checked.
    auto position = [&](char const* prefix) {
        return std::find_if(lines.activities.begin(), lines.activities.end(),
                            [&](std::string const& line) { return line.starts_with(prefix); });
    };
    EXPECT_LT(position("activity 0 Update"), position("activity 0 Frame"));
    ASSERT_EQ(lines.values.size(), 2u);
    EXPECT_THAT(lines.values[0], EndsWith(" 1"));
    EXPECT_THAT(lines.values[1], EndsWith(" 2"));
    ASSERT_EQ(lines.flows.size(), 1u);
    EXPECT_THAT(lines.flows[0], ::testing::MatchesRegex("flow 0 L1 @[0-9]+ -> 1 L0 @[0-9]+"));
    ASSERT_EQ(lines.markers.size(), 1u);
    EXPECT_THAT(lines.markers[0], EndsWith(" Done"));
}

// A trace that Node.js writes of itself: async begin and end events, instant events, spans
// still open at exit and metadata.
TEST_F(ProfilerOutputCTraceClientTest, ImportsATraceNodeWrote) {
    File const trace = temporary.Child("node.json");
    std::string const command = "cd '" + temporary.GetFolder().GetPath().GetStdString() +
                                "' && node --trace-event-categories v8,node,node.async_hooks "
                                "--trace-event-file-pattern node.json -e \"setTimeout(() => {}, 20); "
                                "Promise.resolve().then(() => {}); require('fs').readFile('node.json', () => {});\"";
    // The shell returns 0 only when both the `cd` and `node` succeed, so a machine without Node.js
    // on its path fails here, with the command shown.
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
    ASSERT_TRUE(trace.Exists());

    LogCapture log;
    std::unique_ptr<ProfilerOutputCTraceClient> source = Open(trace);
    EXPECT_EQ(source->GetState(), State::FileLoaded);
    EXPECT_EQ(source->GetDetailedServerState(), String("Constructing activities: 100%"));
    std::vector<std::string> errors;
    // `prefixes` and `texts` run in parallel, one entry of each per log line. Plain information,
    // such as the line that names the loaded file, is allowed; errors and warnings are collected
    // so that a failure prints them.
    for (size_t i = 0; i < log.texts.size(); ++i) {
        if (log.prefixes[i].find("ERRR") != std::string::npos || log.prefixes[i].find("WARN") != std::string::npos)
            errors.push_back(log.texts[i]);
    }
    EXPECT_THAT(errors, IsEmpty());
    StoreLines const lines = Describe();
    // What Node.js records differs from run to run, so the check asks for some channels and
    // activities and not for particular ones.
    EXPECT_THAT(lines.channels, Not(IsEmpty()));
    EXPECT_THAT(lines.activities, Not(IsEmpty()));
}

}  // namespace
}  // namespace kesh::test
