/*
 * Drives timers by calling Update by hand and counts the callbacks that reach each observer.
 * Creating a timer ties an interval to an observer and returns an identifier, which is later used
 * to destroy it. Callbacks run inside Update and may themselves create or destroy timers, so
 * several tests change the set of timers in the middle of a pass. Where exact timing matters, the
 * test passes the time to Update instead of sleeping.
 */
#include "kesh-core/Threading/TimerManager.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <thread>
#include <vector>

namespace kesh {
namespace {

// The call is counted before the hook runs, so a hook can read the number of the current call.
struct CountingTimer final : ObserverTimer {
    int calls = 0;
    std::function<void()> onCall;
    void TimerCallback() override {
        ++calls;
        if (onCall)
            onCall();
    }
};

// The owner's side of a registration, as a display output keeps its re-creation timer.
TEST(TimerManagerTest, ObserverKeepsItsRegistrationAndMustDropItBeforeItGoes) {
    TimerManager timers;
    auto observer = std::make_unique<CountingTimer>();
    // The observer records both its identifier and its manager; with these it can later end its
    // own registration.
    observer->timerID = timers.CreateTimer(Time::Zero(), *observer);
    observer->timerManager = &timers;
    timers.Update();
    EXPECT_EQ(observer->calls, 1);

    // The threadsafe style runs the death test in a freshly started process. The reset below
    // therefore happens only in that child, and the observer here is still alive afterwards.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(observer.reset(), "a timer observer was destroyed while its timer is registered");

    // The timer is destroyed first because that needs the stored manager and identifier; only then
    // are the fields cleared, after which the observer may go. The last Update shows that the
    // manager no longer reaches for it.
    observer->timerManager->DestroyTimer(observer->timerID);
    observer->timerManager = nullptr;
    observer->timerID = TimerID();
    observer.reset();
    timers.Update();
}

TEST(TimerManagerTest, IdentifiersStartAtOneAndAreNeverReused) {
    TimerManager timers;
    CountingTimer observer;
    EXPECT_EQ(timers.CreateTimer(Time::Zero(), observer), TimerID{1});
    TimerID const second = timers.CreateTimer(Time::Zero(), observer);
    EXPECT_EQ(second, TimerID{2});
    timers.DestroyTimer(second);
    // Number 2 is free again but is not handed out, so a stale identifier can't hit a newer timer.
    EXPECT_EQ(timers.CreateTimer(Time::Zero(), observer), TimerID{3});
}

TEST(TimerManagerTest, DueTimeCountsFromTheUpdateThatFired) {
    TimerManager timers;
    CountingTimer observer;
    Time const before = Time::Now();
    timers.CreateTimer(Time::OneSecond(), observer);
    Time const after = Time::Now();
    // Due between before + 1 s and after + 1 s.
    struct Step { Time update; int callsAfter; };
    // The firing at after + 1500 ms sets the next due time to after + 2500 ms: 2400 is too early,
    // and 2500 fires because reaching the due time is enough. The firing at 10'000 moves it to
    // 11'000, so repeating the same time does nothing.
    Step const steps[] = {
        {before + Time::FromMillis(500), 0},
        {after + Time::FromMillis(1500), 1},     // late: fires once, next due at this update + 1 s
        {after + Time::FromMillis(1600), 1},     // not at the old due time + 1 s
        {after + Time::FromMillis(2400), 1},
        {after + Time::FromMillis(2500), 2},
        {after + Time::FromMillis(10'000), 3},   // far too late still fires only once
        {after + Time::FromMillis(10'000), 3},
    };
    for (Step const& step : steps) {
        SCOPED_TRACE((step.update - after).GetMillis());
        timers.Update(step.update);
        EXPECT_EQ(observer.calls, step.callsAfter);
    }
}

TEST(TimerManagerTest, ZeroIntervalFiresOnEveryUpdate) {
    TimerManager timers;
    CountingTimer observer;
    timers.CreateTimer(Time::Zero(), observer);
    for (int i = 1; i <= 3; ++i) {
        timers.Update();
        EXPECT_EQ(observer.calls, i);
    }
}

TEST(TimerManagerTest, DestroyedTimersNeverFireAgain) {
    TimerManager timers;
    CountingTimer notTakenIn, destroysOther, victim, destroysItself;
    // Destroyed before the first Update, so it must not fire even once.
    timers.DestroyTimer(timers.CreateTimer(Time::Zero(), notTakenIn));
    timers.CreateTimer(Time::Zero(), destroysOther);
    TimerID const victimID = timers.CreateTimer(Time::Zero(), victim);
    TimerID const selfID = timers.CreateTimer(Time::Zero(), destroysItself);
    // This timer was created before the victim and fires first, so the victim is removed within
    // the same pass before its turn. The second Update destroys the same identifier again, which
    // has no effect.
    destroysOther.onCall = [&] { timers.DestroyTimer(victimID); };
    destroysItself.onCall = [&] { timers.DestroyTimer(selfID); };
    // An identifier that was never handed out is ignored.
    timers.DestroyTimer(TimerID{999});

    timers.Update();
    timers.Update();
    EXPECT_EQ(notTakenIn.calls, 0);
    EXPECT_EQ(destroysOther.calls, 2);
    EXPECT_EQ(victim.calls, 0);
    EXPECT_EQ(destroysItself.calls, 1);
}

TEST(TimerManagerTest, CallbackMayCreateTimersForTheNextUpdate) {
    TimerManager timers;
    CountingTimer creator, created;
    creator.onCall = [&] {
        // Without this condition the second Update would create another timer.
        if (creator.calls == 1)
            timers.CreateTimer(Time::Zero(), created);
    };
    timers.CreateTimer(Time::Zero(), creator);
    timers.Update();
    // A timer created during a pass waits for the next one, even with an interval of zero.
    EXPECT_EQ(created.calls, 0);
    timers.Update();
    EXPECT_EQ(created.calls, 1);
}

TEST(TimerManagerTest, TimersCreatedOnManyThreadsGetDistinctIdentifiers) {
    TimerManager timers;
    CountingTimer observer;
    constexpr int kThreads = 4;
    constexpr int kPerThread = 100;
    // The outer vector has its full size before the threads start, and each thread appends only to
    // its own inner vector, so the manager is the only object they change together.
    std::vector<std::vector<TimerID>> ids(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // The index is captured by value because the loop changes it while the threads run.
        threads.emplace_back([&, t] {
            for (int i = 0; i < kPerThread; ++i)
                ids[t].push_back(timers.CreateTimer(Time::Zero(), observer));
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    // Identifiers run from 1 to 400, so 401 entries let each one serve directly as an index. The
    // range assertions below keep a wrong identifier from reading outside the vector.
    std::vector<bool> seen(kThreads * kPerThread + 1, false);
    for (auto const& perThread : ids) {
        for (TimerID id : perThread) {
            ASSERT_GE(id.value, 1u);
            ASSERT_LE(id.value, static_cast<uint32_t>(kThreads * kPerThread));
            EXPECT_FALSE(seen[id.value]);
            seen[id.value] = true;
        }
    }
    timers.Update();
    EXPECT_EQ(observer.calls, kThreads * kPerThread);
}

}  // namespace
}  // namespace kesh
