#include "VeApi/Internal/Sampling/SampleProcessor.h"

#include "VeApi/Instance.h"
#include "VeApi/Internal/Sampling/Monitor/ProcessMonitor.h"
#include "VeApi/Internal/Sampling/Sampler/Sample.h"
#include "VeApi/Internal/Sampling/Sampler/SymbolReader.h"
#include "VeApi/tests/InstanceSnapshot.h"
#include "VeApi/tests/TraceFile.h"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace kesh {
namespace {

// Addresses 0xA00..0xDFF lie in the functions A to D, 0x100 bytes each; every other address
// is unresolved. Once reloaded, the module "reloaded" lies there instead, with the functions
// W to Z. Once code is generated, 0xF000..0xF0FF is the function "G" of no module, which the
// reader learns of without a change of the mappings (as of code a JIT compiles into memory
// it mapped before).
class FakeSymbolReader final : public SymbolReader {
public:
    Symbol LookupSymbol(uint64_t address) override {
        if (generated && address >= 0xF000 && address < 0xF100)
            return Symbol{0xF000, 0xF100, "G", "?"};
        if (address < 0xA00 || address >= 0xE00)
            return Symbol{0, 1, FormatUnresolvedName(address), "?"};
        uint64_t const start = address & ~uint64_t(0xFF);
        char const first = reloaded ? 'W' : 'A';
        return Symbol{start, start + 0x100, String(std::string(1, static_cast<char>(first + (start - 0xA00) / 0x100))),
                      reloaded ? "reloaded" : "target"};
    }

    void Reload() {
        reloaded = true;
        changed = true;
    }
    void GenerateCode() { generated = true; }
    // A reader of no symbols yet, of the same code as this one.
    std::unique_ptr<FakeSymbolReader> Fresh() const {
        auto fresh = std::make_unique<FakeSymbolReader>();
        fresh->reloaded = reloaded;
        fresh->generated = generated;
        return fresh;
    }

protected:
    std::vector<std::pair<uint64_t, uint64_t>> TakeChangedRanges() override {
        if (!std::exchange(changed, false))
            return {};
        return {{0xA00, 0xE00}};
    }

private:
    bool reloaded = false;
    bool generated = false;
    bool changed = false;
};

// A monitor whose thread list the test sets.
class FakeProcessMonitor final : public ProcessMonitor {
public:
    FakeProcessMonitor() : ProcessMonitor(ProcessInfo{}, ThreadInfoAspect::CPUUsage) {}
    void Update() override {}
    using ProcessMonitor::SetThreads;
};

using test::OpenActivity;
using Snapshot = test::InstanceSnapshot;

class SampleProcessorTest : public ::testing::Test {
protected:
    // One sample: each thread with its addresses, outermost first.
    void Process(std::vector<std::pair<uint64_t, std::vector<uint64_t>>> const& stacks) {
        Sample sample;
        for (auto const& [thread, addresses] : stacks)
            sample.SetThreadAddresses(ThreadID(thread), addresses);
        sample.Symbolicate(reader);
        processor.ProcessSample(sample, monitor);
    }

    Snapshot Take() {
        Snapshot snapshot;
        EXPECT_TRUE(snapshot.Take(instance));
        return snapshot;
    }

    std::vector<OpenActivity> Open(char const* channel) { return Take().channels[channel]; }

    Instance instance;
    FakeSymbolReader reader;
    FakeProcessMonitor monitor;
    SampleProcessor processor{instance};
};

TEST_F(SampleProcessorTest, KeepsTheFramesBothStacksShareFromTheOutermost) {
    Process({{7, {0xA10, 0xB10, 0xC10}}});
    std::vector<OpenActivity> const first = Open("Thread 7");
    ASSERT_EQ(first.size(), 3u);
    EXPECT_EQ(first[0].name, "A");
    EXPECT_EQ(first[2].name, "C");

    // Another address inside the same functions: nothing changes.
    Process({{7, {0xA20, 0xB20, 0xC20}}});
    EXPECT_EQ(Open("Thread 7"), first);

    // C leaves, D comes; A and B stay open.
    Process({{7, {0xA10, 0xB10, 0xD10}}});
    std::vector<OpenActivity> const second = Open("Thread 7");
    ASSERT_EQ(second.size(), 3u);
    EXPECT_EQ(second[0], first[0]);
    EXPECT_EQ(second[1], first[1]);
    EXPECT_EQ(second[2].name, "D");
    EXPECT_NE(second[2].id, first[2].id);

    // Only A is left.
    Process({{7, {0xA10}}});
    EXPECT_EQ(Open("Thread 7"), std::vector<OpenActivity>{first[0]});

    // No common prefix: everything starts anew.
    Process({{7, {0xC10, 0xA10}}});
    std::vector<OpenActivity> const third = Open("Thread 7");
    ASSERT_EQ(third.size(), 2u);
    EXPECT_EQ(third[0].name, "C");
    EXPECT_EQ(third[1].name, "A");
    EXPECT_NE(third[1].id, first[0].id);

    // A stack without frames closes every frame, but the thread keeps its row.
    Process({{7, {}}});
    Snapshot const empty = Take();
    ASSERT_EQ(empty.channels.count("Thread 7"), 1u);
    EXPECT_TRUE(empty.channels.at("Thread 7").empty());
}

TEST_F(SampleProcessorTest, NamesRowsAfterTheMonitorsThreadsAndSetsTheirCPUUse) {
    monitor.SetThreads({ThreadInfo(ThreadID(1), "Unknown", 0.25f, "Worker"), ThreadInfo(ThreadID(2), "Unknown", 0.5f, "")});
    Process({{1, {0xA10}}, {2, {0xA10}}, {3, {0xA10}}});
    Snapshot const snapshot = Take();
    EXPECT_EQ(snapshot.channels.size(), 3u);
    EXPECT_EQ(snapshot.channels.count("Worker"), 1u);
    EXPECT_EQ(snapshot.channels.count("Thread 2"), 1u);
    EXPECT_EQ(snapshot.channels.count("Thread 3"), 1u);
    EXPECT_EQ(snapshot.counters, (std::map<std::string, float>{
                                     {"%CPU Worker", 25.0f}, {"%CPU Thread 2", 50.0f}, {"%CPU Thread 3", 0.0f}}));

    // A later name doesn't rename the row.
    monitor.SetThreads({ThreadInfo(ThreadID(1), "Unknown", 0.1f, "Renamed")});
    Process({{1, {0xA10}}, {2, {0xA10}}, {3, {0xA10}}});
    Snapshot const later = Take();
    EXPECT_EQ(later.channels.count("Worker"), 1u);
    EXPECT_FLOAT_EQ(later.counters.at("%CPU Worker"), 10.0f);
    EXPECT_EQ(later.counters.at("%CPU Thread 2"), 0.0f);
}

// A thread's CPU use changes only when the monitor looks again, some twenty times a second,
// while passes come a thousand times a second for each of thousands of threads: a value goes
// out where it differs from the one in force, which a counter keeps until the next.
TEST_F(SampleProcessorTest, ACounterGetsAValueWhereTheThreadsCPUUseChanges) {
    test::TemporaryTracePath tracePath;
    instance.StartOutput(instance.SetupGoogleTraceOutput(tracePath.Get()));
    monitor.SetThreads({ThreadInfo(ThreadID(1), "Unknown", 0.25f, "Worker")});
    for (int pass = 0; pass < 5; ++pass)
        Process({{1, {0xA10}}, {2, {0xB10}}});
    monitor.SetThreads({ThreadInfo(ThreadID(1), "Unknown", 0.5f, "Worker")});
    for (int pass = 0; pass < 5; ++pass)
        Process({{1, {0xA10}}, {2, {0xB10}}});
    EXPECT_FLOAT_EQ(Take().counters.at("%CPU Worker"), 50.0f);
    instance.StopAllOutputs();

    std::vector<float> worker;
    int others = 0;
    rapidjson::Document const document = test::ParseTrace(test::ReadText(tracePath.Get()));
    for (rapidjson::Value const& record : document["traceEvents"].GetArray()) {
        if (std::string(record["ph"].GetString()) != "C")
            continue;
        if (std::string(record["name"].GetString()) == "%CPU Worker")
            worker.push_back(record["args"]["value"].GetFloat());
        else
            ++others;
    }
    EXPECT_EQ(worker, (std::vector<float>{25.0f, 50.0f}));
    EXPECT_EQ(others, 1);  // Thread 2, unknown to the monitor: 0 from the first pass on
}

// The monitor lists none of these threads: one missing from a sample has ended.
TEST_F(SampleProcessorTest, AnEndedThreadLosesItsRowAndItsNumberGetsANewOneWhenBack) {
    Process({{1, {0xA10}}, {2, {0xB10}}});
    uint16_t const firstChannel = Take().channelIDs.at("Thread 2");

    Process({{1, {0xA10}}});
    Snapshot const without = Take();
    EXPECT_EQ(without.channels.count("Thread 2"), 0u);
    EXPECT_EQ(without.counters.count("%CPU Thread 2"), 0u);
    EXPECT_EQ(without.channels.count("Thread 1"), 1u);

    Process({{2, {0xB10}}, {1, {0xA10}}});
    Snapshot const back = Take();
    ASSERT_EQ(back.channelIDs.count("Thread 2"), 1u);
    EXPECT_NE(back.channelIDs.at("Thread 2"), firstChannel);
    EXPECT_EQ(back.channels.at("Thread 2").size(), 1u);
    EXPECT_EQ(back.counters.count("%CPU Thread 2"), 1u);
}

// A stop fails now and then (a thread slow to stop under load, another tracer holding it):
// while the monitor lists the thread, a pass without its stack leaves its row as it was.
TEST_F(SampleProcessorTest, AThreadTheMonitorListsKeepsItsRowThroughPassesWithoutItsStack) {
    monitor.SetThreads({ThreadInfo(ThreadID(1), "Unknown", 0.25f, "Worker"), ThreadInfo(ThreadID(2), "Unknown", 0.5f, "")});
    Process({{1, {0xA10, 0xB10}}, {2, {0xC10}}});
    Snapshot const first = Take();

    // 1. Worker's stop fails in three passes: one channel, one counter, the same open frames.
    monitor.SetThreads({ThreadInfo(ThreadID(1), "Unknown", 0.75f, "Worker"), ThreadInfo(ThreadID(2), "Unknown", 0.5f, "")});
    for (int pass = 0; pass < 3; ++pass)
        Process({{2, {0xC10}}});
    Snapshot const missing = Take();
    EXPECT_EQ(missing.channelIDs, first.channelIDs);
    EXPECT_EQ(missing.counterIDs, first.counterIDs);
    EXPECT_EQ(missing.channels.at("Worker"), first.channels.at("Worker"));
    EXPECT_FLOAT_EQ(missing.counters.at("%CPU Worker"), 25.0f);

    // 2. Back in the sample: the frames it kept go on.
    Process({{1, {0xA10, 0xB10}}, {2, {0xC10}}});
    Snapshot const back = Take();
    EXPECT_EQ(back.channelIDs, first.channelIDs);
    EXPECT_EQ(back.channels.at("Worker"), first.channels.at("Worker"));
    EXPECT_FLOAT_EQ(back.counters.at("%CPU Worker"), 75.0f);

    // 3. The monitor no longer lists it: it has ended, and its row goes.
    monitor.SetThreads({ThreadInfo(ThreadID(2), "Unknown", 0.5f, "")});
    Process({{2, {0xC10}}});
    Snapshot const ended = Take();
    EXPECT_EQ(ended.channels.count("Worker"), 0u);
    EXPECT_EQ(ended.counters.count("%CPU Worker"), 0u);
    EXPECT_EQ(ended.channelIDs.at("Thread 2"), first.channelIDs.at("Thread 2"));
}

// A library loaded where another was: its functions get activities of their own, named after
// them, though they start at the addresses of those before.
TEST_F(SampleProcessorTest, CodeLoadedWhereAnotherFunctionWasKeepsItsOwnName) {
    Process({{7, {0xA10, 0xB10}}});
    reader.Reload();
    Process({{7, {0xA10, 0xB10}}});
    std::vector<OpenActivity> const open = Open("Thread 7");
    ASSERT_EQ(open.size(), 2u);
    EXPECT_EQ(open[0].name, "W");
    EXPECT_EQ(open[1].name, "X");
}

TEST_F(SampleProcessorTest, UnresolvedFramesShareTheRecurringActivityOfTheFirstMet) {
    Process({{1, {0xF010, 0xF020}}});
    std::vector<OpenActivity> const open = Open("Thread 1");
    ASSERT_EQ(open.size(), 2u);
    EXPECT_EQ(open[0].name, "[000000000000F010]");
    EXPECT_EQ(open[1].name, "[000000000000F010]");
}

// A thread whose stack holds the same symbols as in the sample before keeps its frames as
// they are, and so does one the sampler carried from its pass before (the very same
// addresses, at the thread's place on its list): that must be what recording its stack again
// gives, whatever happened between. The samples are made as a sampler's passes make them,
// each stack carried where the pass before held the same addresses of its thread. The
// reference names every sample with a reader of its own, whose symbols are never those of the
// sample before, and carries nothing, so it records every stack anew; after each pass both
// instances must hold the same open activities and counters.
TEST(SampleProcessorKeptStackTest, AKeptStackRecordsWhatRecordingItAgainWould) {
    using Stacks = std::vector<std::pair<uint64_t, std::vector<uint64_t>>>;
    Stacks const sleeping = {{1, {0xA10, 0xB10, 0xC10}}, {2, {0xA10, 0xF010}}, {3, {0xD10}}};
    struct Pass {
        char const* what;
        Stacks stacks;
        void (*before)(FakeSymbolReader&) = nullptr;
    };
    std::vector<Pass> const passes = {
        {"first sight", sleeping},
        {"all asleep", sleeping},
        {"still asleep", sleeping},
        {"other addresses in the same functions", {{1, {0xA20, 0xB20, 0xC20}}, {2, {0xA20, 0xF010}}, {3, {0xD20}}}},
        {"back where they were", sleeping},
        {"1's innermost changed, 3 missing", {{1, {0xA10, 0xB10, 0xD10}}, {2, {0xA10, 0xF010}}}},
        {"3 back", {{1, {0xA10, 0xB10, 0xD10}}, {2, {0xA10, 0xF010}}, {3, {0xD10}}}},
        {"2's unnamed frame named by generated code", {{1, {0xA10, 0xB10, 0xD10}}, {2, {0xA10, 0xF010}}, {3, {0xD10}}},
         [](FakeSymbolReader& reader) { reader.GenerateCode(); }},
        {"the module reloaded under them", {{1, {0xA10, 0xB10, 0xD10}}, {2, {0xA10, 0xF010}}, {3, {0xD10}}},
         [](FakeSymbolReader& reader) { reader.Reload(); }},
        {"asleep in the reloaded module", {{1, {0xA10, 0xB10, 0xD10}}, {2, {0xA10, 0xF010}}, {3, {0xD10}}}},
        {"other places on the sampler's list", {{3, {0xD10}}, {1, {0xA10, 0xB10, 0xD10}}, {2, {0xA10, 0xF010}}}},
        {"asleep at those places", {{3, {0xD10}}, {1, {0xA10, 0xB10, 0xD10}}, {2, {0xA10, 0xF010}}}},
        {"1 without frames", {{1, {}}, {2, {0xA10, 0xF010}}, {3, {0xD10}}}},
        {"1 still without", {{1, {}}, {2, {0xA10, 0xF010}}, {3, {0xD10}}}},
        {"1's frames back", {{1, {0xA10, 0xB10}}, {2, {0xA10, 0xF010}}, {3, {0xD10}}}},
        {"asleep again", {{1, {0xA10, 0xB10}}, {2, {0xA10, 0xF010}}, {3, {0xD10}}}},
    };

    FakeProcessMonitor monitor;
    monitor.SetThreads({ThreadInfo(ThreadID(1), "Unknown", 0.25f, "One"), ThreadInfo(ThreadID(2), "Unknown", 0.5f, "Two"),
                        ThreadInfo(ThreadID(3), "Unknown", 0.0f, "Three")});
    Instance keeping;
    Instance reference;
    FakeSymbolReader reader;
    // Each lives on: a reader made where an ended one was would hand out its symbols' places.
    std::vector<std::unique_ptr<FakeSymbolReader>> referenceReaders;
    SampleProcessor keeper(keeping);
    SampleProcessor recorder(reference);
    std::map<uint64_t, std::vector<uint64_t>> stacksBefore;
    for (Pass const& pass : passes) {
        if (pass.before != nullptr)
            pass.before(reader);
        referenceReaders.push_back(reader.Fresh());

        // Each thread at its index in the pass's list.
        Sample carrying;
        for (size_t place = 0; place < pass.stacks.size(); ++place) {
            auto const& [thread, addresses] = pass.stacks[place];
            auto const before = stacksBefore.find(thread);
            bool const carried = before != stacksBefore.end() && before->second == addresses;
            carrying.AddThreadAddresses(ThreadID(thread), addresses, static_cast<uint32_t>(place), carried);
        }
        carrying.Symbolicate(reader);
        keeper.ProcessSample(carrying, monitor);
        stacksBefore = {pass.stacks.begin(), pass.stacks.end()};

        Sample anew;
        for (auto const& [thread, addresses] : pass.stacks)
            anew.SetThreadAddresses(ThreadID(thread), addresses);
        anew.Symbolicate(*referenceReaders.back());
        recorder.ProcessSample(anew, monitor);

        Snapshot kept;
        Snapshot recorded;
        ASSERT_TRUE(kept.Take(keeping));
        ASSERT_TRUE(recorded.Take(reference));
        EXPECT_EQ(kept.channels, recorded.channels) << pass.what;
        EXPECT_EQ(kept.counters, recorded.counters) << pass.what;
    }
    // The generated function and the reloaded module show: neither stack was kept over them.
    Snapshot last;
    ASSERT_TRUE(last.Take(keeping));
    ASSERT_EQ(last.channels.at("Two").size(), 2u);
    EXPECT_EQ(last.channels.at("Two")[0].name, "W");
    EXPECT_EQ(last.channels.at("Two")[1].name, "G");
}

// A trace file holds an activity only once it has stopped: the frames still open when the
// session ends must stop, at the last sample's time, before their channels go.
TEST(SampleProcessorLifetimeTest, EndingStopsEveryOpenFrameAtTheLastSamplesTime) {
    Instance instance;
    test::TemporaryTracePath tracePath;
    uint16_t const output = instance.SetupGoogleTraceOutput(tracePath.Get());
    ASSERT_TRUE(instance.StartOutput(output));
    FakeSymbolReader reader;
    FakeProcessMonitor monitor;
    Time before;
    Time after;
    {
        SampleProcessor processor(instance);
        for (int pass = 0; pass < 2; ++pass) {
            Sample sample;
            uint64_t const deep[] = {0xA10, 0xB10, 0xC10};
            uint64_t const shallow[] = {0xD10};
            sample.SetThreadAddresses(ThreadID(1), deep);
            sample.SetThreadAddresses(ThreadID(2), shallow);
            sample.Symbolicate(reader);
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            before = Time::Now();
            processor.ProcessSample(sample, monitor);
            after = Time::Now();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    instance.StopOutput(output);

    rapidjson::Document const trace = test::ParseTrace(test::ReadText(tracePath.Get()));
    std::multiset<std::string> stopped;
    for (rapidjson::Value const& event : trace["traceEvents"].GetArray()) {
        if (std::string(event["ph"].GetString()) != "X")
            continue;
        stopped.insert(event["name"].GetString());
        int64_t const end = event["ts"].GetInt64() + event["dur"].GetInt64();
        EXPECT_GE(end, before.GetMicros() - 1) << event["name"].GetString();
        EXPECT_LE(end, after.GetMicros() + 1) << event["name"].GetString();
    }
    EXPECT_EQ(stopped, (std::multiset<std::string>{"A", "B", "C", "D"}));
}

TEST(SampleProcessorLifetimeTest, DestructionRemovesEveryRow) {
    Instance instance;
    FakeSymbolReader reader;
    FakeProcessMonitor monitor;
    {
        SampleProcessor processor(instance);
        Sample sample;
        uint64_t const addresses[] = {0xA10, 0xB10};
        sample.SetThreadAddresses(ThreadID(1), addresses);
        sample.SetThreadAddresses(ThreadID(2), addresses);
        sample.Symbolicate(reader);
        processor.ProcessSample(sample, monitor);
    }
    Snapshot snapshot;
    ASSERT_TRUE(snapshot.Take(instance));
    EXPECT_TRUE(snapshot.channels.empty());
    EXPECT_TRUE(snapshot.counters.empty());
}

}  // namespace
}  // namespace kesh
