#include "VeApi/Internal/EventClock.h"

#include <gtest/gtest.h>

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <chrono>
#include <thread>
#include <vector>

namespace kesh {
namespace {

// A reading of the clock between two readings of the steady clock, with the allowed error.
struct Bracket {
    Time before;
    Time reading;
    Time after;
};

Bracket ReadBetween(EventClock& clock) {
    Bracket bracket;
    bracket.before = Time::Now();
    bracket.reading = clock.Now();
    bracket.after = Time::Now();
    return bracket;
}

bool Agrees(Bracket const& bracket, Time tolerance) {
    return bracket.reading >= bracket.before - tolerance && bracket.reading <= bracket.after + tolerance;
}

// On a processor without an invariant counter, or told not to use it, the clock is the steady
// clock itself: every reading lies between the steady readings around it.
TEST(EventClockTest, FallsBackToTheSteadyClock) {
    EventClock steady(false);
    EXPECT_FALSE(steady.UsesCounter());
    for (int i = 0; i < 1000; ++i) {
        Bracket const bracket = ReadBetween(steady);
        ASSERT_TRUE(Agrees(bracket, Time())) << "reading " << i;
    }
    EXPECT_EQ(EventClock(true).UsesCounter(), EventClock::HasInvariantCounter());
    EXPECT_EQ(EventClock::Get().UsesCounter(), EventClock::HasInvariantCounter());
}

// Readings taken one after another on different threads, each thread held to its own core,
// never go back: each thread reads the newest reading of any thread, then the clock. The run
// spans the first measurements of a new clock, when its lines change most.
TEST(EventClockTest, NeverGoesBackAcrossThreadsAndCores) {
    if (!EventClock::HasInvariantCounter())
        GTEST_SKIP() << "no invariant time-stamp counter";
    EventClock clock(true);
    ASSERT_TRUE(clock.UsesCounter());
    int const numThreads = static_cast<int>(std::clamp(std::thread::hardware_concurrency(), 2u, 8u));
    std::atomic<int64_t> newest{clock.Now().GetNanos()};
    std::atomic<int> backwards{0};
    std::barrier start(numThreads);
    auto const until = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
    std::vector<std::thread> threads;
    for (int t = 0; t < numThreads; ++t) {
        threads.emplace_back([&, t] {
            cpu_set_t cores;
            CPU_ZERO(&cores);
            CPU_SET(t, &cores);
            // A core that isn't ours to use leaves the thread where the system puts it.
            pthread_setaffinity_np(pthread_self(), sizeof(cores), &cores);
            start.arrive_and_wait();
            int64_t own = 0;
            for (int i = 0; (i & 1023) != 0 || std::chrono::steady_clock::now() < until; ++i) {
                int64_t seen = newest.load(std::memory_order_acquire);
                int64_t const now = clock.Now().GetNanos();
                if (now < seen || now < own)
                    backwards.fetch_add(1, std::memory_order_relaxed);
                own = now;
                while (seen < now && !newest.compare_exchange_weak(seen, now, std::memory_order_acq_rel)) {
                }
            }
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(backwards.load(), 0);
}

// Readings in a thread's own order never go back on any thread, while the threads, more than
// there are cores, move from core to core and the clock takes its first lines, which change
// most. A thread reads twice in a row, as an activity's start and stop, then at times gives
// way; each reads for 300 ms and at least kMinPairs pairs, however slowly it runs.
TEST(EventClockTest, ThreadOrderReadingsNeverGoBackOnAThread) {
    if (!EventClock::HasInvariantCounter())
        GTEST_SKIP() << "no invariant time-stamp counter";
    constexpr int kMinPairs = 10'000;
    EventClock clock(true);
    ASSERT_TRUE(clock.UsesCounter());
    int const numThreads = static_cast<int>(2 * std::clamp(std::thread::hardware_concurrency(), 2u, 8u));
    std::atomic<int> backwards{0};
    auto const until = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
    std::vector<std::thread> threads;
    for (int t = 0; t < numThreads; ++t) {
        threads.emplace_back([&] {
            int64_t last = clock.NowInThreadOrder().GetNanos();
            for (int i = 0; i < kMinPairs || std::chrono::steady_clock::now() < until; ++i) {
                int64_t const start = clock.NowInThreadOrder().GetNanos();
                int64_t const stop = clock.NowInThreadOrder().GetNanos();
                if (start < last || stop < start)
                    backwards.fetch_add(1, std::memory_order_relaxed);
                last = stop;
                if ((i & 63) == 0)
                    std::this_thread::yield();
            }
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(backwards.load(), 0);
}

// Over a few seconds of readings, through the measurements at doubling intervals and several
// at the longest one, every reading lies within a microsecond of the steady readings around
// it. (The benchmark of the clock shows the same over a minute.)
TEST(EventClockTest, AgreesWithTheSteadyClockWithinAMicrosecond) {
    if (!EventClock::HasInvariantCounter())
        GTEST_SKIP() << "no invariant time-stamp counter";
    EventClock clock(true);
    ASSERT_TRUE(clock.UsesCounter());
    constexpr Time kTolerance = Time::FromMicros(1);
    Time const end = Time::Now() + Time::FromSeconds(3);
    int readings = 0;
    int far = 0;
    Bracket worst{};
    while (Time::Now() < end) {
        for (int i = 0; i < 100; ++i, ++readings) {
            Bracket const bracket = ReadBetween(clock);
            // A bracket this wide had the thread held up between its readings: it shows the
            // scheduler, not the clock.
            if (bracket.after - bracket.before > kTolerance)
                continue;
            if (!Agrees(bracket, kTolerance)) {
                ++far;
                worst = bracket;
            }
        }
        std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
    EXPECT_GT(readings, 1000);
    EXPECT_EQ(far, 0) << "e.g. " << worst.reading.GetNanos() << " between " << worst.before.GetNanos() << " and "
                      << worst.after.GetNanos();
}

}  // namespace
}  // namespace kesh
