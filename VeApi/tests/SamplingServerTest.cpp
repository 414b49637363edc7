#include "VeApi/Internal/Sampling/SamplingServer.h"

#include "VeApi/Instance.h"
#include "VeApi/Internal/Sampling/Sampler/Sampler.h"
#include "VeApi/Internal/Sampling/SamplerThread.h"
#include "VeApi/Internal/LogHook.h"
#include "VeApi/Internal/Sampling/JSONTextWriter.h"
#include "VeApi/Internal/Sampling/Native/Linux/ProcFilesLinux.h"
#include "VeApi/Internal/Sampling/Native/Linux/ThreadStopLinux.h"
#include "VeApi/tests/CommaLocale.h"
#include "VeApi/tests/InstanceSnapshot.h"
#include "VeApi/tests/TestHook.h"
#include "ChildProcess.h"
#include "OrdinaryUser.h"
#include "RefusePerfEvents.h"
#include "SamplingServerCalls.h"
#include "SamplingTargetProcess.h"
#include "tests/support/NetworkSandbox.h"
#include "tests/support/TestViewer.h"

#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include <csignal>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/ptrace.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <new>
#include <optional>
#include <set>
#include <functional>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace kesh {
namespace {

using test::PostSession;
using test::ReadText;
using test::SessionBody;

rapidjson::Document ParseJSON(std::string const& text) {
    rapidjson::Document document;
    document.Parse(text.c_str());
    EXPECT_FALSE(document.HasParseError()) << text;
    return document;
}

// The entry of a JSON list whose key has the value, or null.
rapidjson::Value const* FindEntry(rapidjson::Document const& list, char const* key, uint64_t value) {
    if (!list.IsArray())
        return nullptr;
    for (rapidjson::Value const& entry : list.GetArray()) {
        if (entry.IsObject() && entry.HasMember(key) && entry[key].IsUint64() && entry[key].GetUint64() == value)
            return &entry;
    }
    return nullptr;
}

std::vector<std::string> KeysOf(rapidjson::Value const& object) {
    std::vector<std::string> keys;
    for (auto const& member : object.GetObject())
        keys.emplace_back(member.name.GetString());
    return keys;
}

bool WaitFor(std::function<bool()> const& done) {
    auto const deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

// The next session's instance holds none of the deleted session's channels and counters,
// where its viewer's replay would show them.
void ExpectNoneOfTheDeletedSessionsRows(test::InstanceSnapshot const& deleted, test::InstanceSnapshot const& next) {
    for (auto const& [name, id] : deleted.channelIDs)
        EXPECT_FALSE(next.channelIDs.contains(name) && next.channelIDs.at(name) == id) << name;
    for (auto const& [name, id] : deleted.counterIDs)
        EXPECT_FALSE(next.counterIDs.contains(name) && next.counterIDs.at(name) == id) << name;
}

class SamplingServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        KESH_REQUIRE_PRIVATE_NETWORK();
        ASSERT_TRUE(target.IsRunning());
    }

    std::string Processes() {
        return ReadText([&](char8_t* buffer, uint64_t& size) { return server.GetProcesses(buffer, size); });
    }
    std::string Threads(uint64_t pid) {
        return ReadText([&](char8_t* buffer, uint64_t& size) { return server.GetThreads(pid, buffer, size); });
    }
    std::string Stats() {
        return ReadText([&](char8_t* buffer, uint64_t& size) { return server.GetSessionStats(buffer, size); });
    }
    rapidjson::Document StatsJSON() { return ParseJSON(Stats()); }

    test::SamplingTargetProcess target{1};
    Instance instance;
    SamplingServer server{instance};
};

TEST_F(SamplingServerTest, ListsTheTargetButNotItself) {
    rapidjson::Document const processes = ParseJSON(Processes());
    ASSERT_TRUE(processes.IsArray());
    EXPECT_EQ(FindEntry(processes, "pid", static_cast<uint64_t>(getpid())), nullptr);
    rapidjson::Value const* entry = FindEntry(processes, "pid", target.GetPID());
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(KeysOf(*entry), (std::vector<std::string>{"pid", "inapt", "name", "cpu"}));
    EXPECT_STREQ((*entry)["name"].GetString(), "sampling-target");
    EXPECT_FALSE((*entry)["inapt"].GetBool());
    EXPECT_GE((*entry)["cpu"].GetDouble(), 0.0);
}

// A host program that set a number locale with a decimal comma still gets valid JSON.
TEST_F(SamplingServerTest, NumbersIgnoreTheProcessLocale) {
    test::CommaLocale const locale;
    ASSERT_TRUE(locale.IsActive()) << "could not make a locale with a decimal comma";
    EXPECT_EQ(JSONTextWriter().Float(0.25f).GetText(), "0.25");
    rapidjson::Document const processes = ParseJSON(Processes());
    ASSERT_TRUE(processes.IsArray());
    rapidjson::Value const* entry = FindEntry(processes, "pid", target.GetPID());
    ASSERT_NE(entry, nullptr);
    EXPECT_TRUE((*entry)["cpu"].IsNumber());
}

TEST_F(SamplingServerTest, AListThatDoesNotFitLeavesTheBufferUntouched) {
    std::vector<char8_t> buffer(16, u8'x');
    uint64_t size = buffer.size();
    EXPECT_FALSE(server.GetProcesses(buffer.data(), size));
    EXPECT_GT(size, 16u);
    EXPECT_EQ(std::string(buffer.begin(), buffer.end()), std::string(16, 'x'));

    // A thread list of an unknown process is "[]", three bytes with its zero.
    size = 2;
    EXPECT_FALSE(server.GetThreads(0x7FFFFFFF, buffer.data(), size));
    EXPECT_EQ(size, 3u);
    EXPECT_EQ(buffer[0], u8'x');
    size = 3;
    EXPECT_TRUE(server.GetThreads(0x7FFFFFFF, buffer.data(), size));
    EXPECT_STREQ(reinterpret_cast<char const*>(buffer.data()), "[]");
}

TEST_F(SamplingServerTest, ThreadsNeedTheProcessToBeListedFirst) {
    EXPECT_EQ(Threads(target.GetPID()), "[]");
    EXPECT_EQ(PostSession(server, SessionBody(target.GetPID())).text, "Requested process doesn't exist (anymore?)");

    Processes();
    rapidjson::Document const threads = ParseJSON(Threads(target.GetPID()));
    rapidjson::Value const* recursion = FindEntry(threads, "tid", target.recursionThread);
    ASSERT_NE(recursion, nullptr);
    EXPECT_EQ(KeysOf(*recursion), (std::vector<std::string>{"tid", "name", "cpu", "location"}));
    EXPECT_STREQ((*recursion)["name"].GetString(), "Recursion");
    EXPECT_STREQ((*recursion)["location"].GetString(), "samplingtarget::WaitAtBottom()");
    EXPECT_GE((*recursion)["cpu"].GetDouble(), 0.0);
    EXPECT_NE(FindEntry(threads, "tid", target.busyThread), nullptr);
    EXPECT_FALSE(target.HasStoppedOrTracedThread());

    // Another process replaces the monitor; an unknown one gives an empty list.
    EXPECT_EQ(Threads(0x7FFFFFFF), "[]");
    EXPECT_NE(FindEntry(ParseJSON(Threads(target.GetPID())), "tid", target.busyThread), nullptr);
}

TEST_F(SamplingServerTest, RefusesWithTheFixedTextsAndSizes) {
    Processes();
    std::string const pid = std::to_string(target.GetPID());
    struct Case {
        std::string body;
        uint16_t status;
        char const* text;
        uint64_t size;
    };
    Case const cases[] = {
        {"", 400, "Request body not parsable json", 31},
        {SessionBody(target.GetPID()) + " trailing", 400, "Request body not parsable json", 31},
        {R"({"pid":)" + pid + R"(,"threadIDs":[]})", 400, "Invalid json input", 19},
        {R"({"pid":1})", 400, "Invalid json input", 19},
        {R"({"pid":")" + pid + R"(","threadIDs":[],"foldRecursions":true})", 400, "Invalid json input", 19},
        {SessionBody(target.GetPID(), R"("threadIDs":["main"],"foldRecursions":true)"), 400, "Invalid json input", 19},
        {SessionBody(target.GetPID(), R"("threadIDs":[],"foldRecursions":true,"sampleRateHz":0)"), 400,
         "Invalid json input", 19},
        {SessionBody(target.GetPID(), R"("threadIDs":[],"foldRecursions":true,"sampleRateHz":4294967296)"), 400,
         "Invalid json input", 19},
        {SessionBody(target.GetPID(), R"("threadIDs":[],"foldRecursions":true,"sampleRateHz":"often")"), 400,
         "Invalid json input", 19},
        {SessionBody(0x7FFFFFFF), 400, "Requested process doesn't exist (anymore?)", 43},
        {SessionBody(static_cast<uint64_t>(getpid())), 400, "Requested process doesn't exist (anymore?)", 43},
        // A thread that isn't one of the process.
        {SessionBody(target.GetPID(), R"("threadIDs":[1],"foldRecursions":true)"), 500, "Failed creating session",
         24},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.body);
        test::SessionAnswer const answer = PostSession(server, c.body);
        EXPECT_EQ(answer.status, c.status);
        EXPECT_EQ(answer.text, c.text);
        EXPECT_EQ(answer.size, c.size);
        EXPECT_EQ(answer.size, answer.text.size() + 1);

        // Without room for the text nothing is written and the size is 0.
        if (c.body.size() + 1 < c.size) {
            test::SessionAnswer const cramped = PostSession(server, c.body, c.size - 1);
            EXPECT_EQ(cramped.status, c.status);
            EXPECT_EQ(cramped.text, c.body);
            EXPECT_EQ(cramped.size, 0u);
        }
    }
    // The request is read no further than the buffer's size, which need not hold a zero.
    std::string const unterminated = SessionBody(0x7FFFFFFF);
    test::SessionAnswer const bounded = PostSession(server, unterminated + " trailing", unterminated.size());
    EXPECT_EQ(bounded.text, "Requested process doesn't exist (anymore?)");
    EXPECT_EQ(bounded.size, 43u);
    // A failed session leaves no TCP output behind.
    EXPECT_FALSE(instance.GetTCPServerPort());
    EXPECT_EQ(Stats(), R"({"active":false})");
}

TEST_F(SamplingServerTest, RunsOneSessionAtATime) {
    Processes();
    EXPECT_EQ(Stats(), R"({"active":false})");
    EXPECT_FALSE(server.DeleteSession());

    test::SessionAnswer const started = PostSession(server, SessionBody(target.GetPID()));
    ASSERT_EQ(started.status, 200);
    EXPECT_EQ(started.text, "sampling-target Sampler");
    EXPECT_EQ(started.size, started.text.size() + 1);
    EXPECT_NE(started.port, 0);
    // The session's thread gives its output to the instance.
    EXPECT_TRUE(WaitFor([&] { return instance.GetTCPServerPort() == started.port; }));

    // The session follows every thread of the target and counts its cycles.
    ASSERT_TRUE(WaitFor([&] {
        rapidjson::Document const stats = StatsJSON();
        return stats["numSamples"].GetUint64() > 1 && stats["numThreads"].GetUint64() >= 4;
    }));
    rapidjson::Document const stats = StatsJSON();
    EXPECT_EQ(KeysOf(stats), (std::vector<std::string>{"active", "uptime", "numSamples", "numThreads", "sampleRateHz",
                                                       "achievedRateHz", "sampledBy", "numThreadsByEvents",
                                                       "numThreadsByStops", "numStops"}));
    EXPECT_TRUE(stats["active"].GetBool());
    EXPECT_GE(stats["uptime"].GetInt64(), 0);
    EXPECT_EQ(stats["sampleRateHz"].GetUint64(), 10000u);
    // The passes of the last whole second, once one has passed.
    EXPECT_TRUE(WaitFor([&] { return StatsJSON()["achievedRateHz"].GetUint64() > 0; }));
    EXPECT_LE(StatsJSON()["achievedRateHz"].GetUint64(), 10100u);

    // A second session is refused, but only once the process is known.
    test::SessionAnswer const second = PostSession(server, SessionBody(target.GetPID()));
    EXPECT_EQ(second.status, 403);
    EXPECT_EQ(second.text, "Session already in progress");
    EXPECT_EQ(second.size, 28u);
    EXPECT_EQ(PostSession(server, SessionBody(0x7FFFFFFF)).status, 400);
    EXPECT_EQ(PostSession(server, SessionBody(target.GetPID(), R"("threadIDs":["x"],"foldRecursions":true)")).status, 403);

    test::InstanceSnapshot first;
    ASSERT_TRUE(WaitFor([&] { return first.Take(instance); }));
    ASSERT_FALSE(first.channelIDs.empty());
    EXPECT_TRUE(server.DeleteSession());
    EXPECT_FALSE(server.DeleteSession());
    EXPECT_EQ(Stats(), R"({"active":false})");
    // The session ends beside, after its pass under way.
    EXPECT_TRUE(WaitFor([&] { return !instance.GetTCPServerPort(); }));
    EXPECT_TRUE(WaitFor([&] { return !target.HasStoppedOrTracedThread(); }));
    EXPECT_TRUE(target.Responds());

    // A session posted at once finds none of the deleted one's channels and counters in the
    // instance once it has taken the instance's output, when its viewer's replay would show
    // them.
    test::SessionAnswer const again = PostSession(server, SessionBody(target.GetPID()));
    ASSERT_EQ(again.status, 200);
    EXPECT_TRUE(WaitFor([&] { return instance.GetTCPServerPort() == again.port; }));
    test::InstanceSnapshot next;
    ASSERT_TRUE(WaitFor([&] { return next.Take(instance); }));
    ExpectNoneOfTheDeletedSessionsRows(first, next);
    EXPECT_TRUE(server.DeleteSession());
}

TEST_F(SamplingServerTest, SessionWithAThreadListFromABufferOfItsOwnSize) {
    Processes();
    std::string const body = SessionBody(
        target.GetPID(), R"("threadIDs":[")" + std::to_string(target.recursionThread) +
                             R"("],"foldRecursions":false,"sampleRateHz":1000)");
    // The buffer holds the request and no zero after it.
    test::SessionAnswer const started = PostSession(server, body, body.size());
    ASSERT_EQ(started.status, 200);
    EXPECT_EQ(started.text, "sampling-target Sampler");
    EXPECT_EQ(started.size, started.text.size() + 1);
    ASSERT_TRUE(WaitFor([&] { return StatsJSON()["numSamples"].GetUint64() > 0; }));
    EXPECT_EQ(StatsJSON()["numThreads"].GetUint64(), 1u);
    EXPECT_TRUE(server.DeleteSession());
}

TEST_F(SamplingServerTest, FoldsRecursionOnlyWhenAsked) {
    Processes();
    // The Recursion thread waits ten calls of RecurseDown deep.
    auto const depthOfRecursion = [&](bool fold) {
        std::string const body = SessionBody(target.GetPID(), R"("threadIDs":[)" + std::to_string(target.recursionThread) +
                                                                  R"(],"foldRecursions":)" + (fold ? "true" : "false"));
        test::SessionAnswer const session = PostSession(server, body);
        EXPECT_EQ(session.status, 200);
        // The session deleted before, its rows still in the instance, is gone first.
        EXPECT_TRUE(WaitFor([&] { return instance.GetTCPServerPort() == session.port; }));
        long depth = -1;
        WaitFor([&] {
            test::InstanceSnapshot snapshot;
            if (!snapshot.Take(instance) || snapshot.channels["Recursion"].empty())
                return false;
            auto const& open = snapshot.channels["Recursion"];
            depth = std::count_if(open.begin(), open.end(), [](test::OpenActivity const& activity) {
                return activity.name == "samplingtarget::RecurseDown(int)";
            });
            return open.back().name == "samplingtarget::WaitAtBottom()";
        });
        EXPECT_TRUE(server.DeleteSession());
        return depth;
    };
    EXPECT_EQ(depthOfRecursion(true), 1);
    EXPECT_EQ(depthOfRecursion(false), 10);
}

// Another tracer (a debugger attached for a moment) holds the thread now and then, so some
// passes have no stack for it: its row stays the one row, with its frames still open.
TEST_F(SamplingServerTest, AThreadAnotherTracerHoldsNowAndThenKeepsOneRow) {
    Processes();
    std::string const body = SessionBody(target.GetPID(), R"("threadIDs":[)" + std::to_string(target.recursionThread) +
                                                              R"(],"foldRecursions":true,"sampleRateHz":1000)");
    ASSERT_EQ(PostSession(server, body).status, 200);
    test::InstanceSnapshot first;
    ASSERT_TRUE(WaitFor([&] {
        first = {};
        return first.Take(instance) && !first.channels["Recursion"].empty() &&
               first.channels["Recursion"].back().name == "samplingtarget::WaitAtBottom()" &&
               first.counterIDs.count("%CPU Recursion") == 1;
    }));

    std::set<uint16_t> channels;
    std::set<uint16_t> counters;
    auto const note = [&] {
        test::InstanceSnapshot snapshot;
        if (!snapshot.Take(instance))
            return;
        for (auto const& [name, id] : snapshot.channelIDs) {
            if (name == "Recursion")
                channels.insert(id);
        }
        for (auto const& [name, id] : snapshot.counterIDs) {
            if (name == "%CPU Recursion")
                counters.insert(id);
        }
    };
    for (int hold = 0; hold < 10; ++hold) {
        std::thread([&] {
            // The session's own stops hold the thread now and then too.
            std::optional<ThreadStopLinux> held;
            auto const giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(10);
            while (!(held && held->IsStopped()) && std::chrono::steady_clock::now() < giveUp) {
                held.reset();
                held.emplace(target.GetPID(), target.recursionThread, std::chrono::steady_clock::now() + std::chrono::milliseconds(200));
                if (!held->IsStopped())
                    std::this_thread::sleep_for(std::chrono::microseconds(100));
            }
            EXPECT_TRUE(held->IsStopped());
            for (int look = 0; look < 6; ++look) {
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
                note();
            }
        }).join();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        note();
    }
    test::InstanceSnapshot last;
    ASSERT_TRUE(WaitFor([&] { return last.Take(instance); }));
    EXPECT_EQ(channels, std::set<uint16_t>{first.channelIDs.at("Recursion")});
    EXPECT_EQ(counters, std::set<uint16_t>{first.counterIDs.at("%CPU Recursion")});
    EXPECT_EQ(last.channels["Recursion"], first.channels["Recursion"]);
    EXPECT_TRUE(server.DeleteSession());
    EXPECT_TRUE(WaitFor([&] { return !target.HasStoppedOrTracedThread(); }));
}

// Holds the first cycle of a session, or the first one after the hook is set, until the test
// lets it go.
std::atomic<int> cyclesBegun{0};
std::atomic<bool> firstCycleMayGo{false};
void HoldFirstCycle() {
    if (cyclesBegun.fetch_add(1) != 0)
        return;
    while (!firstCycleMayGo.load(std::memory_order_acquire))
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// Lets the held cycle go once told to (Now), or 20 s on at the latest: a call that waits for
// the cycle then returns late instead of hanging the test.
class HeldCycleRelease {
public:
    HeldCycleRelease()
        : thread([this] {
              auto const deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
              while (!done.load() && std::chrono::steady_clock::now() < deadline)
                  std::this_thread::sleep_for(std::chrono::milliseconds(1));
              firstCycleMayGo.store(true, std::memory_order_release);
          }) {}
    ~HeldCycleRelease() { Now(); }
    HeldCycleRelease(HeldCycleRelease const&) = delete;
    HeldCycleRelease& operator=(HeldCycleRelease const&) = delete;

    void Now() {
        done = true;
        if (thread.joinable())
            thread.join();
    }

private:
    std::atomic<bool> done{false};
    std::thread thread;
};

// A session whose first cycle comes right after the library was loaded names its channels
// after the threads from the first sample on, not "Thread <id>".
TEST_F(SamplingServerTest, ASessionStartedRightAfterTheLoadNamesItsThreads) {
    cyclesBegun = 0;
    firstCycleMayGo = false;
    SamplerThread::SetCycleHookForTesting(&HoldFirstCycle);
    Processes();
    std::string const body =
        SessionBody(target.GetPID(), R"("threadIDs":[)" + std::to_string(target.recursionThread) + R"(],"foldRecursions":true)");
    ASSERT_EQ(PostSession(server, body).status, 200);
    ASSERT_TRUE(WaitFor([] { return cyclesBegun.load() == 1; }));
    // As if the library had just been loaded: the first cycle reads the clock microseconds
    // after its start. The session thread waits meanwhile, so it reads the new start.
    detail::applicationLoadTime = detail::ReadMonotonicClock();
    firstCycleMayGo.store(true, std::memory_order_release);

    std::vector<std::string> named;
    EXPECT_TRUE(WaitFor([&] {
        test::InstanceSnapshot snapshot;
        if (!snapshot.Take(instance))
            return false;
        named.clear();
        for (auto const& [name, open] : snapshot.channels) {
            if (!open.empty())
                named.push_back(name);
        }
        return !named.empty();
    }));
    EXPECT_EQ(named, std::vector<std::string>{"Recursion"});
    SamplerThread::SetCycleHookForTesting(nullptr);
    EXPECT_TRUE(server.DeleteSession());
}

// Ending a session never waits for its pass under way, which a thread that waits for a CPU,
// or a slow cycle, made last for seconds: the session ends beside.
TEST_F(SamplingServerTest, DeletingASessionNeverWaitsForItsPass) {
    cyclesBegun = 0;
    firstCycleMayGo = false;
    SamplerThread::SetCycleHookForTesting(&HoldFirstCycle);
    Processes();
    ASSERT_EQ(PostSession(server, SessionBody(target.GetPID())).status, 200);
    ASSERT_TRUE(WaitFor([] { return cyclesBegun.load() == 1; }));
    // Lets the cycle go after a second whatever happens, so that a call that waits for it
    // shows as slow rather than never returning.
    std::thread release([] {
        std::this_thread::sleep_for(std::chrono::seconds(1));
        firstCycleMayGo.store(true, std::memory_order_release);
    });
    auto const start = std::chrono::steady_clock::now();
    EXPECT_TRUE(server.DeleteSession());
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(100));
    EXPECT_EQ(Stats(), R"({"active":false})");
    release.join();
    SamplerThread::SetCycleHookForTesting(nullptr);
    EXPECT_TRUE(WaitFor([&] { return !instance.GetTCPServerPort(); }));
    ASSERT_EQ(PostSession(server, SessionBody(target.GetPID())).status, 200);
    EXPECT_TRUE(WaitFor([&] { return StatsJSON()["numSamples"].GetUint64() > 1; }));
    EXPECT_TRUE(server.DeleteSession());
    EXPECT_TRUE(WaitFor([&] { return !target.HasStoppedOrTracedThread(); }));
}

// A session posted while the one deleted before still ends (its thread waits long for a CPU)
// is made at once. It takes the instance's output, and samples, only once the deleted one has
// gone: none of that one's channels and counters reach its viewer.
TEST_F(SamplingServerTest, ASessionPostedWhileTheDeletedOneEndsNeverWaitsForIt) {
    Processes();
    test::SessionAnswer const first = PostSession(server, SessionBody(target.GetPID()));
    ASSERT_EQ(first.status, 200);
    ASSERT_TRUE(WaitFor([&] { return StatsJSON()["numSamples"].GetUint64() > 1; }));
    cyclesBegun = 0;
    firstCycleMayGo = false;
    SamplerThread::SetCycleHookForTesting(&HoldFirstCycle);
    ASSERT_TRUE(WaitFor([] { return cyclesBegun.load() == 1; }));
    test::InstanceSnapshot old;
    ASSERT_TRUE(WaitFor([&] { return old.Take(instance); }));
    ASSERT_FALSE(old.channelIDs.empty());
    EXPECT_TRUE(server.DeleteSession());

    // A PostSession that waits for the held cycle returns only once the release lets it go,
    // 20 s on.
    HeldCycleRelease release;
    test::SessionAnswer const second = PostSession(server, SessionBody(target.GetPID()));
    bool const madeWhileHeld = !firstCycleMayGo.load(std::memory_order_acquire);
    std::optional<uint16_t> const portWhileHeld = instance.GetTCPServerPort();
    std::string const statsWhileHeld = Stats();
    release.Now();
    SamplerThread::SetCycleHookForTesting(nullptr);

    EXPECT_TRUE(madeWhileHeld);
    ASSERT_EQ(second.status, 200);
    EXPECT_NE(second.port, 0);
    EXPECT_NE(second.port, first.port);
    if (madeWhileHeld) {
        EXPECT_EQ(portWhileHeld, first.port);
        rapidjson::Document const stats = ParseJSON(statsWhileHeld);
        EXPECT_TRUE(stats["active"].GetBool());
        EXPECT_EQ(stats["numSamples"].GetUint64(), 0u);
        EXPECT_EQ(stats["uptime"].GetInt64(), 0);
    }
    EXPECT_TRUE(WaitFor([&] { return instance.GetTCPServerPort() == second.port; }));
    EXPECT_TRUE(WaitFor([&] { return StatsJSON()["numSamples"].GetUint64() > 1; }));
    test::InstanceSnapshot next;
    ASSERT_TRUE(WaitFor([&] { return next.Take(instance); }));
    ExpectNoneOfTheDeletedSessionsRows(old, next);
    EXPECT_TRUE(server.DeleteSession());
    EXPECT_TRUE(WaitFor([&] { return !target.HasStoppedOrTracedThread(); }));
}

// Sessions posted and deleted while the one deleted before still ends (its thread held in a
// cycle) go in order: the one deleted while it waits ends without starting its output and
// closes its port, and the one posted after it samples once both have gone.
TEST_F(SamplingServerTest, ASessionDeletedWhileItWaitsEndsWithoutStarting) {
    Processes();
    ASSERT_EQ(PostSession(server, SessionBody(target.GetPID())).status, 200);
    ASSERT_TRUE(WaitFor([&] { return StatsJSON()["numSamples"].GetUint64() > 1; }));
    cyclesBegun = 0;
    firstCycleMayGo = false;
    SamplerThread::SetCycleHookForTesting(&HoldFirstCycle);
    ASSERT_TRUE(WaitFor([] { return cyclesBegun.load() == 1; }));
    EXPECT_TRUE(server.DeleteSession());

    // Calls that wait for the held cycle return only once the release lets it go, 20 s on.
    HeldCycleRelease release;
    test::SessionAnswer const waiting = PostSession(server, SessionBody(target.GetPID()));
    bool const deleted = server.DeleteSession();
    test::SessionAnswer const last = PostSession(server, SessionBody(target.GetPID()));
    bool const madeWhileHeld = !firstCycleMayGo.load(std::memory_order_acquire);
    release.Now();
    SamplerThread::SetCycleHookForTesting(nullptr);

    EXPECT_TRUE(madeWhileHeld);
    ASSERT_EQ(waiting.status, 200);
    EXPECT_TRUE(deleted);
    ASSERT_EQ(last.status, 200);
    EXPECT_TRUE(WaitFor([&] { return !test::Connects("127.0.0.1", waiting.port); }));
    EXPECT_TRUE(WaitFor([&] { return instance.GetTCPServerPort() == last.port; }));
    EXPECT_TRUE(WaitFor([&] { return StatsJSON()["numSamples"].GetUint64() > 1; }));
    EXPECT_TRUE(server.DeleteSession());
    EXPECT_TRUE(WaitFor([&] { return !target.HasStoppedOrTracedThread(); }));
}

// A session of a process that can't be traced fails with the cause named: one that ended
// after the listing, and, for a user other than root, one of another user (the first
// process, the system's).
TEST_F(SamplingServerTest, AProcessThatCannotBeTracedFailsItsSessionWithTheCause) {
    auto gone = std::make_unique<test::SamplingTargetProcess>();
    ASSERT_TRUE(gone->IsRunning());
    uint64_t const pid = gone->GetPID();
    Processes();
    gone.reset();
    test::SessionAnswer const answer = PostSession(server, SessionBody(pid));
    EXPECT_EQ(answer.status, 500);
    EXPECT_EQ(answer.text, "Failed creating session: the process has ended");
    EXPECT_EQ(answer.size, answer.text.size() + 1);
    EXPECT_FALSE(instance.GetTCPServerPort());

    if (geteuid() == 0)
        return;
    test::SessionAnswer const others = PostSession(server, SessionBody(1));
    EXPECT_EQ(others.status, 500);
    EXPECT_EQ(others.text, "Failed creating session: the process belongs to another user");
    EXPECT_FALSE(instance.GetTCPServerPort());
}

// Another program that traces every thread of a process and holds them stopped, as a
// debugger does once attached: a child of the test named "holder", until it is killed.
class HoldingTracer {
public:
    explicit HoldingTracer(uint64_t pid) {
        std::vector<uint64_t> const threads = ListNumberedEntries("/proc/" + std::to_string(pid) + "/task");
        int ready[2];
        if (pipe(ready) != 0)
            return;
        child = fork();
        if (child == 0) {
            // Only system calls from here on: the test is a threaded process.
            prctl(PR_SET_NAME, "holder", 0, 0, 0);
            for (uint64_t tid : threads) {
                // The session's own stops hold a thread now and then.
                int tries = 0;
                while (ptrace(PTRACE_SEIZE, static_cast<pid_t>(tid), nullptr, nullptr) != 0 && ++tries < 10'000)
                    usleep(100);
                int status = 0;
                if (ptrace(PTRACE_INTERRUPT, static_cast<pid_t>(tid), nullptr, nullptr) == 0)
                    waitpid(static_cast<pid_t>(tid), &status, __WALL);
            }
            char const byte = 1;
            if (write(ready[1], &byte, 1) != 1)
                _exit(1);
            for (;;)
                pause();
        }
        close(ready[1]);
        char byte = 0;
        holding = child > 0 && read(ready[0], &byte, 1) == 1;
        close(ready[0]);
    }
    ~HoldingTracer() {
        if (child > 0) {
            kill(child, SIGKILL);
            waitpid(child, nullptr, 0);
        }
    }
    HoldingTracer(HoldingTracer const&) = delete;
    HoldingTracer& operator=(HoldingTracer const&) = delete;

    pid_t child = -1;
    bool holding = false;
};

// A process another program traces can't be stopped. It is marked in the list and a session
// of it is refused with the tracer's name. A session it is taken from goes on where the
// kernel samples its threads; one by stops pauses with that name, counting none of the passes
// it couldn't take as samples, and resumes once the tracer lets go; both said in the log.
TEST_F(SamplingServerTest, ASessionGoesOnOrPausesWhileAnotherProgramTracesTheProcess) {
    LogHook::SetHook(&test::TestHook::Receive);
    bool const perfEventsAllowed = Sampler::Create(target.GetProcessInfo(), Sampler::StackWalk::CallFrames,
                                                   Sampler::Way::PerfEvents)
                                       ->GetWay() == Sampler::Way::PerfEvents;
    for (bool const byStops : {false, true}) {
        SCOPED_TRACE(byStops ? "by stops" : "as usual");
        test::TestHook::Take();
        if (byStops)
            setenv("VESPANE_SAMPLER_WAY", "stops", 1);
        Processes();
        ASSERT_EQ(PostSession(server, SessionBody(target.GetPID(), R"("threadIDs":[],"foldRecursions":true,)"
                                                                   R"("sampleRateHz":1000)")).status,
                  200);
        unsetenv("VESPANE_SAMPLER_WAY");
        ASSERT_TRUE(WaitFor([&] { return StatsJSON()["numSamples"].GetUint64() > 10; }));

        auto tracer = std::make_unique<HoldingTracer>(target.GetPID());
        ASSERT_TRUE(tracer->holding);
        std::string const reason =
            "Process is traced by another program: 'holder' (TracerPid " + std::to_string(tracer->child) + ")";
        std::string const paused = "VeApi: Sampling session 'sampling-target Sampler' paused: " + reason + ".";
        std::string const resumed = "VeApi: Sampling session 'sampling-target Sampler' resumed: the process is no "
                                    "longer traced by another program.";
        if (byStops || !perfEventsAllowed) {
            EXPECT_TRUE(WaitFor([&] { return test::TestHook::Count(paused) == 1; }));
            rapidjson::Document stats = StatsJSON();
            ASSERT_TRUE(stats.HasMember("paused"));
            EXPECT_EQ(stats["paused"].GetString(), reason);
            EXPECT_EQ(stats["achievedRateHz"].GetUint64(), 0u);
            uint64_t const samples = stats["numSamples"].GetUint64();
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            EXPECT_EQ(StatsJSON()["numSamples"].GetUint64(), samples);
        } else {
            // The kernel's last records show each thread where the tracer holds it.
            uint64_t const samples = StatsJSON()["numSamples"].GetUint64();
            EXPECT_TRUE(WaitFor([&] { return StatsJSON()["numSamples"].GetUint64() > samples + 100; }));
            EXPECT_FALSE(StatsJSON().HasMember("paused"));
        }

        rapidjson::Document processes = ParseJSON(Processes());
        rapidjson::Value const* entry = FindEntry(processes, "pid", target.GetPID());
        ASSERT_NE(entry, nullptr);
        EXPECT_TRUE((*entry)["inapt"].GetBool());

        // Once it lets go, the session samples on.
        tracer.reset();
        uint64_t const samples = StatsJSON()["numSamples"].GetUint64();
        EXPECT_TRUE(WaitFor([&] { return StatsJSON()["numSamples"].GetUint64() > samples + 10; }));
        EXPECT_FALSE(StatsJSON().HasMember("paused"));
        EXPECT_EQ(test::TestHook::Count(paused), byStops || !perfEventsAllowed ? 1u : 0u);
        EXPECT_EQ(test::TestHook::Count(resumed), byStops || !perfEventsAllowed ? 1u : 0u);
        EXPECT_TRUE(server.DeleteSession());
    }
    LogHook::SetHook(nullptr);
}

// A new session of a process another program traces is refused with the tracer's name; once
// it lets go, the process can be sampled again.
TEST_F(SamplingServerTest, ASessionOfAProcessAnotherProgramTracesIsRefused) {
    Processes();
    auto tracer = std::make_unique<HoldingTracer>(target.GetPID());
    ASSERT_TRUE(tracer->holding);
    std::string const reason =
        "Process is traced by another program: 'holder' (TracerPid " + std::to_string(tracer->child) + ")";
    test::SessionAnswer const refused = PostSession(server, SessionBody(target.GetPID()));
    EXPECT_EQ(refused.status, 403);
    EXPECT_EQ(refused.text, reason);
    EXPECT_FALSE(instance.GetTCPServerPort());

    tracer.reset();
    rapidjson::Document const processes = ParseJSON(Processes());
    rapidjson::Value const* entry = FindEntry(processes, "pid", target.GetPID());
    ASSERT_NE(entry, nullptr);
    EXPECT_FALSE((*entry)["inapt"].GetBool());
    EXPECT_EQ(PostSession(server, SessionBody(target.GetPID())).status, 200);
    EXPECT_TRUE(WaitFor([&] { return StatsJSON()["numSamples"].GetUint64() > 0; }));
    EXPECT_TRUE(server.DeleteSession());
}

// A session takes its stacks from the kernel's samples where the kernel allows them (it does
// for root at the default perf_event_paranoid), and by stops where the environment asks or
// the kernel refuses (a seccomp filter on the thread that starts the session and those it
// starts); the statistics say which, and every way samples the target.
TEST_F(SamplingServerTest, StatsSayWhetherTheSessionSamplesByPerfEventsOrByStops) {
    Processes();
    bool const perfEventsAllowed = Sampler::Create(target.GetProcessInfo(), Sampler::StackWalk::CallFrames,
                                                   Sampler::Way::PerfEvents)
                                       ->GetWay() == Sampler::Way::PerfEvents;
    enum class Start { AsUsual, AskingForStops, WherePerfEventsAreRefused };
    for (Start const start : {Start::AsUsual, Start::AskingForStops, Start::WherePerfEventsAreRefused}) {
        SCOPED_TRACE(static_cast<int>(start));
        if (start == Start::AskingForStops)
            setenv("VESPANE_SAMPLER_WAY", "stops", 1);
        std::thread([&] {
            if (start == Start::WherePerfEventsAreRefused) {
                ASSERT_TRUE(test::RefusePerfEventsOnThisThread());
            }
            EXPECT_EQ(PostSession(server, SessionBody(target.GetPID())).status, 200);
        }).join();
        unsetenv("VESPANE_SAMPLER_WAY");
        EXPECT_TRUE(WaitFor([&] { return StatsJSON()["numSamples"].GetUint64() > 10; }));
        bool const byEvents = start == Start::AsUsual && perfEventsAllowed;
        EXPECT_EQ(StatsJSON()["sampledBy"].GetString(), std::string(byEvents ? "perfEvents" : "stops"));
        // Every thread the one way: the statistics count the threads of each.
        EXPECT_TRUE(WaitFor([&] {
            rapidjson::Document const stats = StatsJSON();
            uint64_t const threads = stats["numThreads"].GetUint64();
            return threads > 0 && stats["numThreadsByEvents"].GetUint64() == (byEvents ? threads : 0) &&
                   stats["numThreadsByStops"].GetUint64() == (byEvents ? 0 : threads);
        })) << Stats();
        EXPECT_FALSE(StatsJSON().HasMember("stopsCause"));
        // Stops are counted either way: also where the kernel samples the threads, its first
        // pass stops those that slept since before their events were opened.
        EXPECT_GT(StatsJSON()["numStops"].GetUint64(), 0u) << Stats();
        EXPECT_TRUE(server.DeleteSession());
    }
}

// A process whose threads have all ended, though its parent has yet to take its exit status
// (a zombie), gives no samples: its session stops with one line, either way of sampling.
// An ordinary user's session whose locked memory runs out: the threads beyond are counted as
// stopped, and the statistics say why.
TEST(SamplingServerOrdinaryUserTest, StatsSayThatThreadsBeyondTheLockedMemoryAreStopped) {
    KESH_REQUIRE_PRIVATE_NETWORK();
    std::fflush(stdout);
    pid_t const child = fork();
    if (child == 0) {
        [] {
            rlimit const limits{0, 160 * 1024};
            ASSERT_EQ(setrlimit(RLIMIT_MEMLOCK, &limits), 0);
            test::BecomeOrdinaryUser(64102);
            test::SamplingTargetProcess target(16);
            ASSERT_TRUE(target.IsRunning());
            test::TakeTheUsersPerfEventsMemory();
            Instance instance;
            SamplingServer server(instance);
            uint64_t listSize = 0;
            server.GetProcesses(nullptr, listSize);
            ASSERT_EQ(PostSession(server, SessionBody(target.GetPID())).status, 200);
            auto const stats = [&] {
                return ParseJSON(ReadText([&](char8_t* buffer, uint64_t& size) {
                    return server.GetSessionStats(buffer, size);
                }));
            };
            EXPECT_TRUE(WaitFor([&] {
                rapidjson::Document const now = stats();
                return now["numThreads"].GetUint64() >= 20 &&
                       now["numThreadsByEvents"].GetUint64() + now["numThreadsByStops"].GetUint64() ==
                           now["numThreads"].GetUint64();
            }));
            rapidjson::Document const last = stats();
            EXPECT_EQ(last["sampledBy"].GetString(), std::string("perfEvents"));
            EXPECT_GT(last["numThreadsByStops"].GetUint64(), 0u);
            ASSERT_TRUE(last.HasMember("stopsCause"));
            EXPECT_EQ(last["stopsCause"].GetString(), std::string("locked memory"));
            EXPECT_TRUE(server.DeleteSession());
        }();
        std::fflush(stdout);
        _exit(::testing::Test::HasFailure() ? 1 : 0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST_F(SamplingServerTest, ASessionStopsOnceItsProcessHasEndedThoughNotReaped) {
    LogHook::SetHook(&test::TestHook::Receive);
    for (bool const byStops : {false, true}) {
        SCOPED_TRACE(byStops ? "by stops" : "as usual");
        test::TestHook::Take();
        test::ChildProcess shell({"sh", "-c", "read line; echo ending"});
        ASSERT_GT(shell.GetPID(), 0);
        Processes();
        if (byStops)
            setenv("VESPANE_SAMPLER_WAY", "stops", 1);
        test::SessionAnswer const answer = PostSession(server, SessionBody(static_cast<uint64_t>(shell.GetPID())));
        unsetenv("VESPANE_SAMPLER_WAY");
        ASSERT_EQ(answer.status, 200) << answer.text;
        ASSERT_TRUE(WaitFor([&] { return StatsJSON()["numSamples"].GetUint64() > 10; }));

        ASSERT_TRUE(shell.WriteLine("end"));
        ASSERT_EQ(shell.ReadLine(), "ending");
        std::string const line = "VeApi: Sampling session '" + answer.text + "' stopped: the process has ended.";
        EXPECT_TRUE(WaitFor([&] { return test::TestHook::Count(line) == 1; }));
        rapidjson::Document const stats = StatsJSON();
        ASSERT_TRUE(stats.HasMember("stopped"));
        EXPECT_STREQ(stats["stopped"].GetString(), "the process has ended");
        // It samples no thread any more, neither way: the counts add up.
        EXPECT_EQ(stats["numThreads"].GetUint64(), 0u) << Stats();
        EXPECT_EQ(stats["numThreadsByEvents"].GetUint64(), 0u);
        EXPECT_EQ(stats["numThreadsByStops"].GetUint64(), 0u);
        uint64_t const samples = stats["numSamples"].GetUint64();
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        EXPECT_EQ(StatsJSON()["numSamples"].GetUint64(), samples);
        EXPECT_TRUE(server.DeleteSession());
    }
    LogHook::SetHook(nullptr);
}

TEST(SamplingServerLifetimeTest, DestroyingTheInstanceEndsTheSessionFirst) {
    KESH_REQUIRE_PRIVATE_NETWORK();
    test::SamplingTargetProcess target;
    ASSERT_TRUE(target.IsRunning());
    auto instance = std::make_unique<Instance>();
    IVeApiSamplingServer* server = instance->GetSamplingServer();
    ASSERT_NE(server, nullptr);
    EXPECT_EQ(instance->GetSamplingServer(), server);
    uint64_t size = 0;
    server->GetProcesses(nullptr, size);
    ASSERT_EQ(PostSession(*server, SessionBody(target.GetPID())).status, 200);
    instance.reset();
    EXPECT_FALSE(target.HasStoppedOrTracedThread());
    EXPECT_TRUE(target.Responds());
}

// Whether the thread waits for its vforked child, which ends only when told to: a call made
// meanwhile that waited for the thread would not have returned (nor would it, while the
// child lives).
bool IsParked(uint64_t pid, uint64_t tid) {
    std::optional<ProcStat> const stat =
        ReadProcStat("/proc/" + std::to_string(pid) + "/task/" + std::to_string(tid) + "/stat");
    return stat && stat->state == 'D';
}

TEST_F(SamplingServerTest, AThreadParkedInVforkHoldsUpNoCall) {
    Processes();
    std::string const answer = target.Ask("vfork");
    ASSERT_EQ(answer.rfind("vforked ", 0), 0u) << answer;
    uint64_t const vforker = std::stoull(answer.substr(8));

    // 1. The thread list gives up looking where the parked thread is.
    std::string const threads = Threads(target.GetPID());
    EXPECT_TRUE(IsParked(target.GetPID(), vforker));
    rapidjson::Document const list = ParseJSON(threads);
    rapidjson::Value const* parked = FindEntry(list, "tid", vforker);
    ASSERT_NE(parked, nullptr) << threads;
    EXPECT_STREQ((*parked)["location"].GetString(), "Unknown");
    EXPECT_FALSE(target.HasStoppedOrTracedThread());

    // 2. A session that follows every thread samples the others meanwhile.
    ASSERT_EQ(PostSession(server, SessionBody(target.GetPID())).status, 200);
    auto const samplesPass = [&](uint64_t count) {
        return WaitFor([&] { return StatsJSON()["numSamples"].GetUint64() >= count; });
    };
    EXPECT_TRUE(samplesPass(50));
    EXPECT_TRUE(IsParked(target.GetPID(), vforker));

    // 3. When the child ends, the thread comes out of its wait and runs to its end, which
    //    the answer waits for: it is not left stopped. (While the session runs, its own
    //    looks stop threads for a moment.)
    EXPECT_EQ(target.Ask("vforkend"), "vforkended");
    EXPECT_TRUE(samplesPass(StatsJSON()["numSamples"].GetUint64() + 50));

    // 4. With a thread parked again, the session ends and leaves nothing traced; the thread
    //    runs on once its child ends.
    std::string const again = target.Ask("vfork");
    ASSERT_EQ(again.rfind("vforked ", 0), 0u) << again;
    uint64_t const second = std::stoull(again.substr(8));
    EXPECT_TRUE(samplesPass(StatsJSON()["numSamples"].GetUint64() + 50));
    EXPECT_TRUE(server.DeleteSession());
    EXPECT_TRUE(IsParked(target.GetPID(), second));
    EXPECT_TRUE(WaitFor([&] { return !target.HasStoppedOrTracedThread(); }));
    EXPECT_EQ(target.Ask("vforkend"), "vforkended");
    EXPECT_FALSE(target.HasStoppedOrTracedThread());
    EXPECT_TRUE(target.Responds());
}

// Memory that runs out inside a cycle: the third cycle of any session throws.
std::atomic<int> cyclesBeforeFailure{0};
void FailThirdCycle() {
    if (cyclesBeforeFailure.fetch_add(1) == 2)
        throw std::bad_alloc();
}

TEST_F(SamplingServerTest, AFailureOnTheSessionThreadEndsTheSessionWithOneLine) {
    LogHook::SetHook(&test::TestHook::Receive);
    test::TestHook::Take();
    cyclesBeforeFailure = 0;
    SamplerThread::SetCycleHookForTesting(&FailThirdCycle);
    Processes();
    ASSERT_EQ(PostSession(server, SessionBody(target.GetPID())).status, 200);

    // The host process lives on; the session stops sampling after its second cycle. The
    // first had no thread to sample yet (the process's threads are listed at its end), so at
    // most one sample was taken: none where the second cycle's stop of the thread was still
    // pending, as it may be on a loaded machine.
    ASSERT_TRUE(WaitFor([] { return test::TestHook::Count(
                                        "VeApi: Sampling session 'sampling-target Sampler' ended, its thread failed: "
                                        "std::bad_alloc") == 1; }));
    uint64_t const taken = StatsJSON()["numSamples"].GetUint64();
    EXPECT_LE(taken, 1u);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(StatsJSON()["numSamples"].GetUint64(), taken);
    SamplerThread::SetCycleHookForTesting(nullptr);

    // It ends as any session does, its output with it, and the next one runs.
    EXPECT_TRUE(server.DeleteSession());
    EXPECT_TRUE(WaitFor([&] { return !instance.GetTCPServerPort(); }));
    EXPECT_EQ(test::TestHook::Take().size(), 1u);
    ASSERT_EQ(PostSession(server, SessionBody(target.GetPID())).status, 200);
    EXPECT_TRUE(WaitFor([&] { return StatsJSON()["numSamples"].GetUint64() > 1; }));
    EXPECT_TRUE(server.DeleteSession());
    LogHook::SetHook(nullptr);
}

TEST(SamplerThreadTest, AnEmptyNameSetsUpNothing) {
    Instance instance;
    test::SamplingTargetProcess target;
    ASSERT_TRUE(target.IsRunning());
    SessionSettings settings;
    settings.process = target.GetProcessInfo();
    EXPECT_EQ(SamplerThread::Create(instance, settings), nullptr);
    EXPECT_FALSE(instance.GetTCPServerPort());
}

}  // namespace
}  // namespace kesh
