#include "VeApi/VeApi.h"

#include "VeApi/tests/TestHook.h"
#include "VeApi/tests/TraceFile.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace kesh {
namespace {

using test::TestHook;
using Lines = std::vector<TestHook::Line>;

constexpr uint64_t kAllOnes = ~uint64_t(0);
constexpr char kCreated[] = "VeApi: VeApi Instance created.";
constexpr char kReleased[] = "VeApi: Final VeApi instance released.";
constexpr char kDestroyed[] = "VeApi: VeApi Instance destroyed.";

// Records one activity long enough for the trace output to write it.
bool RecordWrittenActivity(uint16_t channel, char const* name) {
    uint64_t const activity = veStartActivity(channel, name, 0);
    auto const start = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - start < std::chrono::microseconds(2)) {
    }
    return veStopActivity(activity);
}

// The names of the activities in a trace file, with how often each came.
std::map<std::string, int> CountActivityNames(char const* path) {
    std::string const text = test::ReadText(path);
    rapidjson::Document const document = test::ParseTrace(text);
    std::map<std::string, int> names;
    if (!document.IsObject() || !document.HasMember("traceEvents"))
        return names;
    for (auto const& event : document["traceEvents"].GetArray()) {
        if (event["ph"] == "X")
            ++names[event["name"].GetString()];
    }
    return names;
}

// The child's exit status; -1 when it was still running after the time-out and was killed.
int WaitForChild(pid_t child, std::chrono::seconds timeOut) {
    auto const deadline = std::chrono::steady_clock::now() + timeOut;
    int status = 0;
    while (std::chrono::steady_clock::now() < deadline) {
        if (waitpid(child, &status, WNOHANG) == child)
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    kill(child, SIGKILL);
    waitpid(child, &status, 0);
    return -1;
}

std::vector<TestHook::Line> otherHookLines;
void OtherHook(char severity, char const* text) {
    otherHookLines.push_back({severity, text});
}

// Every test starts with no lines kept from an earlier one, whatever order they run in.
class CInterfaceTest : public ::testing::Test {
protected:
    void SetUp() override {
        TestHook::Take();
        otherHookLines.clear();
    }
};

TEST_F(CInterfaceTest, VersionContract) {
    struct Case {
        uint32_t version;
        bool accepted;
        char const* message;
    };
    Case const cases[] = {
        {0x02000000, true, nullptr},
        {0x02000007, true, nullptr},
        {0x02010000, false, nullptr},
        {0x03000000, false, nullptr},
        {0x01000000, false, nullptr},
        {0x02020000, false,
         "VeApi: Initialization failed. Version 2.2.0 was requested, but not supported by version 2.0.0 which is "
         "installed."},
        {0xFF020003, false,
         "VeApi: Initialization failed. Version -1.2.3 was requested, but not supported by version 2.0.0 which is "
         "installed."},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.version);
        TestHook::Take();
        VeApiBackend* const backend = veInitialize(c.version, &TestHook::Receive);
        EXPECT_EQ(backend != nullptr, c.accepted);
        Lines const lines = TestHook::Take();
        if (c.accepted) {
            EXPECT_EQ(lines, (Lines{{0, kCreated}}));
            veRelease();
            EXPECT_EQ(TestHook::Take(), (Lines{{0, kReleased}, {0, kDestroyed}}));
        } else if (c.message != nullptr) {
            EXPECT_EQ(lines, (Lines{{2, c.message}}));
        } else {
            EXPECT_TRUE(lines.empty());
        }
    }
    // A mismatch without a callback is silent and harmless.
    EXPECT_EQ(veInitialize(0x02020000, nullptr), nullptr);
}

TEST_F(CInterfaceTest, ReferencesShareOneInstanceAndTheFirstHook) {
    TestHook::Take();
    VeApiBackend* const first = veInitialize(0x02000000, &TestHook::Receive);
    VeApiBackend* const second = veInitialize(0x02000000, &OtherHook);
    EXPECT_NE(first, nullptr);
    EXPECT_EQ(first, second);
    veRelease();
    EXPECT_EQ(TestHook::Take(), (Lines{{0, kCreated}}));
    EXPECT_EQ(veAddCounter("Memory", 0), 0);  // the instance lives on
    veRelease();
    EXPECT_EQ(TestHook::Take(), (Lines{{0, kReleased}, {0, kDestroyed}}));
    EXPECT_TRUE(otherHookLines.empty());

    // Without a reference the release repeats on an empty holder: no hook, nothing seen.
    veRelease();
    EXPECT_TRUE(TestHook::Take().empty());

    // A new instance starts its identifiers again at 0.
    veInitialize(0x02000000, &TestHook::Receive);
    EXPECT_EQ(veAddCounter("Memory", 0), 0);
    veRelease();
}

TEST_F(CInterfaceTest, WithoutAnInstanceEverythingFailsSilently) {
    TestHook::Take();
    EXPECT_EQ(veSetupGoogleTraceOutput("/tmp/unused.json", true), 0xFFFF);
    EXPECT_EQ(veSetupTCPOutput("app", true), 0xFFFF);
    EXPECT_FALSE(veStartOutput(0));
    EXPECT_FALSE(veStopOutput(0));
    EXPECT_FALSE(veStartAllOutputs());
    EXPECT_FALSE(veStopAllOutputs());
    EXPECT_FALSE(veRemoveOutput(0));
    EXPECT_EQ(veAddCounter("c", 0), 0xFFFF);
    EXPECT_FALSE(veSetCounterValue(0, 1.0f));
    EXPECT_FALSE(veRemoveCounter(0));
    EXPECT_EQ(veAddActivityChannel("c", 0), 0xFFFF);
    EXPECT_EQ(veAddActivityChannelForCurrentThread("c", 0), 0xFFFF);
    EXPECT_EQ(veGetChannelIDForCurrentThread(), 0xFFFF);
    EXPECT_EQ(veStartRecurringActivity(0, 0), kAllOnes);
    EXPECT_EQ(veStartActivity(0, "a", 0), kAllOnes);
    EXPECT_FALSE(veStopActivity(0));
    EXPECT_FALSE(veRemoveActivityChannel(0));
    EXPECT_EQ(veStartFlow(0), kAllOnes);
    EXPECT_FALSE(veStopFlow(0, 0));
    veAddMarker("m");
    EXPECT_TRUE(TestHook::Take().empty());

    // Recurring activities need no instance and stay valid for later ones.
    uint32_t const recurring = veAddRecurringActivity("Update", 7);
    EXPECT_NE(recurring, 0xFFFFFFFFu);
    veInitialize(0x02000000, &TestHook::Receive);
    EXPECT_EQ(veAddRecurringActivity("Update", 7), recurring);
    uint16_t const channel = veAddActivityChannel("Main", 0);
    EXPECT_TRUE(veStopActivity(veStartRecurringActivity(channel, recurring)));
    veRelease();
}

TEST_F(CInterfaceTest, RejectedArgumentsReturnSentinelsWithOneLine) {
    veInitialize(0x02000000, &TestHook::Receive);
    uint16_t const channel = veAddActivityChannel("Main", 0);
    TestHook::Take();
    struct Case {
        std::function<bool()> failed;
        TestHook::Line line;
    };
    Case const cases[] = {
        {[] { return veSetupGoogleTraceOutput(nullptr, true) == 0xFFFF; },
         {2, "VeApi: Failed setting up trace output, invalid file path provided."}},
        {[] { return veSetupTCPOutput(nullptr, false) == 0xFFFF; },
         {2, "VeApi: Failed setting up TCP output, invalid appName provided."}},
        {[] { return veAddCounter(nullptr, 0) == 0xFFFF; }, {2, "VeApi: Failed adding counter, invalid name provided."}},
        {[] { return veAddActivityChannel(nullptr, 0) == 0xFFFF; },
         {2, "VeApi: Failed adding activity channel, invalid name provided."}},
        {[] { return veAddActivityChannelForCurrentThread(nullptr, 0) == 0xFFFF; },
         {2, "VeApi: Failed adding activity channel, invalid name provided."}},
        {[] { return veAddRecurringActivity(nullptr, 0) == 0xFFFFFFFF; },
         {2, "VeApi: Failed adding recurring activity, invalid name provided."}},
        {[&] { return veStartActivity(channel, nullptr, 0) == kAllOnes; },
         {2, "VeApi: Failed starting activity, invalid name provided."}},
        {[] {
             veAddMarker(nullptr);
             return true;
         },
         {2, "VeApi: Failed adding marker, invalid text provided."}},
        {[&] { return veStartRecurringActivity(channel, 0xFFFFFFFF) == kAllOnes; },
         {0, "VeApi: Failed starting recurring activity, invalid recurringActivityID provided."}},
        {[] { return !veStopActivity(kAllOnes); }, {0, "VeApi: Failed stopping activity, invalid activityID provided."}},
        {[&] { return !veStopFlow(kAllOnes, channel); }, {0, "VeApi: Failed stopping flow, invalid flowID provided."}},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.line.text);
        EXPECT_TRUE(c.failed());
        EXPECT_EQ(TestHook::Take(), (Lines{c.line}));
    }
    EXPECT_TRUE(veStopAllOutputs());
    veRelease();
}

TEST_F(CInterfaceTest, NamesThatAreNotUTF8AreWrittenAsValidUTF8) {
    // Each byte that belongs to no well-formed sequence is written as U+FFFD, in every kind of
    // name, so the whole file stays readable by a strict JSON reader.
    std::string const f = "\xEF\xBF\xBD";
    struct Case {
        char const* bytes;
        std::string written;
    };
    Case const cases[] = {
        {"\xFF\xFE", f + f},
        {"\xC3", f},
        {"\xC0\xAF", f + f},      // overlong "/"
        {"\xED\xA0\x80", f + f + f},  // a UTF-16 surrogate
        {"ok \xC3\xA9", "ok \xC3\xA9"},
    };
    test::TemporaryTracePath path;
    veInitialize(0x02000000, &TestHook::Receive);
    ASSERT_NE(veSetupGoogleTraceOutput(path.Get(), true), 0xFFFF);
    for (Case const& c : cases) {
        std::string const bytes = c.bytes;
        veSetCounterValue(veAddCounter(("counter " + bytes).c_str(), 0), 1.0f);
        uint16_t const channel = veAddActivityChannel(("channel " + bytes).c_str(), 0);
        uint32_t const recurring = veAddRecurringActivity(("recurring " + bytes).c_str(), 0);
        // Held a few microseconds: shorter activities aren't written.
        auto const hold = [](uint64_t activity) {
            auto const until = std::chrono::steady_clock::now() + std::chrono::microseconds(5);
            while (std::chrono::steady_clock::now() < until) {
            }
            veStopActivity(activity);
        };
        hold(veStartActivity(channel, ("activity " + bytes).c_str(), 0));
        hold(veStartRecurringActivity(channel, recurring));
        veAddMarker(("marker " + bytes).c_str());
    }
    veRelease();

    std::string const text = test::ReadText(path.Get());
    test::ParseTrace(text);  // fails on bytes that aren't UTF-8
    for (Case const& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(std::string(c.bytes)));
        for (char const* kind : {"counter ", "channel ", "recurring ", "activity ", "marker "})
            EXPECT_NE(text.find("\"" + std::string(kind) + c.written + "\""), std::string::npos) << kind;
    }
}

// A start keeps its own copy of the name: the caller's buffer is overwritten and freed right
// after each start (AddressSanitizer sees any later read of it), while the activities stay
// open. Lengths on both sides of what an activity keeps inline, and names that go the long way.
TEST_F(CInterfaceTest, NamesAreCopiedWhenTheActivityStarts) {
    std::string const f = "\xEF\xBF\xBD";
    struct Case {
        std::string bytes;
        std::string written;
    };
    Case const cases[] = {
        {"", ""},
        {"Work", "Work"},
        {std::string(31, 'a'), std::string(31, 'a')},
        {std::string(32, 'b'), std::string(32, 'b')},
        {std::string(33, 'c'), std::string(33, 'c')},
        {std::string(200, 'd'), std::string(200, 'd')},
        {"caf\xC3\xA9", "caf\xC3\xA9"},
        {std::string(31, 'e') + "\xC3\xA9", std::string(31, 'e') + "\xC3\xA9"},
        {"bad \xFF", "bad " + f},
        {std::string(40, 'g') + "\xFF", std::string(40, 'g') + f},
    };
    test::TemporaryTracePath path;
    veInitialize(0x02000000, &TestHook::Receive);
    ASSERT_NE(veSetupGoogleTraceOutput(path.Get(), true), 0xFFFF);
    uint16_t const channel = veAddActivityChannel("Names", 0);
    std::vector<uint64_t> open;
    for (Case const& c : cases) {
        auto buffer = std::make_unique<char[]>(c.bytes.size() + 1);
        std::memcpy(buffer.get(), c.bytes.c_str(), c.bytes.size() + 1);
        open.push_back(veStartActivity(channel, buffer.get(), 0));
        std::memset(buffer.get(), '#', c.bytes.size());
        buffer.reset();
    }
    // Held a few microseconds: shorter activities aren't written.
    auto const until = std::chrono::steady_clock::now() + std::chrono::microseconds(5);
    while (std::chrono::steady_clock::now() < until) {
    }
    for (auto activity = open.rbegin(); activity != open.rend(); ++activity)
        EXPECT_TRUE(veStopActivity(*activity));
    veRelease();

    std::map<std::string, int> const names = CountActivityNames(path.Get());
    for (Case const& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.bytes));
        auto const found = names.find(c.written);
        EXPECT_TRUE(found != names.end() && found->second == 1);
    }
    EXPECT_EQ(names.size(), std::size(cases));
}

TEST_F(CInterfaceTest, ReleaseWhileAnotherThreadCallsIn) {
    veInitialize(0x02000000, &TestHook::Receive);
    uint16_t const counter = veAddCounter("Progress", 0);
    uint16_t const channel = veAddActivityChannel("Work", 0);
    std::atomic<bool> started{false};
    // Activities reach the instance by another way than the other calls: this thread is
    // between a start and a stop nearly always, until it finds no instance.
    std::thread recorder([&] {
        for (uint64_t activity; (activity = veStartActivity(channel, "step", 0)) != ~uint64_t(0);)
            veStopActivity(activity);
    });
    std::thread caller([&] {
        // Each call either finds the instance or none; none crashes.
        for (int i = 0; i < 20000; ++i) {
            veSetCounterValue(counter, static_cast<float>(i));
            if (i == 100) {
                started = true;
                started.notify_one();
            }
        }
    });
    started.wait(false);
    veRelease();
    caller.join();
    recorder.join();
    // The release waited for the call in progress and destroyed the instance while the hook
    // was still there.
    EXPECT_EQ(TestHook::Count(kDestroyed), 1u);
    EXPECT_FALSE(veSetCounterValue(counter, 1.0f));
    EXPECT_EQ(veInitialize(0x02000000, nullptr) != nullptr, true);
    EXPECT_EQ(veAddCounter("Fresh", 0), 0);
    veRelease();
}

TEST_F(CInterfaceTest, AThreadsChannelBindingEndsWithTheThread) {
    test::TemporaryTracePath tracePath;
    veInitialize(0x02000000, &TestHook::Receive);
    ASSERT_NE(veSetupGoogleTraceOutput(tracePath.Get(), true), 0xFFFF);
    // 1. Threads one after another, as a program that starts a thread per job: the system
    // hands each the handle of the one before. Each binds a channel of its own.
    char const* const jobs[] = {"decoder", "uploader", "compressor"};
    std::vector<uint16_t> channels;
    for (char const* job : jobs) {
        std::thread([&] {
            EXPECT_EQ(veGetChannelIDForCurrentThread(), 0xFFFF) << job;
            uint16_t const channel = veAddActivityChannelForCurrentThread(job, 0);
            EXPECT_EQ(veGetChannelIDForCurrentThread(), channel);
            channels.push_back(channel);
            EXPECT_TRUE(RecordWrittenActivity(channel, job));
        }).join();
    }
    EXPECT_EQ(std::set<uint16_t>(channels.begin(), channels.end()).size(), 3u);

    // 2. Many more: none finds a channel bound before it asks.
    int numFoundBound = 0;
    for (int i = 0; i < 500; ++i) {
        std::thread([&] {
            if (veGetChannelIDForCurrentThread() != 0xFFFF)
                ++numFoundBound;
            veAddActivityChannelForCurrentThread("Worker", 0);
        }).join();
    }
    EXPECT_EQ(numFoundBound, 0);
    EXPECT_EQ(TestHook::Count("VeApi: Re-adding activity channel for same thread, returning the same ID."), 0u);

    // 3. A channel outlives its thread's binding.
    EXPECT_TRUE(RecordWrittenActivity(channels[0], "decoder"));
    EXPECT_TRUE(veStopAllOutputs());
    veRelease();

    // Each job is filed under its own channel.
    rapidjson::Document const document = test::ParseTrace(test::ReadText(tracePath.Get()));
    ASSERT_TRUE(document.IsObject() && document.HasMember("traceEvents"));
    std::map<int, std::string> channelNames;
    std::vector<std::pair<int, std::string>> activities;
    for (auto const& event : document["traceEvents"].GetArray()) {
        if (event["ph"] == "M" && event["name"] == "thread_name")
            channelNames[event["tid"].GetInt()] = event["args"]["name"].GetString();
        if (event["ph"] == "X")
            activities.emplace_back(event["tid"].GetInt(), event["name"].GetString());
    }
    EXPECT_EQ(activities.size(), 4u);
    for (auto const& [channel, job] : activities)
        EXPECT_EQ(channelNames[channel], job);
}

TEST_F(CInterfaceTest, ForkedChildRecordsWithoutTheParentsOutputs) {
    test::TemporaryTracePath parentPath;
    test::TemporaryTracePath childPath;
    veInitialize(0x02000000, &TestHook::Receive);
    ASSERT_NE(veSetupGoogleTraceOutput(parentPath.Get(), true), 0xFFFF);
    ASSERT_NE(veSetupTCPOutput("Forking", true), 0xFFFF);
    std::atomic<bool> stop{false};
    std::atomic<int> numRecording{0};
    std::vector<std::thread> recorders;
    for (int i = 0; i < 4; ++i) {
        recorders.emplace_back([&] {
            uint16_t const channel = veAddActivityChannelForCurrentThread("Parent", 0);
            for (int recorded = 0; !stop.load(std::memory_order_relaxed); ++recorded) {
                RecordWrittenActivity(channel, "parent");
                if (recorded == 1000)
                    ++numRecording;
            }
        });
    }
    // The fork comes once every thread records at its pace, past its first records, which
    // make its queues: a sanitizer's allocator (unlike the C library's) is not made ready
    // for a fork, and a child forked while another thread held one of its locks would wait
    // for it for ever in its first allocation on a new thread.
    while (numRecording < 4)
        std::this_thread::yield();

    pid_t const child = fork();
    if (child == 0) {
        // Far more records than the trace output keeps pending: with no writer thread in this
        // process they would wait for ever.
        uint16_t const channel = veAddActivityChannel("Child", 0);
        for (int i = 0; i < 100'000; ++i) {
            if (!RecordWrittenActivity(channel, "child"))
                _exit(2);
        }
        // Its own output records only what comes after it.
#if !defined(KESH_THREAD_SANITIZER)  // which ends a forked child that starts a thread
        if (veSetupGoogleTraceOutput(childPath.Get(), true) == 0xFFFF)
            _exit(3);
        for (int i = 0; i < 10; ++i)
            RecordWrittenActivity(channel, "own");
        veStopAllOutputs();
#endif
        _exit(0);
    }
    ASSERT_GT(child, 0);
    int const childStatus = WaitForChild(child, std::chrono::seconds(30));
    stop = true;
    for (std::thread& recorder : recorders)
        recorder.join();
    EXPECT_TRUE(veStopAllOutputs());
    veRelease();

    EXPECT_EQ(childStatus, 0) << "-1: the child hung and was killed";
    std::map<std::string, int> const parentNames = CountActivityNames(parentPath.Get());
    EXPECT_EQ(parentNames.size(), 1u);
    EXPECT_GT(parentNames.count("parent"), 0u);
#if !defined(KESH_THREAD_SANITIZER)
    EXPECT_EQ(CountActivityNames(childPath.Get()), (std::map<std::string, int>{{"own", 10}}));
#endif
}

// Threads beyond those that get a queue of their own share one. A thread that fills it waits
// for the writer to take what it holds, and the writer must not wait for that thread.
// In a child, bounded by the parent: a writer stuck for ever can't be ended in-process.
TEST_F(CInterfaceTest, ThreadsBeyondTheOwnQueuesFillTheSharedOneWithoutHanging) {
#if defined(KESH_THREAD_SANITIZER)  // which ends a forked child that starts a thread
    GTEST_SKIP();
#endif
    test::TemporaryTracePath path;
    constexpr int kValues = 20'000;  // several times what a queue holds
    pid_t const child = fork();
    if (child == 0) {
        veInitialize(0x02000000, nullptr);
        if (veSetupGoogleTraceOutput(path.Get(), true) == 0xFFFF)
            _exit(2);
        uint16_t const counter = veAddCounter("Shared", 0);
        // 256 threads that recorded hold every queue of their own while they live.
        std::atomic<int> numHolding{0};
        std::atomic<bool> release{false};
        std::vector<std::thread> holders;
        for (int i = 0; i < 256; ++i) {
            holders.emplace_back([&] {
                veSetCounterValue(counter, 1.0f);
                ++numHolding;
                while (!release.load())
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
            });
        }
        while (numHolding < 256)
            std::this_thread::yield();
        std::thread([&] {
            for (int i = 0; i < kValues; ++i)
                veSetCounterValue(counter, static_cast<float>(2 + i % 2));
        }).join();
        release = true;
        for (std::thread& holder : holders)
            holder.join();
        veStopAllOutputs();
        veRelease();
        _exit(0);
    }
    ASSERT_GT(child, 0);
    EXPECT_EQ(WaitForChild(child, std::chrono::seconds(60)), 0) << "-1: the child hung and was killed";
    std::string const text = test::ReadText(path.Get());
    rapidjson::Document const trace = test::ParseTrace(text);
    ASSERT_TRUE(trace.IsObject() && trace.HasMember("traceEvents"));
    int numShared = 0;
    for (auto const& event : trace["traceEvents"].GetArray()) {
        if (std::string(event["ph"].GetString()) == "C" && event["args"]["value"].GetDouble() >= 2.0)
            ++numShared;
    }
    EXPECT_EQ(numShared, kValues);
}

// A log hook that records each message back into the library, while other threads change
// the outputs and add counters and channels: the hook's calls fail at once, and nothing waits
// for ever. In a child, bounded by the parent: a deadlock can't be ended in-process.
std::atomic<uint64_t> hookResults{0};
void RecordingHook(char, char const* text) {
    veAddMarker(text);
    if (veStartActivity(0, "hook", 0) == kAllOnes && veAddCounter("hook", 0) == 0xFFFF &&
        veInitialize(0x02000000, nullptr) == nullptr)
        ++hookResults;
}

TEST_F(CInterfaceTest, HookThatRecordsIntoTheLibraryFailsAtOnce) {
#if defined(KESH_THREAD_SANITIZER)  // which ends a forked child that starts a thread
    GTEST_SKIP();
#endif
    test::TemporaryTracePath path;
    pid_t const child = fork();
    if (child == 0) {
        veInitialize(0x02000000, &RecordingHook);
        uint16_t const output = veSetupGoogleTraceOutput(path.Get(), true);
        if (output == 0xFFFF)
            _exit(2);
        constexpr int kRounds = 2000;
        // Unknown identifiers: each call logs while it holds the library's locks.
        std::thread logger([] {
            for (int i = 0; i < kRounds; ++i) {
                veSetCounterValue(0xFFF0, 1.0f);
                veStopActivity(uint64_t{0xFFF0} << 48);
            }
        });
        for (int i = 0; i < kRounds / 10; ++i) {
            veStopOutput(output);
            veStartOutput(output);
            veAddCounter("Counter", 0);
            veAddActivityChannel("Channel", 0);
        }
        logger.join();
        uint64_t const results = hookResults.load();
        veRelease();
        _exit(results >= 2 * kRounds ? 0 : 3);
    }
    ASSERT_GT(child, 0);
    EXPECT_EQ(WaitForChild(child, std::chrono::seconds(60)), 0) << "-1: the child hung and was killed";
}

// The recurring activities' table and the clock are the process's, not the instance's: a
// child forked while another thread adds to the table finds it free, and records on.
TEST_F(CInterfaceTest, ForkedChildAddsRecurringActivitiesWhileAnotherThreadAdds) {
    veInitialize(0x02000000, &TestHook::Receive);
    std::atomic<bool> stop{false};
    std::atomic<int> numAdded{0};
    std::thread adder([&] {
        for (int i = 0; !stop.load(std::memory_order_relaxed); ++i) {
            veAddRecurringActivity(("parent " + std::to_string(i)).c_str(), 0);
            ++numAdded;
        }
    });
    while (numAdded < 100)
        std::this_thread::yield();

    // Each fork finds the adder at another point, inside the table's lock or outside it.
    std::vector<int> statuses;
    for (int round = 0; round < 20; ++round) {
        pid_t const child = fork();
        if (child == 0) {
            uint16_t const channel = veAddActivityChannel("Child", 0);
            uint32_t const recurring = veAddRecurringActivity("child", 0);
            if (recurring == 0xFFFFFFFF || veAddRecurringActivity("child", 0) != recurring)
                _exit(2);
            for (int i = 0; i < 1000; ++i) {
                if (!veStopActivity(veStartRecurringActivity(channel, recurring)))
                    _exit(3);
            }
            _exit(0);
        }
        ASSERT_GT(child, 0);
        statuses.push_back(WaitForChild(child, std::chrono::seconds(10)));
    }
    stop = true;
    adder.join();
    veRelease();
    EXPECT_EQ(statuses, std::vector<int>(20, 0)) << "-1: a child hung and was killed";
}

}  // namespace
}  // namespace kesh
