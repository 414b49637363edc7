/*
 * Runs small thread classes through start, stop and restart, and checks how names are shortened
 * for the operating system. One class wakes and ends on request, one ends by itself, and one
 * ignores requests until a gate opens. Together they cover a stop that succeeds, one that finds
 * the thread already ended, and one that runs out of time. The last case also routes the threading
 * log into globals, which the test resets around its use.
 */
#include "kesh-core/Threading/Thread.h"
#include "kesh-core/Threading/ThreadUtils.h"
#include "kesh-core/Threading/ThreadingLog.h"
#include "kesh-core/tests/WaitUntil.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <pthread.h>

#include <atomic>
#include <mutex>

namespace kesh {
namespace {

// Waits on its wake event between passes and ends when asked.
class CooperativeThread : public Thread {
public:
    explicit CooperativeThread(String threadName) : Thread(std::move(threadName)) {}
    // Stopping belongs in the most derived destructor: Run uses this class's members, which are
    // already gone when the base destructor runs.
    ~CooperativeThread() override { Stop(kWaitForever); }

    std::atomic<int> passes{0};
    // A plain string written by the thread, so the test reads it only after the thread was
    // stopped.
    std::string osName;

protected:
    void Run() override {
        char buffer[64] = {};
        pthread_getname_np(pthread_self(), buffer, sizeof(buffer));
        osName = buffer;
        // The condition is checked again after each wait, so a timeout just leads to another pass
        // and a stop request ends the loop.
        while (!IsStopRequested()) {
            ++passes;
            GetWakeEvent().WaitForTrigger(60'000);
        }
    }
};

TEST(ThreadTest, StopsCooperativelyAndStartsAgain) {
    CooperativeThread thread("TCPServerDiscoveryService");
    EXPECT_TRUE(thread.TryStop(0));  // never started
    // The second round proves that Start clears the earlier stop request; with the request still
    // set, Run would end without a single pass.
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        thread.Start();
        ASSERT_TRUE(test::WaitUntil([&] { return thread.passes > 0; }));
        EXPECT_TRUE(thread.IsRunning());
        // The wait of a minute ends as soon as the stop request wakes the thread.
        EXPECT_TRUE(thread.TryStop(20'000));
        EXPECT_FALSE(thread.IsRunning());
        EXPECT_TRUE(thread.IsStopRequested());
        // Without this reset the next round's wait would be satisfied by the old count before the
        // new thread had run.
        thread.passes = 0;
    }
    // The system keeps 15 bytes of the name, while GetName still returns all of it.
    EXPECT_EQ(thread.osName, "TCPServerDiscov");
    EXPECT_EQ(thread.GetName(), "TCPServerDiscoveryService");
}

TEST(ThreadTest, ZeroBudgetLeavesTheThreadRunningWithoutAsking) {
    CooperativeThread thread("Zero");
    thread.Start();
    ASSERT_TRUE(test::WaitUntil([&] { return thread.passes > 0; }));
    // A budget of 0 only asks whether the thread has ended already.
    EXPECT_FALSE(thread.TryStop(0));
    EXPECT_TRUE(thread.IsRunning());
    EXPECT_FALSE(thread.IsStopRequested());
    EXPECT_TRUE(thread.Stop(20'000));
}

// Runs once and ends on its own.
class OneShotThread : public Thread {
public:
    OneShotThread() : Thread("OneShot") {}
    ~OneShotThread() override { Stop(kWaitForever); }

protected:
    void Run() override {}
};

TEST(ThreadTest, ThreadThatEndedOnItsOwnIsJoinedByTryStop) {
    OneShotThread thread;
    thread.Start();
    ASSERT_TRUE(test::WaitUntil([&] { return !thread.IsRunning(); }));
    // Run has returned, so even a budget of 0 is enough to join, and the object can then be
    // started again.
    EXPECT_TRUE(thread.TryStop(0));
    thread.Start();
    EXPECT_TRUE(thread.TryStop(Thread::kWaitForever));
}

// Ignores stop requests until a gate opens.
class StubbornThread : public Thread {
public:
    // Only a reference is kept, so the gate must be declared before the thread and outlive it.
    explicit StubbornThread(WaitableEvent const& gateToWaitFor) : Thread("Stubborn"), gate(gateToWaitFor) {}
    ~StubbornThread() override { Stop(kWaitForever); }

    std::atomic<bool> started{false};

protected:
    void Run() override {
        started = true;
        gate.WaitForTrigger();
    }

private:
    WaitableEvent const& gate;
};

std::mutex logMutex;
std::vector<std::string> loggedLines;
// Set before the sink is installed and cleared after it is removed.
WaitableEvent const* gateToOpenOnLog = nullptr;

// Keeps only errors, but opens the gate on a line of any severity.
void CaptureLog(ThreadingLog::Severity severity, String const& line) {
    std::lock_guard lock(logMutex);
    if (severity == ThreadingLog::Severity::Error)
        loggedLines.push_back(line.GetStdString());
    if (gateToOpenOnLog != nullptr)
        gateToOpenOnLog->Trigger();
}

TEST(ThreadTest, StopThatRunsOutOfTimeIsLoggedAndWaitsInsteadOfCancelling) {
    loggedLines.clear();
    WaitableEvent gate(true);
    StubbornThread thread(gate);
    thread.Start();
    ASSERT_TRUE(test::WaitUntil([&] { return thread.started.load(); }));
    EXPECT_FALSE(thread.TryStop(20));
    EXPECT_TRUE(thread.IsRunning());

    // The thread may end only once the failure was reported: Stop must then still join it.
    gateToOpenOnLog = &gate;
    ThreadingLog::SetSink(CaptureLog);
    // The order is: 10 ms pass, the error is logged, the sink opens the gate, Run returns, and
    // Stop joins. The result is still false because the budget was exceeded, although the thread
    // has ended.
    EXPECT_FALSE(thread.Stop(10));
    ThreadingLog::SetSink(nullptr);
    gateToOpenOnLog = nullptr;

    EXPECT_FALSE(thread.IsRunning());
    ASSERT_EQ(loggedLines.size(), 1u);
    EXPECT_THAT(loggedLines[0], testing::MatchesRegex(
        R"(Thread\.cpp\(Ln\.[0-9]+\): Thread 'Stubborn' did not stop within 10 ms; waiting for it to end\.)"));
}

TEST(ThreadUtilsTest, OSNameIsCutAtACharacterBoundary) {
    struct Case { char const* name; char const* osName; };
    // The limit is 15 bytes plus the terminator. "Task Thread #12" is exactly 15 bytes and stays
    // whole; 13 letters and a four-byte character make 17, so the whole character is dropped
    // instead of leaving broken UTF-8.
    Case const cases[] = {
        {"", ""},
        {"Task Thread #12", "Task Thread #12"},
        {"Task Thread #123", "Task Thread #12"},
        {"DirectoryWatcher: /tmp", "DirectoryWatche"},
        // 14 ASCII bytes and a two-byte character: the character does not fit.
        {"abcdefghijklmn\xC3\xA9", "abcdefghijklmn"},
        // Five three-byte characters fill exactly 15 bytes.
        {"\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC",
         "\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC"},
        // A four-byte character straddling the limit.
        {"abcdefghijklm\xF0\x9F\x98\x80", "abcdefghijklm"},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ThreadUtils::GetOSThreadName(c.name), c.osName);
    }
}

}  // namespace
}  // namespace kesh
