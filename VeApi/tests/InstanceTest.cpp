/*
 * Checks what an Instance returns, logs and writes for outputs, counters, channels, activities and
 * flows, with good and bad identifiers, and how it holds up when threads use it at once. The
 * fixture gives each of its tests a new Instance, so identifiers start at 0, and sends the log to
 * TestHook, where Take hands over the lines so far and empties the list. Tests therefore call Take
 * before a step whose messages they compare. Trace contents are read back from a temporary file
 * once the output has stopped or the Instance is gone.
 */
#include "VeApi/Instance.h"

#include "VeApi/Internal/ActivityChannel.h"
#include "VeApi/Internal/Counter.h"
#include "VeApi/Internal/LogHook.h"
#include "VeApi/Internal/Output/InstanceVisitor.h"
#include "VeApi/tests/TestHook.h"
#include "VeApi/tests/TraceFile.h"

#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

namespace kesh {
namespace {

using test::TestHook;
using Lines = std::vector<TestHook::Line>;

// What StartActivity and StartFlow return on failure. Zero couldn't serve, as the first flow gets
// identifier 0.
constexpr uint64_t kAllOnes = ~uint64_t(0);

class InstanceTest : public ::testing::Test {
protected:
    // The hook and its list of lines are shared by the whole test program, so lines left by an
    // earlier test are dropped here.
    void SetUp() override {
        LogHook::SetHook(&TestHook::Receive);
        TestHook::Take();
    }
    // Runs before the members are destroyed, so what the instance logs at its end no longer
    // reaches the hook.
    void TearDown() override { LogHook::SetHook(nullptr); }

    Instance instance;
    test::TemporaryTracePath tracePath;
};

// One counter numbers all three kinds: output 0, counter 1, channel 2, then 3 for the second
// output. An identifier thus never stands for two things of different kinds.
TEST_F(InstanceTest, OutputsCountersAndChannelsShareOneSequence) {
    EXPECT_EQ(instance.SetupGoogleTraceOutput(tracePath.Get()), 0);
    EXPECT_EQ(instance.AddCounter("Memory", 0), 1);
    EXPECT_EQ(instance.AddActivityChannel("Main", 0), 2);

    // A second setup replaces the first output with a fresh identifier, not started.
    EXPECT_EQ(instance.SetupGoogleTraceOutput(tracePath.Get()), 3);
    TestHook::Take();
    EXPECT_FALSE(instance.StartOutput(0));
    EXPECT_EQ(TestHook::Take(), (Lines{{1, "VeApi: Cannot start output, no output with provided ID."}}));
    // Output 3 was set up but never started; stopping it still succeeds, as only an unknown
    // identifier fails.
    EXPECT_TRUE(instance.StopOutput(3));
}

TEST_F(InstanceTest, ExhaustedSequenceRefusesInsteadOfWrapping) {
    // Uses up 0 to 0xFFFE, which is 65,535 identifiers; 0xFFFF is left out because it is the
    // failure value. ASSERT ends the test at the first wrong one, where EXPECT could report
    // thousands.
    for (uint32_t i = 0; i < 0xFFFF; ++i)
        ASSERT_EQ(instance.AddCounter("c", 0), i);
    TestHook::Take();
    std::string const exhausted =
        "VeApi: Failed adding, every identifier for outputs, counters and channels is used up.";
    // Each of the four ways to add something must refuse and log the same line once, hence the
    // four equal entries below.
    EXPECT_EQ(instance.AddCounter("c", 0), 0xFFFF);
    EXPECT_EQ(instance.AddActivityChannel("c", 0), 0xFFFF);
    EXPECT_EQ(instance.AddActivityChannelForCurrentThread("c", 0), 0xFFFF);
    EXPECT_EQ(instance.SetupGoogleTraceOutput(tracePath.Get()), 0xFFFF);
    EXPECT_EQ(TestHook::Take(), (Lines{{2, exhausted}, {2, exhausted}, {2, exhausted}, {2, exhausted}}));
    // The first counter is still the one that holds identifier 0.
    EXPECT_TRUE(instance.SetCounterValue(0, 5.0f, Time()));
    // Had the sequence wrapped, a later addition would have taken identifier 0 and this counter
    // could be hidden or replaced.
    EXPECT_EQ(instance.FindCounter(0)->GetValue(), 5.0f);
    // The refused channel must not have been bound to this thread either.
    EXPECT_EQ(instance.GetChannelIDForCurrentThread(), 0xFFFF);
}

TEST_F(InstanceTest, OutputControlResults) {
    // With no output at all, starting all of them counts as success.
    EXPECT_TRUE(instance.StartAllOutputs());
    instance.StopAllOutputs();

    uint16_t const trace = instance.SetupGoogleTraceOutput(tracePath.Get());
    EXPECT_TRUE(instance.StartOutput(trace));
    EXPECT_TRUE(instance.StartOutput(trace));  // running: true without a second start
    EXPECT_TRUE(instance.StartAllOutputs());
    EXPECT_TRUE(instance.StopOutput(trace));
    EXPECT_TRUE(instance.StopOutput(trace));  // stopped: still true
    EXPECT_TRUE(TestHook::Take().empty());

    // Removal stops the output first, so an unknown identifier logs two lines: one from the stop,
    // then one from the removal itself.
    EXPECT_FALSE(instance.RemoveOutput(77));
    EXPECT_EQ(TestHook::Take(), (Lines{{1, "VeApi: Cannot stop output, no output with provided ID."},
                                       {0, "VeApi: Failed removing output, no output by provided ID exists."}}));
    EXPECT_TRUE(instance.RemoveOutput(trace));
    EXPECT_FALSE(instance.StartOutput(trace));
}

TEST_F(InstanceTest, CountersStoreValuesAndForgetRemovedOnes) {
    uint16_t const counter = instance.AddCounter("Memory", 0);
    EXPECT_TRUE(instance.SetCounterValue(counter, 2.5f, Time(1)));
    EXPECT_EQ(instance.FindCounter(counter)->GetValue(), 2.5f);
    EXPECT_TRUE(instance.RemoveCounter(counter));

    // A removed counter's identifier is refused from then on, by setting and by removing alike,
    // with one message for each.
    EXPECT_FALSE(instance.SetCounterValue(counter, 1.0f, Time(2)));
    EXPECT_FALSE(instance.RemoveCounter(counter));
    EXPECT_EQ(TestHook::Take(),
              (Lines{{0, "VeApi: Failed setting counter value, no counter by provided ID exists."},
                     {0, "VeApi: Failed removing counter, no counter by provided ID exists."}}));
}

TEST_F(InstanceTest, ActivityFailuresByTable) {
    uint16_t const channel = instance.AddActivityChannel("Main", 0);
    uint64_t const activity = instance.StartActivity(channel, "a", 0, Time(1));
    EXPECT_TRUE(instance.StopActivity(activity, Time(2)));
    EXPECT_FALSE(instance.StopActivity(activity, Time(3)));  // already stopped: silent
    EXPECT_TRUE(TestHook::Take().empty());

    EXPECT_EQ(instance.StartActivity(99, "a", 0, Time(1)), kAllOnes);
    // The unsigned second argument picks the overload that takes a recurring activity's identifier
    // instead of a name and a further value; both overloads must check the channel.
    EXPECT_EQ(instance.StartActivity(99, 0u, Time(1)), kAllOnes);
    // An activity's identifier carries its channel in the top 16 bits: 99 << 48 | 1 is activity 1
    // of channel 99. As that channel doesn't exist the stop logs a failure, unlike the repeated
    // stop above, whose channel does.
    EXPECT_FALSE(instance.StopActivity(uint64_t(99) << 48 | 1, Time(1)));
    EXPECT_FALSE(instance.RemoveActivityChannel(99));
    EXPECT_EQ(TestHook::Take(), (Lines{{0, "VeApi: Failed starting activity, invalid channelID provided."},
                                       {0, "VeApi: Failed starting activity, invalid channelID provided."},
                                       {0, "VeApi: Failed stopping activity, invalid activityID provided."},
                                       {0, "VeApi: Failed removing activity channel, invalid channelID provided."}}));
}

// The stop's time is what a pair with no output saves: it is read only for an output that
// hears of the stop.
TEST_F(InstanceTest, StopTimeIsReadOnlyForARunningOutput) {
    uint16_t const channel = instance.AddActivityChannel("Main", 0);
    int numReads = 0;
    // StopActivityLocked expects its caller to hold the event lock and takes the time as a
    // callable, so the instance decides whether to read the clock; numReads counts how often it
    // did.
    auto const stop = [&](uint64_t activity) {
        std::shared_lock guard(instance.GetEventLock());
        return instance.StopActivityLocked(activity, [&] {
            ++numReads;
            return Time::Now();
        });
    };

    // 1. With no output, the stop reads no time.
    EXPECT_TRUE(stop(instance.StartActivity(channel, "unheard", 0, Time::Now())));
    EXPECT_EQ(numReads, 0);
    // 2. A running trace output gets the time read once, and writes the activity with it.
    instance.StartOutput(instance.SetupGoogleTraceOutput(tracePath.Get()));
    // Dating the start 2 ms back gives a known lower bound: the trace counts in microseconds, so
    // "dur" must be at least 2000 below.
    EXPECT_TRUE(stop(instance.StartActivity(channel, "heard", 0, Time::Now() - Time::FromMillis(2))));
    EXPECT_EQ(numReads, 1);
    // 3. A stop that finds nothing reads no time and reports nothing.
    EXPECT_FALSE(stop(uint64_t(channel) << 48 | 1));
    EXPECT_EQ(numReads, 1);
    // The trace must be finished before it is read, or it wouldn't parse as a whole.
    instance.StopAllOutputs();

    std::string const text = test::ReadText(tracePath.Get());
    std::vector<std::string> const records = test::RecordLines(text);
    ASSERT_EQ(records.size(), 3u) << text;  // the activity, then order and name of the channel
    EXPECT_NE(records[0].find("\"name\":\"heard\""), std::string::npos);
    rapidjson::Document const document = test::ParseTrace(text);
    EXPECT_GE(document["traceEvents"][0]["dur"].GetInt64(), 2000);
}

TEST_F(InstanceTest, ThreadBindingsAndTheirRemoval) {
    std::string const again = "VeApi: Re-adding activity channel for same thread, returning the same ID.";
    EXPECT_EQ(instance.GetChannelIDForCurrentThread(), 0xFFFF);
    uint16_t const mine = instance.AddActivityChannelForCurrentThread("Main", 0);
    // A thread has at most one channel: the second call ignores the new name, returns the first
    // identifier and logs that it did.
    EXPECT_EQ(instance.AddActivityChannelForCurrentThread("Other", 0), mine);
    EXPECT_EQ(TestHook::Take(), (Lines{{1, again}}));
    EXPECT_EQ(instance.GetChannelIDForCurrentThread(), mine);

    uint16_t theirs = 0xFFFF;
    // The join comes before the checks, so the plain variable is written before it is read.
    std::thread([&] { theirs = instance.AddActivityChannelForCurrentThread("Worker", 0); }).join();
    EXPECT_NE(theirs, mine);
    EXPECT_NE(theirs, 0xFFFF);

    // Removing the channel unbinds the thread, which can then bind a new one.
    EXPECT_TRUE(instance.RemoveActivityChannel(mine));
    EXPECT_EQ(instance.GetChannelIDForCurrentThread(), 0xFFFF);
    EXPECT_EQ(instance.StartActivity(mine, "a", 0, Time(1)), kAllOnes);
    uint16_t const renewed = instance.AddActivityChannelForCurrentThread("Main", 0);
    // Identifiers aren't handed out again, so an old one can't reach the new channel by mistake.
    EXPECT_NE(renewed, mine);
    EXPECT_EQ(instance.GetChannelIDForCurrentThread(), renewed);
    // Nothing logged since the Take above may say "re-adding": the removal has to clear the
    // binding, not just the channel.
    EXPECT_EQ(TestHook::Count(again), 0u);
}

// Each thread binds a channel of its own and must then find that same identifier. A binding lost
// or mixed up with another thread's would leave numFound below 70.
TEST_F(InstanceTest, ManyThreadsKeepTheirBindings) {
    constexpr int kNumThreads = 70;
    std::barrier allBound(kNumThreads);
    // The threads look themselves up one at a time: the bindings' lock spins without ever
    // yielding, and seventy threads spinning on it at once take minutes to hand it round on a
    // machine of few cores under ThreadSanitizer.
    std::mutex oneAtATime;
    std::atomic<int> numFound{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < kNumThreads; ++i) {
        threads.emplace_back([&] {
            uint16_t const id = instance.AddActivityChannelForCurrentThread("Worker", 0);
            // Every thread stays alive until all are bound, so no handle is reused.
            allBound.arrive_and_wait();
            std::lock_guard const turn(oneAtATime);
            if (id != 0xFFFF && instance.GetChannelIDForCurrentThread() == id)
                ++numFound;
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(numFound, kNumThreads);
}

TEST_F(InstanceTest, FlowsTakeTheStackLevelsOfTheirEnds) {
    uint16_t const source = instance.AddActivityChannel("Source", 0);
    uint16_t const target = instance.AddActivityChannel("Target", 0);
    // A flow can start on a channel with no open activity. Flows are numbered apart from the
    // shared sequence: this one is 0 and the next 1, although the two channels already hold 0 and
    // 1.
    EXPECT_EQ(instance.StartFlow(source), 0u);
    for (int i = 0; i < 3; ++i)
        instance.StartActivity(source, "a", 0, Time(i));
    uint64_t const flow = instance.StartFlow(source);
    EXPECT_EQ(flow, 1u);

    EXPECT_EQ(instance.StartFlow(99), kAllOnes);
    EXPECT_FALSE(instance.StopFlow(flow, 99));
    // 42 was never handed out. The target is valid here, so the message has to name the flow
    // instead.
    EXPECT_FALSE(instance.StopFlow(42, target));
    EXPECT_EQ(TestHook::Take(), (Lines{{0, "VeApi: Failed starting flow, invalid sourceChannelID provided."},
                                       {0, "VeApi: Failed stopping flow, invalid targetChannelID provided."},
                                       {0, "VeApi: Failed stopping flow, invalid flowID provided."}}));
    // The flow with the unknown target still runs.
    EXPECT_TRUE(instance.StopFlow(flow, target));
    // A flow ends once; the successful stop has used it up.
    EXPECT_FALSE(instance.StopFlow(flow, target));
}

// Holds the replay inside its first counter visit until released.
class BlockingVisitor final : public InstanceVisitor {
public:
    // Announces that the replay is inside, then holds it there. wait(false) returns at once when
    // release is already true, so a release that comes early isn't missed.
    void Visit(Time, Counter const&) override {
        entered = true;
        entered.notify_all();
        release.wait(false);
    }
    void Visit(Time, ActivityChannel const&) override {}
    void Visit(Time, ActivityChannel const&, Activity const&) override {}

    std::atomic<bool> entered{false};
    std::atomic<bool> release{false};
};

// Adds to its totals on each replay, so use a new one for each count. It doesn't call Accept on
// the channel, which is what would lead on to the channel's activities.
class CountingVisitor final : public InstanceVisitor {
public:
    void Visit(Time, Counter const& counter) override { values.push_back(counter.GetValue()); }
    void Visit(Time, ActivityChannel const&) override { ++numChannels; }
    void Visit(Time, ActivityChannel const&, Activity const&) override {}

    std::vector<float> values;
    int numChannels = 0;
};

TEST_F(InstanceTest, ReplayShowsStoredValuesAndNeverWaits) {
    // The counter is needed for the second half too: BlockingVisitor blocks only in a counter
    // visit, and without one the wait for entered would never end.
    uint16_t const counter = instance.AddCounter("Memory", 0);
    instance.AddActivityChannel("Main", 0);
    instance.SetCounterValue(counter, 7.0f, Time(1));
    CountingVisitor counting;
    EXPECT_TRUE(instance.TryAccept(counting));
    EXPECT_EQ(counting.values, std::vector<float>{7.0f});
    EXPECT_EQ(counting.numChannels, 1);

    BlockingVisitor blocking;
    std::thread replay([&] { instance.TryAccept(blocking); });
    blocking.entered.wait(false);
    CountingVisitor second;
    // A second replay must be turned away at once. If it waited for the first, the test would
    // hang, because the release comes only after this line.
    EXPECT_FALSE(instance.TryAccept(second));
    blocking.release = true;
    blocking.release.notify_all();
    replay.join();
    EXPECT_TRUE(instance.TryAccept(second));
}

// Doesn't use the fixture: the instance has to be destroyed inside the test, while the hook is
// still set and the trace file still there.
TEST(InstanceLifetimeTest, DestructionStopsOpenActivitiesAndCompletesTheTrace) {
    test::TemporaryTracePath tracePath;
    LogHook::SetHook(&TestHook::Receive);
    TestHook::Take();
    {
        Instance instance;
        uint16_t const channel = instance.AddActivityChannel("Main", 0);
        instance.StartOutput(instance.SetupGoogleTraceOutput(tracePath.Get()));
        Time const start = Time::Now() - Time::FromMillis(10);
        instance.StartActivity(channel, "outer", 0, start);
        instance.StartActivity(channel, "inner", 0, start);
        uint16_t const removed = instance.AddActivityChannel("Removed", 0);
        // This activity is still open when its channel is removed. It is dropped, not stopped, so
        // its name must not turn up in the trace.
        instance.StartActivity(removed, "unreported", 0, start);
        instance.RemoveActivityChannel(removed);
    }
    LogHook::SetHook(nullptr);
    Lines const lines = TestHook::Take();
    // ASSERT, because the next line indexes the second entry.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[1], (TestHook::Line{0, "VeApi: VeApi Instance destroyed."}));

    std::string const text = test::ReadText(tracePath.Get());
    test::ParseTrace(text);
    std::vector<std::string> const records = test::RecordLines(text);
    // 2 activities + 2 channels x 2 records = 6. The removed channel still gets its order and
    // name, though its activity is missing.
    ASSERT_EQ(records.size(), 6u) << text;  // two activities, then order and name of two channels
    EXPECT_EQ(text.find("unreported"), std::string::npos);
    // Open activities are stopped from the innermost outwards, so "inner" is written before
    // "outer".
    EXPECT_NE(records[0].find("\"name\":\"inner\""), std::string::npos);
    EXPECT_NE(records[1].find("\"name\":\"outer\""), std::string::npos);
}

// Program threads start and stop activities on their own channels while another thread
// starts, stops and replaces the trace output.
TEST(InstanceConcurrencyTest, ActivitiesWhileOutputsStartAndStop) {
    test::TemporaryTracePath tracePath;
    Instance instance;
    uint16_t const counter = instance.AddCounter("Progress", 0);
    std::atomic<bool> done{false};
    std::vector<std::thread> workers;
    for (int i = 0; i < 4; ++i) {
        workers.emplace_back([&] {
            uint16_t const channel = instance.AddActivityChannelForCurrentThread("Worker", 0);
            uint32_t const recurring = 0;
            // Runs until the outputs are through, but at least 50 rounds, so a thread that starts
            // late still does its share.
            for (int n = 0; !done || n < 50; ++n) {
                uint64_t const outer = instance.StartActivity(channel, "outer", 0xFF, Time::Now());
                uint64_t const inner = instance.StartActivity(channel, recurring, Time::Now());
                instance.SetCounterValue(counter, static_cast<float>(n), Time::Now());
                // Both stops lie a little ahead of the clock. The outer one is read later and adds
                // more, 5000 against 2000, so the inner activity ends within the outer.
                instance.StopActivity(inner, Time::Now() + Time(2000));
                instance.StopActivity(outer, Time::Now() + Time(5000));
                // At n = 0, 50, 100 and so on, a flow starts and ends on the same channel.
                if (n % 50 == 0)
                    instance.StopFlow(instance.StartFlow(channel), channel);
            }
        });
    }
    // Even rounds leave a stopped output for the next setup to replace, odd ones remove it. Round
    // 5 is the last and removes its output, so nothing writes the file when it is parsed below.
    for (int round = 0; round < 6; ++round) {
        uint16_t const output = instance.SetupGoogleTraceOutput(tracePath.Get());
        instance.StartOutput(output);
        instance.AddMarker("round");
        if (round % 2 == 0)
            instance.StopAllOutputs();
        else
            instance.RemoveOutput(output);
    }
    done = true;
    for (std::thread& worker : workers)
        worker.join();
    test::ParseTrace(test::ReadText(tracePath.Get()));
}

// Program threads record on a channel that another thread adds and removes again and again,
// with the trace output running: a removal waits for the starts and stops in progress, and
// later ones fail cleanly.
TEST(InstanceConcurrencyTest, ActivitiesWhileTheirChannelComesAndGoes) {
    test::TemporaryTracePath tracePath;
    Instance instance;
    instance.StartOutput(instance.SetupGoogleTraceOutput(tracePath.Get()));
    // Atomic because the workers read it while the main thread swaps it.
    std::atomic<uint16_t> channel{instance.AddActivityChannel("Channel", 0)};
    std::atomic<bool> done{false};
    std::vector<std::thread> workers;
    for (int i = 0; i < 3; ++i) {
        workers.emplace_back([&] {
            while (!done) {
                // No result is checked, as either is right: a worker may have loaded the
                // identifier just before its channel went. The start then returns all ones, whose
                // top 16 bits, 0xFFFF, are never a channel, so the stop fails as well.
                uint64_t const activity = instance.StartActivity(channel, "work", 0, Time::Now());
                instance.StopActivity(activity, Time::Now() + Time(2000));
            }
        });
    }
    for (int round = 0; round < 200; ++round) {
        // The new channel is published before the old one goes, so a worker that loads the
        // identifier afterwards finds a live channel. The other order would leave a gap in which
        // every start fails.
        uint16_t const removed = channel;
        channel = instance.AddActivityChannel("Channel", 0);
        EXPECT_TRUE(instance.RemoveActivityChannel(removed));
    }
    done = true;
    for (std::thread& worker : workers)
        worker.join();
    // The last channel added was never removed, so it must still be there.
    EXPECT_TRUE(instance.RemoveActivityChannel(channel));
}

}  // namespace
}  // namespace kesh
