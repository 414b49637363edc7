#include "viewer/data/CTrace/tests/TraceImportTestSupport.h"

#include "viewer/data/CityHash.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace kesh::test {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

using Lines = std::vector<std::string>;

std::string Repeated(std::string const& text, size_t count) {
    std::string result;
    for (size_t i = 0; i < count; ++i)
        result += text;
    return result;
}

// Events joined with commas.
std::string Join(std::vector<std::string> const& events) {
    std::string text;
    for (std::string const& event : events)
        text += (text.empty() ? "" : ",") + event;
    return text;
}

// One event of each kind the import stores, in whole microseconds.
constexpr char const* kEveryKind = R"(
        {"name":"Work","ph":"X","pid":1,"tid":1,"ts":100,"dur":50},
        {"name":"Inner","ph":"B","pid":1,"tid":1,"ts":110},
        {"name":"Inner","ph":"E","pid":1,"tid":1,"ts":120},
        {"name":"Load","ph":"C","pid":1,"ts":105,"args":{"value":2.5}},
        {"name":"Tick","ph":"i","pid":1,"tid":1,"ts":130,"s":"g"},
        {"cat":"c","name":"F","ph":"s","id":1,"pid":1,"tid":1,"ts":115},
        {"cat":"c","name":"F","ph":"f","bp":"e","id":1,"pid":1,"tid":2,"ts":140})";

class TraceEventImportTest : public TraceImportTest {};

TEST_F(TraceEventImportTest, ImportsEveryKindOfEventIntoTheStore) {
    File const file =
        WriteEvents(std::string(R"({"name":"thread_name","ph":"M","pid":1,"tid":1,"args":{"name":"Main"}},)") + kEveryKind);
    ImportOutcome const outcome = Import(file);
    EXPECT_TRUE(outcome.imported);
    // Times count from the earliest event that is not metadata; the pair closes inside
    // "Work", and what is still open at the end stops at its own end, innermost first.
    StoreLines const lines = Describe();
    EXPECT_THAT(lines.channels, ElementsAre("channel 0 Main", "channel 1 Thread #2"));
    EXPECT_THAT(lines.counters, ElementsAre("counter 0 Load"));
    EXPECT_THAT(lines.activities, ElementsAre("activity 0 Inner 10000+10000 L1", "activity 0 Work 0+50000 L0"));
    EXPECT_THAT(lines.values, ElementsAre("value 0 @5000 2.5"));
    EXPECT_THAT(lines.flows, ElementsAre("flow 0 L1 @15000 -> 1 L0 @40000"));
    EXPECT_THAT(lines.markers, ElementsAre("marker @30000 Tick"));
    EXPECT_EQ(store->minTime.load(), 0);
    EXPECT_EQ(store->maxTime.load(), 50000);
    EXPECT_THAT(outcome.log, ElementsAre("Loading profiling data from file " + file.GetPath().GetStdString()));
    EXPECT_EQ(outcome.progress.back(), "Constructing activities: 100%");
}

// Writers may give "ts" and "dur" with a fraction or an exponent: they are microseconds all
// the same, read to the nearest nanosecond (halves away from zero).
TEST_F(TraceEventImportTest, FractionalTimesAreReadToTheNanosecond) {
    // kEveryKind with its times written otherwise.
    std::string const fractional = R"(
        {"name":"Work","ph":"X","pid":1,"tid":1,"ts":100.0,"dur":5E1},
        {"name":"Inner","ph":"B","pid":1,"tid":1,"ts":110.0004},
        {"name":"Inner","ph":"E","pid":1,"tid":1,"ts":119.9996},
        {"name":"Load","ph":"C","pid":1,"ts":1.05e+2,"args":{"value":2.5}},
        {"name":"Tick","ph":"i","pid":1,"tid":1,"ts":1300000e-4,"s":"g"},
        {"cat":"c","name":"F","ph":"s","id":1,"pid":1,"tid":1,"ts":115.000499999999999999999},
        {"cat":"c","name":"F","ph":"f","bp":"e","id":1,"pid":1,"tid":2,"ts":0.00140e5})";
    ASSERT_TRUE(Import(WriteEvents(kEveryKind)).imported);
    StoreLines const expected = Describe();
    ImportOutcome const outcome = Import(WriteEvents(fractional));
    EXPECT_TRUE(outcome.imported);
    EXPECT_EQ(outcome.log.size(), 1u) << outcome.log.back();
    StoreLines const lines = Describe();
    EXPECT_EQ(lines.channels, expected.channels);
    EXPECT_EQ(lines.counters, expected.counters);
    EXPECT_EQ(lines.activities, expected.activities);
    EXPECT_EQ(lines.values, expected.values);
    EXPECT_EQ(lines.flows, expected.flows);
    EXPECT_EQ(lines.markers, expected.markers);
    EXPECT_FALSE(lines.activities.empty());

    // What lies between microseconds is kept; "D" rounds to no duration and is dropped.
    ASSERT_TRUE(Import(WriteEvents(R"(
        {"name":"A","ph":"X","pid":1,"tid":1,"ts":1234.567,"dur":0.0015},
        {"name":"B","ph":"B","pid":1,"tid":2,"ts":1234.5675},
        {"ph":"E","pid":1,"tid":2,"ts":12.4025e2},
        {"name":"C","ph":"i","pid":1,"tid":3,"ts":1234.5655},
        {"name":"D","ph":"X","pid":1,"tid":3,"ts":1000,"dur":0.0004})")).imported);
    EXPECT_THAT(Describe().activities, ElementsAre("activity 0 A 1+2 L0", "activity 1 B 2+5682 L0"));
}

TEST_F(TraceEventImportTest, PublishesEveryStepInOrder) {
    ImportOutcome const outcome = Import(WriteEvents(R"(
        {"name":"process_name","ph":"M","pid":1,"args":{"name":"P"}},
        {"name":"A","ph":"X","pid":1,"tid":1,"ts":0,"dur":1})"));
    EXPECT_TRUE(outcome.imported);
    EXPECT_THAT(outcome.progress,
                ElementsAre("Reading file contents", "Parsing json", "Parsing events: 0%", "Parsing events: 50%",
                            "Parsing events: 100%", "Finding timebase: 0%", "Finding timebase: 50%",
                            "Finding timebase: 100%", "Patching timestamps: 0%", "Patching timestamps: 50%",
                            "Patching timestamps: 100%", "Sorting events", "Applying micro reversals",
                            "Processing metadata: 0%", "Processing metadata: 50%", "Processing metadata: 100%",
                            "Finding channel names: 0%", "Finding channel names: 50%", "Finding channel names: 100%",
                            "Creating channels", "Creating counters: 0%", "Creating counters: 50%",
                            "Creating counters: 100%", "Constructing activities: 0%", "Constructing activities: 50%",
                            "Constructing activities: 100%"));

    // An empty array imports nothing, and every step still shows its first text.
    ImportOutcome const empty = Import(WriteEvents(""));
    EXPECT_TRUE(empty.imported);
    EXPECT_THAT(empty.progress, Contains("Finding channel names: 0%"));
    EXPECT_EQ(empty.progress.back(), "Constructing activities: 0%");

    // Percentages are computed in single precision: 99 events end one short.
    for (auto [count, last] : {std::pair<size_t, char const*>{99, "Parsing events: 99%"}, {100, "Parsing events: 100%"}}) {
        SCOPED_TRACE(count);
        std::vector<std::string> progress =
            Import(WriteEvents(Join(std::vector<std::string>(count, R"({"name":"m","ph":"I","ts":1})")))).progress;
        std::erase_if(progress, [](std::string const& text) { return !text.starts_with("Parsing events"); });
        EXPECT_EQ(progress.back(), last);
    }
}

// A large file shows how far its parse got while it runs, not only when the events are
// counted at its end: after a chunk read 250 ms after the last text, here made by a stop
// test that takes its time.
TEST_F(TraceEventImportTest, ShowsTheShareParsedWhileParsing) {
    constexpr size_t kEvents = 5 * 4096;  // the parse asks the stop test after every 4096
    std::vector<std::string> events;
    for (size_t i = 0; i < kEvents; ++i)
        events.push_back(R"({"name":"Work","cat":"app","ph":"X","pid":1,"tid":1,"ts":)" + std::to_string(i * 10) +
                         R"(,"dur":5,"args":{}})");
    size_t calls = 0;
    size_t textsWhileParsing = 0;
    ImportOutcome const outcome = Import(WriteEvents(Join(events)), [&](std::vector<std::string> const& progress) {
        if (++calls <= 3) {
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            textsWhileParsing = progress.size();
        }
        return false;
    });
    EXPECT_TRUE(outcome.imported);
    std::vector<int> shown;  // the percentages published while parsing
    std::vector<int> all;
    for (size_t i = 0; i < outcome.progress.size(); ++i) {
        std::string const& text = outcome.progress[i];
        if (!text.starts_with("Parsing events: "))
            continue;
        int const percent = std::stoi(text.substr(16));
        all.push_back(percent);
        if (i < textsWhileParsing)
            shown.push_back(percent);
    }
    ASSERT_GE(shown.size(), 2u);
    EXPECT_EQ(shown.front(), 0);
    EXPECT_GT(shown.back(), 0);
    EXPECT_LT(shown.back(), 100);
    // Counting the events at the end goes on from there: the percentages only rise.
    EXPECT_EQ(std::adjacent_find(all.begin(), all.end(), std::greater_equal<int>()), all.end())
        << ::testing::PrintToString(all);
    EXPECT_EQ(all.back(), 100);
}

TEST_F(TraceEventImportTest, PairsBeginsWithEndsAndOrdersTheActivities) {
    struct Case {
        char const* what;
        std::string events;
        Lines activities;
    };
    Case const cases[] = {
        {"nested pairs close innermost first",
         R"({"name":"Outer","ph":"B","pid":1,"tid":1,"ts":10},{"name":"Inner","ph":"B","pid":1,"tid":1,"ts":20},
            {"ph":"E","pid":1,"tid":1,"ts":30},{"ph":"E","pid":1,"tid":1,"ts":40})",
         {"activity 0 Inner 10000+10000 L1", "activity 0 Outer 0+30000 L0"}},
        {"an end closes the open begin of its own thread, the other thread's stays open and is dropped",
         R"({"name":"A","ph":"B","pid":1,"tid":1,"ts":10},{"name":"B","ph":"B","pid":1,"tid":2,"ts":11},
            {"ph":"E","pid":1,"tid":1,"ts":15})",
         {"activity 0 A 0+5000 L0"}},
        {"a pair without duration is dropped, as is an end without a begin",
         R"({"name":"A","ph":"B","pid":1,"tid":1,"ts":10},{"ph":"E","pid":1,"tid":1,"ts":10},
            {"ph":"E","pid":1,"tid":1,"ts":12},{"name":"Z","ph":"X","pid":1,"tid":1,"ts":12,"dur":0})",
         {}},
        {"equal complete events: the later in the file comes first",
         R"({"name":"A","ph":"X","pid":1,"tid":1,"ts":5,"dur":10},{"name":"B","ph":"X","pid":1,"tid":1,"ts":5,"dur":10})",
         {"activity 0 A 0+10000 L1", "activity 0 B 0+10000 L0"}},
        {"at equal times the longer comes first",
         R"({"name":"Short","ph":"X","pid":1,"tid":1,"ts":5,"dur":10},{"name":"Long","ph":"X","pid":1,"tid":1,"ts":5,"dur":20})",
         {"activity 0 Short 0+10000 L1", "activity 0 Long 0+20000 L0"}},
        {"an activity that ends where the next starts is stopped before it",
         R"({"name":"A","ph":"X","pid":1,"tid":1,"ts":0,"dur":10},{"name":"B","ph":"X","pid":1,"tid":1,"ts":10,"dur":5})",
         {"activity 0 A 0+10000 L0", "activity 0 B 10000+5000 L0"}},
        {"an ended activity under an open one stays open until the one above it is stopped",
         R"({"name":"A","ph":"X","pid":1,"tid":1,"ts":0,"dur":10},{"name":"B","ph":"X","pid":1,"tid":1,"ts":5,"dur":15},
            {"name":"C","ph":"X","pid":1,"tid":1,"ts":15,"dur":1})",
         {"activity 0 C 15000+1000 L2", "activity 0 B 5000+15000 L1", "activity 0 A 0+10000 L0"}},
        {"a fractional ts is a time like any other",
         R"({"name":"Frac","ph":"X","pid":1,"tid":1,"ts":12.5,"dur":5},{"name":"Whole","ph":"X","pid":1,"tid":1,"ts":10,"dur":1})",
         {"activity 0 Whole 0+1000 L0", "activity 0 Frac 2500+5000 L0"}},
        {"a ts beyond the representable range counts as missing",
         R"({"name":"Far","ph":"X","pid":1,"tid":1,"ts":9000000000000000,"dur":5},{"name":"Near","ph":"X","pid":1,"tid":1,"ts":10,"dur":1})",
         {"activity 0 Far 0+5000 L0", "activity 0 Near 11000+1000 L0"}},
        {"the ends of the representable range",
         R"({"name":"Low","ph":"X","pid":1,"tid":1,"ts":-4611686018427387,"dur":1},
            {"name":"High","ph":"X","pid":1,"tid":1,"ts":4611686018427386,"dur":1})",
         {"activity 0 Low 0+1000 L0", "activity 0 High 9223372036854773000+1000 L0"}},
        {"the first of a repeated member counts",
         R"({"name":"First","name":"Second","ph":"X","ph":"B","pid":1,"tid":1,"ts":3,"ts":9,"dur":2,"dur":7})",
         {"activity 0 First 0+2000 L0"}},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.what);
        ImportOutcome const outcome = Import(WriteEvents(c.events));
        EXPECT_TRUE(outcome.imported);
        EXPECT_THAT(Describe().activities, ElementsAreArray(c.activities));
        EXPECT_EQ(outcome.log.size(), 1u) << outcome.log.back();
    }
}

TEST_F(TraceEventImportTest, NamesAndOrdersChannelsFromMetadata) {
    // Sort indices order the channels, which exist without activities; threads without one
    // follow in the order of their first activity.
    Import(WriteEvents(R"(
        {"name":"thread_name","ph":"M","pid":1,"tid":1,"args":{"name":"One"}},
        {"name":"thread_name","ph":"M","pid":1,"tid":2,"args":{"name":"Two"}},
        {"name":"thread_sort_index","ph":"M","pid":1,"tid":1,"args":{"sort_index":2}},
        {"name":"thread_sort_index","ph":"M","pid":1,"tid":2,"args":{"sort_index":1}},
        {"name":"process_sort_index","ph":"M","pid":1,"args":{"sort_index":-5}},
        {"name":"thread_name","ph":"M","pid":1,"tid":4,"args":{}},
        {"name":"A","ph":"X","pid":1,"tid":4,"ts":7,"dur":1},
        {"name":"A","ph":"X","pid":1,"tid":3,"ts":5,"dur":1},
        {"name":"Count","ph":"C","pid":1,"tid":9,"ts":5,"args":{"value":1}},
        {"name":"Mark","ph":"I","pid":1,"tid":10,"ts":5})"));
    // A name without "name" in its args is empty; counters and markers make no channel.
    EXPECT_THAT(Describe().channels, ElementsAre("channel 0 Two", "channel 1 One", "channel 2 Thread #3", "channel 3 "));

    // With two processes a channel's name starts with its process's.
    Import(WriteEvents(R"(
        {"name":"process_name","ph":"M","pid":1,"args":{"name":"Browser"}},
        {"name":"A","ph":"X","pid":1,"tid":1,"ts":0,"dur":1},
        {"name":"A","ph":"X","pid":2,"tid":7,"ts":0,"dur":1})"));
    EXPECT_THAT(Describe().channels, ElementsAre("channel 0 Browser / Thread #1", "channel 1 Process #2 / Thread #7"));
}

TEST_F(TraceEventImportTest, NamesThatAreNotUTF8AreStoredAsValidUTF8) {
    // A file may hold bytes that are no UTF-8 inside its strings: each byte that belongs to no
    // well-formed sequence is stored as U+FFFD.
    std::string const r = "\xEF\xBF\xBD";
    ImportOutcome const outcome = Import(WriteEvents(
        "{\"name\":\"thread_name\",\"ph\":\"M\",\"pid\":1,\"tid\":1,\"args\":{\"name\":\"Main\xC3\"}},"
        "{\"name\":\"W\xFF\xFE\",\"ph\":\"X\",\"pid\":1,\"tid\":1,\"ts\":0,\"dur\":5},"
        "{\"name\":\"Load\xC0\xAF\",\"ph\":\"C\",\"pid\":1,\"ts\":1,\"args\":{\"value\":1}},"
        "{\"name\":\"Tick\xED\xA0\x80\",\"ph\":\"i\",\"pid\":1,\"tid\":1,\"ts\":2,\"s\":\"g\"}"));
    EXPECT_TRUE(outcome.imported);
    StoreLines const lines = Describe();
    EXPECT_THAT(lines.channels, ElementsAre("channel 0 Main" + r));
    EXPECT_THAT(lines.activities, ElementsAre("activity 0 W" + r + r + " 0+5000 L0"));
    EXPECT_THAT(lines.counters, ElementsAre("counter 0 Load" + r + r));
    EXPECT_THAT(lines.markers, ElementsAre("marker @2000 Tick" + r + r + r));
}

TEST_F(TraceEventImportTest, ThreadsAreTheirPidAndTidPair) {
    // Joined into one 64-bit key, the pid and tid of these would be the same thread.
    Import(WriteEvents(R"(
        {"name":"A","ph":"X","pid":0,"tid":4294967296,"ts":0,"dur":1},
        {"name":"B","ph":"X","pid":1,"tid":0,"ts":0,"dur":1},
        {"name":"C","ph":"X","pid":1,"ts":0,"dur":1},
        {"name":"D","ph":"X","pid":2,"ts":0,"dur":1})"));
    EXPECT_THAT(Describe().channels,
                ElementsAre("channel 0 Process #0 / Thread #4294967296", "channel 1 Process #1 / Thread #-1",
                            "channel 2 Process #1 / Thread #0", "channel 3 Process #2 / Thread #-1"));
}

TEST_F(TraceEventImportTest, CountersAreTheirNameAndId) {
    Import(WriteEvents(R"(
        {"name":"Load","ph":"C","id":0,"ts":0,"args":{"value":1}},
        {"name":"Load","ph":"C","id":1,"ts":1,"args":{"value":1e39}},
        {"name":"Load","ph":"C","ts":2,"args":{"value":3,"other":[1,2]}},
        {"name":"Free","ph":"C","id":1,"ts":3,"args":{"value":"4"}})"));
    StoreLines const lines = Describe();
    EXPECT_THAT(lines.counters, ElementsAre("counter 0 Load", "counter 1 Load", "counter 2 Free"));
    // Values are clamped to the float range; a value that is no number is 0.
    EXPECT_THAT(lines.values, ElementsAre("value 0 @0 1", "value 0 @2000 3", "value 1 @1000 3.40282e+38",
                                          "value 2 @3000 0"));
}

// Writers name a counter event's series freely: each numeric member of "args" but "value" is a
// series of its own, named after the event and the member; "value" keeps the event's name.
TEST_F(TraceEventImportTest, NamedSeriesOfACounterEventAreCountersOfTheirOwn) {
    Import(WriteEvents(R"(
        {"name":"Memory","ph":"C","pid":1,"ts":0,"args":{"heap":5,"rss":7.5}},
        {"name":"Memory","ph":"C","pid":1,"ts":1,"args":{"rss":8,"heap":6,"label":"x","list":[1],"heap":99}},
        {"name":"Load","ph":"C","pid":1,"ts":2,"args":{"value":3,"queued":1e39}},
        {"name":"Memory","ph":"C","id":2,"pid":1,"ts":3,"args":{"heap":-4}},
        {"name":"Idle","ph":"C","pid":1,"ts":4,"args":{"busy":false}},
        {"name":"Memory","ph":"C","pid":1,"ts":5,"args":{"value":"x","heap":1}})"));
    StoreLines const lines = Describe();
    // A counter per name and "id", in order of first use; no "Memory" series of zeros.
    EXPECT_THAT(lines.counters, ElementsAre("counter 0 Memory heap", "counter 1 Memory rss", "counter 2 Load",
                                            "counter 3 Load queued", "counter 4 Memory heap", "counter 5 Idle"));
    // Texts, lists and objects are no series; of a repeated member the first counts; values
    // are clamped to the float range; an event with no numeric member keeps its value of 0.
    EXPECT_THAT(lines.values,
                ElementsAre("value 0 @0 5", "value 0 @1000 6", "value 0 @5000 1", "value 1 @0 7.5",
                            "value 1 @1000 8", "value 2 @2000 3", "value 3 @2000 3.40282e+38", "value 4 @3000 -4",
                            "value 5 @4000 0"));
}

TEST_F(TraceEventImportTest, JoinsFlowEndsByCategoryNameAndId) {
    Import(WriteEvents(R"(
        {"name":"A","ph":"X","pid":1,"tid":1,"ts":0,"dur":100},
        {"cat":"c","name":"F","id":1,"ph":"f","bp":"e","pid":1,"tid":5,"ts":1},
        {"cat":"c","name":"F","id":1,"ph":"s","pid":1,"tid":1,"ts":2},
        {"cat":"c","name":"F","id":1,"ph":"s","pid":1,"tid":1,"ts":3},
        {"cat":"c","name":"F","id":2,"ph":"s","pid":1,"tid":3,"ts":4},
        {"cat":"c","name":"F","id":1,"ph":"f","bp":"e","pid":1,"tid":2,"ts":5},
        {"cat":"c","name":"F","id":2,"ph":"f","bp":"e","pid":1,"tid":2,"ts":6},
        {"cat":"c","name":"F","id":2,"ph":"f","bp":"e","pid":1,"tid":2,"ts":2000000})"));
    StoreLines const lines = Describe();
    // The stop before any start makes neither a flow nor a channel; a second start replaces
    // the first; a start serves every later stop, also one in a later second, which goes
    // to the bucket that spans both.
    EXPECT_THAT(lines.channels, ElementsAre("channel 0 Thread #1", "channel 1 Thread #3", "channel 2 Thread #2"));
    EXPECT_THAT(lines.flows, ElementsAre("flow 0 L0 @3000 -> 2 L0 @5000", "flow 1 L0 @4000 -> 2 L0 @6000",
                                         "flow 1 L0 @4000 -> 2 L0 @2000000000"));
    ASSERT_EQ(store->globalBucket->flows.GetRowCount(), 1u);
}

TEST_F(TraceEventImportTest, GivesActivitiesTheirReservedColours) {
    Import(WriteEvents(R"(
        {"name":"A","ph":"X","pid":1,"tid":1,"ts":0,"dur":1,"cname":"good"},
        {"name":"B","ph":"X","pid":1,"tid":1,"ts":1,"dur":1,"cname":"Good"},
        {"name":"C","ph":"B","pid":1,"tid":1,"ts":2,"cname":"cq_build_attempt_runnig"},
        {"ph":"E","pid":1,"tid":1,"ts":3,"cname":"bad"})"));
    std::vector<uint32_t> colours;
    store->buckets.front()->activityChannels.front().named.Refresh();
    for (ActivityValue const& row : store->buckets.front()->activityChannels.front().named.GetReadView().rows)
        colours.push_back(row.colour[0] | row.colour[1] << 8 | row.colour[2] << 16);
    // An unknown name (names are case-sensitive) lets the store derive the colour from the
    // activity's name; a pair takes the colour of its begin.
    EXPECT_THAT(colours, ElementsAre(ProfilerData::BlendColour(0x007D00, "A"), ProfilerData::BlendColour(0, "B"),
                                     ProfilerData::BlendColour(0x4BDEDE, "C")));
}

TEST_F(TraceEventImportTest, StopsReadingAtTheFirstBadEventAndSaysSo) {
    struct Case {
        std::string event;
        std::string failure;
    };
    std::string const noPhase = "Failed parsing event, event has no valid phase.";
    std::string const beginOrEnd = "Failed parsing event, B or E event lacks ts | pid | tid.";
    std::string const noDuration = "Failed parsing event, X event lacks dur.";
    Case const cases[] = {
        {R"({"ph":"XY","ts":1})", noPhase},
        {R"({"name":"n","ts":1})", noPhase},
        {R"({"ph":"\u0000B","ts":1})", noPhase},
        {R"(5)", noPhase},
        {R"({"ph":"E","pid":1,"ts":5})", beginOrEnd},
        {R"({"ph":"B","pid":1,"tid":1,"ts":-1})", beginOrEnd},
        {R"({"ph":"B","pid":1,"tid":1,"ts":-1.0e0})", beginOrEnd},  // -1 however it is written
        // Times whose nanoseconds, or their differences, would not fit 64 bits count as missing.
        {R"({"ph":"B","pid":1,"tid":1,"ts":9000000000000000})", beginOrEnd},
        {R"({"ph":"X","ts":1})", noDuration},
        {R"({"ph":"X","ts":1,"dur":4611686018427387})", noDuration},
        {R"({"ph":"X","ts":1,"dur":4611686018427386.9995})", noDuration},
        {R"({"ph":"C","ts":1})", "Illformed counter event encountered."},
        {R"({"ph":"M","args":[1]})", "Illformed metadata event encountered."},
        {R"({"ph":"s","tid":1,"ts":1})", "Failed parsing event, flow start event lacks ts | pid | tid."},
        {R"({"ph":"f","pid":1,"ts":1})", "Failed parsing event, flow stop event lacks ts | pid | tid."},
        {R"({"ph":"Z"})", "Failed parsing event, unknown event phase 'Z' encountered."},
        {R"({"ph":"\u00e9"})", "Failed parsing event, unknown event phase '\xC3\xA9' encountered."},
        {R"({"ph":"\n"})", "Failed parsing event, unknown event phase '\\n' encountered."},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.event);
        // The begin still open when reading stops is dropped, and nothing after it is read.
        File const file = WriteEvents(R"({"name":"A","ph":"X","pid":1,"tid":1,"ts":0,"dur":1},
                                         {"name":"Open","ph":"B","pid":1,"tid":1,"ts":0},)" +
                                      c.event + R"(,{"name":"After","ph":"X","pid":1,"tid":1,"ts":0,"dur":1})");
        ImportOutcome const outcome = Import(file);
        EXPECT_TRUE(outcome.imported);
        EXPECT_THAT(Describe().activities, ElementsAre("activity 0 A 0+1000 L0"));
        EXPECT_THAT(outcome.log, ElementsAre("Loading profiling data from file " + file.GetPath().GetStdString(),
                                             "  " + c.failure));
        EXPECT_EQ(outcome.progress.back(),
                  "Constructing activities: 100% - partial import: reading stopped at event 3 of 4: " + c.failure);
    }

    // A flow stop that does not bind to the enclosing activity is warned of and read; the
    // phases the import passes over are passed over in silence.
    ImportOutcome const outcome = Import(WriteEvents(R"(
        {"cat":"c","name":"F","id":1,"ph":"s","pid":1,"tid":1,"ts":0},
        {"ph":"b","id":1,"ts":0},{"ph":"e","id":1,"ts":0},{"ph":"P","ts":0},{"ph":"N","ts":0},
        {"cat":"c","name":"F","id":1,"ph":"f","pid":1,"tid":2,"ts":1})"));
    EXPECT_TRUE(outcome.imported);
    EXPECT_THAT(Describe().flows, ElementsAre("flow 0 L0 @0 -> 1 L0 @1000"));
    EXPECT_THAT(outcome.log, ElementsAre(::testing::_, "  Flow stop event overridden to enclosing activity."));
    EXPECT_EQ(outcome.progress.back(), "Constructing activities: 100%");
}

TEST_F(TraceEventImportTest, RefusesWhatIsNoTraceFile) {
    struct Case {
        char const* what;
        std::string text;
        std::string jsonError;  // the start of the JSON reader's line, when it has one
        std::string failure;
    };
    std::string const noContents = "Failed loading profiling data: No contents could be loaded.";
    std::string const notATrace = "Failed loading profiling data, the provided json is not a valid trace file.";
    Case const cases[] = {
        {"an empty file", "", "", noContents},
        {"a text that ends before it starts", std::string("\0{\"traceEvents\":[]}", 19), "", noContents},
        {"white space", "  \n", "Loading json failed, parse error: kParseErrorDocumentEmpty( 1 ). ", notATrace},
        {"a truncated file", R"({"traceEvents":[{"ph":"X","ts":1,)",
         "Loading json failed, parse error: kParseErrorObjectMissName( 4 ). At: ", notATrace},
        {"a zero byte inside", std::string("{\"traceEvents\":[\0]}", 19),
         "Loading json failed, parse error: kParseErrorValueInvalid( 3 ). At: ", notATrace},
        {"nesting beyond the bound", R"({"traceEvents":[{"args":)" + Repeated("[", 100000),
         "Loading json failed, parse error: kParseErrorTermination( 16 ). At: [[[[", notATrace},
        {"a number beyond a double", R"({"traceEvents":[{"args":{"x":1e999}}]})",
         "Loading json failed, parse error: kParseErrorNumberTooBig( 13 ). At: ", notATrace},
        // The line quotes the text with its control characters escaped: it stays one line.
        {"line breaks after the error", "{\"traceEvents\":[{\"ph\" 1\r\n}]}",
         "Loading json failed, parse error: kParseErrorObjectMissColon( 5 ). At: 1\\r\\n}]}", notATrace},
        {"a bare array of events", R"([{"name":"A","ph":"X","pid":1,"tid":1,"ts":0,"dur":1}])", "", notATrace},
        {"no events", R"({"events":[]})", "", notATrace},
        {"events that are no array", R"({"traceEvents":{"ph":"X"},"traceEvents":[]})", "", notATrace},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.what);
        File const file = WriteTrace(c.text);
        ImportOutcome const outcome = Import(file);
        EXPECT_FALSE(outcome.imported);
        ASSERT_EQ(outcome.log.size(), c.jsonError.empty() ? 2u : 3u);
        if (!c.jsonError.empty()) {
            EXPECT_THAT(outcome.log[1], ::testing::StartsWith("  " + c.jsonError));
        }
        EXPECT_EQ(outcome.log.back(), c.failure);
        StoreLines const lines = Describe();
        EXPECT_THAT(lines.channels, IsEmpty());
        EXPECT_THAT(lines.activities, IsEmpty());
    }

    ImportOutcome const missing = Import(temporary.Child("missing.json"));
    EXPECT_FALSE(missing.imported);
    EXPECT_THAT(missing.log, ElementsAre(::testing::_,
                                         "  Reading all contents of file '" +
                                             temporary.Child("missing.json").GetPath().GetStdString() +
                                             "' failed, the file is not available.",
                                         noContents));
}

TEST_F(TraceEventImportTest, ReadsWhatSurroundsTheEvents) {
    // Other root members around the array, deep arguments within the bound, and anything
    // after a zero byte are passed over.
    std::string const deepArgs = Repeated(R"({"a":)", 200) + "1" + Repeated("}", 200);
    std::string const text = R"({"meta":{"a":[1,{"traceEvents":5}]},"traceEvents":[
        {"name":"A","ph":"X","pid":1,"tid":1,"ts":0,"dur":1,"args":)" + deepArgs + R"(}
    ],"traceEvents":7,"stackFrames":{}})" + std::string("\0{garbage", 9);
    ImportOutcome const outcome = Import(WriteTrace(text));
    EXPECT_TRUE(outcome.imported);
    EXPECT_THAT(Describe().activities, ElementsAre("activity 0 A 0+1000 L0"));
}

TEST_F(TraceEventImportTest, StopsWhenAsked) {
    std::string const events = R"({"name":"A","ph":"X","pid":1,"tid":1,"ts":0,"dur":100},
                                   {"name":"B","ph":"X","pid":1,"tid":1,"ts":10,"dur":5},
                                   {"name":"C","ph":"X","pid":1,"tid":1,"ts":50,"dur":5})";
    // A stop while the events are read leaves the store untouched and logs no failure.
    ImportOutcome const reading = Import(WriteEvents(events), [](std::vector<std::string> const& progress) {
        return progress.back().starts_with("Parsing events");
    });
    EXPECT_FALSE(reading.imported);
    EXPECT_EQ(reading.progress.back(), "Parsing events: 33%");
    EXPECT_EQ(reading.log.size(), 1u);
    EXPECT_THAT(Describe().channels, IsEmpty());

    // A stop while the activities are built ends the replay there; what is open stops at its end.
    ImportOutcome const replaying = Import(WriteEvents(events), [](std::vector<std::string> const& progress) {
        return progress.back().starts_with("Constructing activities");
    });
    EXPECT_TRUE(replaying.imported);
    EXPECT_THAT(Describe().activities, ElementsAre("activity 0 A 0+100000 L0"));
}

TEST_F(TraceEventImportTest, StopsMakingChannelsAndCountersAtTheLastID) {
    // 65,536 threads with sort indices, the last of them with an activity.
    std::vector<std::string> threads;
    for (int tid = 0; tid <= 0xFFFF; ++tid)
        threads.push_back(R"({"name":"thread_sort_index","ph":"M","pid":1,"tid":)" + std::to_string(tid) +
                          R"(,"args":{"sort_index":)" + std::to_string(tid) + "}}");
    threads.push_back(R"({"name":"Lost","ph":"X","pid":1,"tid":65535,"ts":0,"dur":1})");
    ImportOutcome const outcome = Import(WriteEvents(Join(threads)));
    EXPECT_TRUE(outcome.imported);
    store->liveChannels.Refresh();
    ArrayProxy<LiveActivityChannel const> const channels = store->liveChannels.GetReadView().rows;
    ASSERT_EQ(channels.size(), 0xFFFFu);
    EXPECT_EQ(channels[0xFFFE].channelID, 0xFFFE);
    EXPECT_THAT(Describe().activities, IsEmpty());
    EXPECT_THAT(outcome.log, Contains("  The trace has more than 65535 threads, the activities of the others are left out."));
    EXPECT_EQ(outcome.progress.back(), "Constructing activities: 100% - partial import: the trace has more than 65535 "
                                       "threads, the activities of the others were left out.");

    // 65,536 counters; the replay is stopped after their first value.
    std::vector<std::string> counters;
    for (int id = 0; id <= 0xFFFF; ++id)
        counters.push_back(R"({"name":"C","ph":"C","ts":0,"id":)" + std::to_string(id) + R"(,"args":{"value":1}})");
    ImportOutcome const counted = Import(WriteEvents(Join(counters)), [](std::vector<std::string> const& progress) {
        return progress.back().starts_with("Constructing activities");
    });
    store->liveCounters.Refresh();
    EXPECT_EQ(store->liveCounters.GetReadView().rows.size(), 0xFFFFu);
    EXPECT_THAT(counted.log, Contains("  The trace has more than 65535 counters, the values of the others are left out."));
}

// Every file of a folder, one line each in path order: its path, size and CityHash64.
std::string DescribeFolder(std::string const& root) {
    std::vector<std::string> lines;
    for (auto const& entry : std::filesystem::recursive_directory_iterator(root)) {
        if (!entry.is_regular_file())
            continue;
        std::ifstream file(entry.path(), std::ios::binary);
        std::string const bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
        char hash[17];
        std::snprintf(hash, sizeof(hash), "%016" PRIx64, CityHash64(bytes.data(), bytes.size()));
        lines.push_back(std::filesystem::relative(entry.path(), root).string() + " " + std::to_string(bytes.size()) +
                        " " + hash);
    }
    std::sort(lines.begin(), lines.end());
    std::string text;
    for (std::string const& line : lines)
        text += line + "\n";
    return text;
}

std::string ReadFixture(char const* name) {
    std::ifstream file(std::string(KESH_CTRACE_FIXTURES) + "/" + name, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
}

// Several seconds of every kind of event on four threads of two processes: nested complete
// events, begin/end pairs, counters of two ids, flows across threads and seconds, markers,
// reserved colours and fractional times.
std::string WriteEveryKindOfTrace() {
    std::ostringstream text;
    text << R"({"traceEvents":[)" << "\n";
    text << R"({"name":"process_name","ph":"M","pid":1,"args":{"name":"Game"}},)" << "\n";
    text << R"({"name":"process_name","ph":"M","pid":2,"args":{"name":"Server"}},)" << "\n";
    text << R"({"name":"thread_name","ph":"M","pid":1,"tid":1,"args":{"name":"Main"}},)" << "\n";
    text << R"({"name":"thread_sort_index","ph":"M","pid":1,"tid":1,"args":{"sort_index":3}},)" << "\n";
    text << R"({"name":"thread_sort_index","ph":"M","pid":2,"tid":5,"args":{"sort_index":1}},)" << "\n";
    char const* const colours[] = {"", "good", "bad", "terrible", "rail_load", "Good"};
    uint32_t random = 12345;
    auto next = [&] { return random = random * 1103515245u + 12345u, (random >> 8) % 1000; };
    for (int frame = 0; frame < 400; ++frame) {
        int64_t const start = 500'000 + int64_t{frame} * 9'000;
        for (int thread = 0; thread < 4; ++thread) {
            int const pid = thread < 2 ? 1 : 2;
            int const tid = thread < 2 ? thread + 1 : thread + 3;
            std::string const where = R"(,"pid":)" + std::to_string(pid) + R"(,"tid":)" + std::to_string(tid);
            int64_t const at = start + thread * 7;
            text << R"({"name":"Frame","ph":"X","ts":)" << at << R"(,"dur":8000)" << where << "},\n";
            for (int level = 1; level < 4; ++level)
                text << R"({"name":"Work)" << next() % 6 << R"(","ph":"X","ts":)" << at + level * 10 << "."
                     << next() % 10 << R"(,"dur":)" << 1000 + next() << R"(,"cname":")" << colours[next() % 6]
                     << '"' << where << "},\n";
            text << R"({"name":"Wait","ph":"B","ts":)" << at + 5000 << where << "},\n";
            text << R"({"name":"Inner","ph":"B","ts":)" << at + 5100 << where << "},\n";
            text << R"({"ph":"E","ts":)" << at + 5100 + next() << where << "},\n";
            text << R"({"ph":"E","ts":)" << at + 6500 << where << "},\n";
            if (frame % 7 == thread)
                text << R"({"cat":"net","name":"Send","ph":"s","id":)" << frame << R"(,"ts":)" << at + 20 << where
                     << "},\n";
        }
        if (frame % 7 == 3 && frame >= 7)
            text << R"({"cat":"net","name":"Send","ph":"f","bp":"e","id":)" << frame - 7
                 << R"(,"pid":2,"tid":6,"ts":)" << start + 30 << "},\n";
        text << R"({"name":"Queue","ph":"C","pid":1,"ts":)" << start << R"(,"id":)" << frame % 2
             << R"(,"args":{"value":)" << next() / 8.0 << "}},\n";
        if (frame % 50 == 0)
            text << R"({"name":"Checkpoint )" << frame << R"(","ph":"i","pid":1,"tid":1,"s":"g","ts":)" << start + 1
                 << "},\n";
    }
    text << R"({"name":"End","ph":"I","pid":1,"tid":1,"ts":4200000}]})" << "\n";
    return text.str();
}

// A store's folder is what the import is judged by: the same trace gives the same bytes in
// every file, however the import gets there.
TEST_F(TraceEventImportTest, ImportsKnownTracesToTheSameFolderByteForByte) {
    struct Case {
        char const* name;
        std::string trace;
        char const* folder;
    };
    Case const cases[] = {
        {"node", ReadFixture("node-trace.json"), "node-trace.folder"},
        {"every kind", WriteEveryKindOfTrace(), "every-kind-trace.folder"},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_FALSE(c.trace.empty());
        ImportOutcome const outcome = Import(WriteTrace(c.trace, "known.json"));
        EXPECT_TRUE(outcome.imported);
        std::string const cache = "Cache" + std::to_string(stores) + "/";
        std::string const path = std::string(temporary.Child(cache.c_str()).GetPath().GetView());
        store.reset();
        EXPECT_EQ(DescribeFolder(path), ReadFixture(c.folder));
    }
}

// Many threads of three processes drawing on one pool of names (and a few of their own, some
// empty), nested and overlapping complete events across several seconds, some reaching past
// the last event, with counters, flows and markers between them.
std::string WriteManyChannelTrace() {
    std::ostringstream text;
    text << R"({"traceEvents":[)" << "\n";
    uint32_t random = 777;
    auto next = [&](uint32_t bound) { return random = random * 1103515245u + 12345u, (random >> 8) % bound; };
    char const* const pool[] = {"Update", "Render", "Wait", "Lock", "Parse", "", "Upload", "Sort"};
    for (int event = 0; event < 12000; ++event) {
        // One busy thread keeps thousands of rows in one table of a second.
        int const tid = next(4) == 0 ? 1 : 1 + next(40);
        int64_t const ts = tid == 1 ? next(1'000'000) : 100'000 + next(4'000'000);
        int64_t const dur = next(8) == 0 ? next(3'000'000) : next(2'000);
        std::string const name = next(10) == 0 ? "Own" + std::to_string(tid) + "." + std::to_string(next(5))
                                                : pool[next(8)];
        text << R"({"name":")" << name << R"(","ph":"X","pid":)" << tid % 3 << R"(,"tid":)" << tid
             << R"(,"ts":)" << ts << R"(,"dur":)" << dur << (next(6) == 0 ? R"(,"cname":"good")" : "") << "},\n";
        if (event % 500 == 0) {
            text << R"({"cat":"c","name":"F","ph":"s","id":)" << event << R"(,"pid":0,"tid":)" << tid << R"(,"ts":)"
                 << ts << "},\n";
            text << R"({"cat":"c","name":"F","ph":"f","bp":"e","id":)" << event << R"(,"pid":1,"tid":4,"ts":)"
                 << ts + 1000 << "},\n";
            text << R"({"name":"Mark","ph":"i","pid":0,"tid":3,"s":"g","ts":)" << ts << "},\n";
        }
        if (event % 97 == 0)
            text << R"({"name":"Load","ph":"C","pid":0,"ts":)" << ts << R"(,"args":{"value":)" << event % 13
                 << "}},\n";
    }
    text << R"({"name":"Late","ph":"X","pid":0,"tid":9,"ts":4500000,"dur":2000000}]})" << "\n";
    return text.str();
}

// Writing the activities in bulk leaves the folder that storing them one by one leaves: the
// known traces, many channels sharing names, and a replay stopped halfway with activities open.
TEST_F(TraceEventImportTest, WritingInBulkGivesTheFolderOfStoringOneByOne) {
    struct Case {
        char const* name;
        std::string trace;
        bool stopHalfway;
    };
    Case const cases[] = {
        {"node", ReadFixture("node-trace.json"), false},
        {"every kind", WriteEveryKindOfTrace(), false},
        {"many channels", WriteManyChannelTrace(), false},
        {"many channels, stopped", WriteManyChannelTrace(), true},
    };
    auto const stopHalfway = [](std::vector<std::string> const& progress) {
        return progress.back() == "Constructing activities: 50%";
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        std::string folders[2];
        std::vector<std::string> logs[2];
        for (bool const bulk : {false, true}) {
            writeInBulk = bulk;
            ImportOutcome const outcome = Import(WriteTrace(c.trace, "known.json"),
                                                 c.stopHalfway ? stopHalfway : std::function<bool(Lines const&)>());
            EXPECT_TRUE(outcome.imported);
            logs[bulk] = outcome.log;
            std::string const cache = "Cache" + std::to_string(stores) + "/";
            std::string const path = std::string(temporary.Child(cache.c_str()).GetPath().GetView());
            store.reset();
            folders[bulk] = DescribeFolder(path);
        }
        EXPECT_EQ(folders[true], folders[false]);
        EXPECT_EQ(logs[true], logs[false]);
        if (c.name == std::string("many channels")) {
            // Its busiest table takes more than one batch of rows (a file past 64 KiB), and its
            // rows fill tables of several seconds and "Global/".
            std::istringstream lines(folders[true]);
            std::string path;
            uint64_t size = 0, largest = 0;
            std::string hash;
            int tables = 0;
            while (lines >> path >> size >> hash) {
                tables += path.ends_with(".osbin") ? 1 : 0;
                largest = path.ends_with(".osbin") ? std::max(largest, size) : largest;
            }
            EXPECT_GE(largest, 65536u);
            EXPECT_GT(tables, 150);
        }
    }
}

}  // namespace
}  // namespace kesh::test
