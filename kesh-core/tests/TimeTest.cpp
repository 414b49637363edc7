/*
 * Pins down the arithmetic of a time value held as whole nanoseconds: conversion to coarser units,
 * rounding, remainder and ordering. Further tests check that the clock never runs backwards and
 * that thread identifiers can be compared and hashed. Most cases use fixed numbers, so a change in
 * rounding shows up as an exact mismatch.
 */
#include "kesh-core/ThreadID.h"
#include "kesh-core/Time.h"

#include <gtest/gtest.h>

#include <thread>
#include <unordered_set>

namespace kesh {
namespace {

TEST(TimeTest, IntegerViewsTruncateTowardZero) {
    struct Case { Time time; int64_t seconds; int64_t millis; int64_t micros; Time floored; };
    // Negative values round toward zero too: -1500 ms gives -1 s, not -2 s, and FlooredToSecond
    // follows the same rule. 999 ns is less than a microsecond and gives 0 in all three units.
    Case const cases[] = {
        {Time::FromMillis(1500), 1, 1500, 1'500'000, Time::OneSecond()},
        {Time::FromMillis(-1500), -1, -1500, -1'500'000, -Time::OneSecond()},
        {Time(999), 0, 0, 0, Time::Zero()},
        {Time(-999), 0, 0, 0, Time::Zero()},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.time.GetNanos());
        EXPECT_EQ(c.time.GetSeconds(), c.seconds);
        EXPECT_EQ(c.time.GetMillis(), c.millis);
        EXPECT_EQ(c.time.GetMicros(), c.micros);
        EXPECT_EQ(c.time.FlooredToSecond(), c.floored);
    }
    EXPECT_EQ(Time::FromSeconds(2), Time::FromMicros(2'000'000));
}

TEST(TimeTest, FloatViewsGoThroughSinglePrecision) {
    EXPECT_EQ(Time::FromSeconds(2).GetSecondsf(), 2.0f);
    EXPECT_EQ(Time(1'500'000).GetMillisf(), 1.5f);
    // Near one million, floats are 0.0625 apart. The nearest float to 0.001 is slightly too large,
    // so 1e9 ns times it lands one step above the exact value.
    EXPECT_EQ(Time::OneSecond().GetMicrosf(), 1000000.0625f);
    EXPECT_EQ(Time(3).GetNanosf(), 3.0f);
    EXPECT_EQ(Time(1) / Time(4), 0.25f);
}

TEST(TimeTest, ArithmeticAndRemainder) {
    struct Case { int64_t dividend; int64_t divisor; int64_t remainder; };
    // The remainder takes the sign of the dividend, and a divisor of 0 returns the dividend
    // unchanged instead of performing an undefined integer division.
    Case const cases[] = {{10, 3, 1}, {-10, 3, -1}, {7, 0, 7}};
    for (Case const& c : cases) {
        SCOPED_TRACE(c.dividend);
        EXPECT_EQ((Time(c.dividend) % Time(c.divisor)).GetNanos(), c.remainder);
        Time inPlace(c.dividend);
        inPlace %= Time(c.divisor);
        EXPECT_EQ(inPlace.GetNanos(), c.remainder);
    }
    Time scaled(3);
    // Scaling cuts the fraction off: 3 * 0.5 = 1.5 becomes 1, and -7 / 2 = -3.5 becomes -3.
    scaled *= 0.5f;
    EXPECT_EQ(scaled.GetNanos(), 1);
    Time divided(-7);
    divided /= 2.0f;
    EXPECT_EQ(divided.GetNanos(), -3);
    Time sum = Time(5);
    sum += Time(2);
    sum -= Time(10);
    EXPECT_EQ(sum, Time(-3));
    EXPECT_EQ(-sum + Time(1) - Time(2), Time(2));
}

TEST(TimeTest, LimitsAndOrdering) {
    EXPECT_LT(Time::Min(), Time(-1'000'000'000'000));
    EXPECT_GT(Time::Max(), Time(1'000'000'000'000));
    EXPECT_EQ(Time::Zero(), Time());
    EXPECT_LE(Time(1), Time(1));
    EXPECT_NE(Time(1), Time(2));
}

TEST(TimeTest, NowCountsFromLoadAndNeverDecreases) {
    Time const first = Time::Now();
    EXPECT_GT(first, Time::Zero());
    // Loaded moments ago: well under a minute, whatever the machine.
    EXPECT_LT(first, Time::FromSeconds(60));
    Time previous = first;
    for (int i = 0; i < 1000; ++i) {
        Time const now = Time::Now();
        // Equal readings are allowed, since the clock may not advance between two calls.
        ASSERT_GE(now, previous);
        previous = now;
    }
}

TEST(ThreadIDTest, IdentifiesThreads) {
    EXPECT_EQ(ThreadID(42), ThreadID(42));
    EXPECT_EQ(ThreadID::Hash(ThreadID(42)), ThreadID::Hash(ThreadID(42)));
    ThreadID const self = ThreadID::GetCurrentThreadID();
    EXPECT_NE(ThreadID(), self);
    EXPECT_EQ(self, ThreadID::GetCurrentThreadID());
    ThreadID other;
    // The join comes before the comparison, so the write to the captured variable is complete.
    std::thread([&] { other = ThreadID::GetCurrentThreadID(); }).join();
    EXPECT_NE(other, self);

    // The hash is a function pointer, so it has to be passed in; a default-constructed one would
    // be null. The 4 is just the initial bucket count.
    std::unordered_set<ThreadID, decltype(&ThreadID::Hash)> set(4, &ThreadID::Hash);
    set.insert(self);
    EXPECT_EQ(set.count(ThreadID(self.GetNumber())), 1u);
}

}  // namespace
}  // namespace kesh
