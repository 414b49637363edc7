/*
 * Exercises WaitableEvent in its auto-reset and manual-reset forms, with timed and untimed waits.
 * Tests that need a blocked thread start it, poll GetNumWaiters until the thread is counted, and
 * only then call Trigger, so the outcome does not depend on scheduling. A wait with a time-out of
 * 0 serves as a poll that also consumes a pending auto-reset trigger.
 */
#include "kesh-core/Threading/WaitableEvent.h"
#include "kesh-core/tests/WaitUntil.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

namespace kesh {
namespace {

TEST(WaitableEventTest, TriggerReleasesEveryWaiter) {
    struct Case { bool manualReset; bool timedWaits; };
    Case const cases[] = {{false, false}, {false, true}, {true, false}, {true, true}};
    for (Case const& c : cases) {
        SCOPED_TRACE(testing::Message() << "manual " << c.manualReset << ", timed " << c.timedWaits);
        WaitableEvent event(c.manualReset);
        std::vector<std::thread> waiters;
        std::atomic<int> released{0};
        for (int i = 0; i < 3; ++i) {
            waiters.emplace_back([&] {
                if (c.timedWaits ? event.WaitForTrigger(60'000) : event.WaitForTrigger())
                    ++released;
            });
        }
        // All three must be counted before the trigger: a thread arriving after the last waiter
        // had cleared an auto-reset event would block again.
        ASSERT_TRUE(test::WaitUntil([&] { return event.GetNumWaiters() == 3; }));
        event.Trigger();
        for (std::thread& waiter : waiters)
            waiter.join();
        EXPECT_EQ(released, 3);
        // The last waiter to leave clears an auto-reset event; a manual-reset one stays set.
        EXPECT_EQ(event.IsTriggered(), c.manualReset);
        // Polling twice shows that a manual-reset event survives a successful wait.
        EXPECT_EQ(event.WaitForTrigger(0), c.manualReset);
        EXPECT_EQ(event.WaitForTrigger(0), c.manualReset);
    }
}

TEST(WaitableEventTest, TriggerWithoutWaiterLetsExactlyTheNextOneThrough) {
    WaitableEvent event;
    EXPECT_FALSE(event.WaitForTrigger(0));
    event.Trigger();
    // Asking twice shows that the query does not consume the trigger; the wait after it does.
    EXPECT_TRUE(event.IsTriggered());
    EXPECT_TRUE(event.IsTriggered());
    EXPECT_TRUE(event.WaitForTrigger());
    EXPECT_FALSE(event.IsTriggered());
    EXPECT_FALSE(event.WaitForTrigger(1));
}

TEST(WaitableEventTest, TimedWaitLastsAtLeastItsTimeOutAndDoesNotClear) {
    WaitableEvent event;
    auto const start = std::chrono::steady_clock::now();
    EXPECT_FALSE(event.WaitForTrigger(30));
    // The steady clock cannot be set back, so the measured time is reliable.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(30));
    // A wait that timed out must also take itself off the waiter count.
    EXPECT_EQ(event.GetNumWaiters(), 0u);
}

TEST(WaitableEventTest, TimedWaitSeesTriggerFromAnotherThread) {
    WaitableEvent event;
    bool result = false;
    // The time-out is far longer than the polling limit of 20 seconds, so a true result comes from
    // the trigger.
    std::thread waiter([&] { result = event.WaitForTrigger(60'000); });
    ASSERT_TRUE(test::WaitUntil([&] { return event.GetNumWaiters() == 1; }));
    event.Trigger();
    // The join must come before the read of result, which is a plain bool written by the other
    // thread.
    waiter.join();
    EXPECT_TRUE(result);
    EXPECT_FALSE(event.IsTriggered());
}

// The live reader's hand-over: the consumer resets the data event when it takes the bytes,
// so its next wait blocks until the producer triggers again.
TEST(WaitableEventTest, ResetClearsAManualEventUntilTheNextTrigger) {
    WaitableEvent dataReceived(true);
    dataReceived.Trigger();
    EXPECT_TRUE(dataReceived.WaitForTrigger(0));
    dataReceived.Reset();
    EXPECT_FALSE(dataReceived.IsTriggered());
    EXPECT_FALSE(dataReceived.WaitForTrigger(1));

    bool result = false;
    std::thread consumer([&] { result = dataReceived.WaitForTrigger(60'000); });
    ASSERT_TRUE(test::WaitUntil([&] { return dataReceived.GetNumWaiters() == 1; }));
    dataReceived.Trigger();
    consumer.join();
    EXPECT_TRUE(result);
    // The consumer's successful wait leaves the event set; only Reset clears a manual one.
    EXPECT_TRUE(dataReceived.IsTriggered());

    // A pending trigger of an auto-reset event is dropped as well.
    WaitableEvent autoReset;
    autoReset.Trigger();
    autoReset.Reset();
    EXPECT_FALSE(autoReset.WaitForTrigger(0));
}

}  // namespace
}  // namespace kesh
