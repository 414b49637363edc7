#include "viewer/app/SessionCloser.h"

#include "kesh-core/Threading/WaitableEvent.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kesh {
namespace {

// The steps of closed sessions as they happen, each session's end and removal held until the
// test lets it go.
struct Steps {
    WaitableEvent endsGo{true};
    WaitableEvent removalsGo{true};
    std::mutex lock;
    std::vector<std::string> log;

    void Note(std::string const& step) {
        std::lock_guard const hold(lock);
        log.push_back(step);
    }
    std::vector<std::string> Taken() {
        std::lock_guard const hold(lock);
        return log;
    }
    // The steps of one thread, in order: the ends, or the removals.
    std::vector<std::string> Taken(bool removals) {
        std::vector<std::string> of;
        for (std::string const& step : Taken()) {
            if ((step.find(" ended") == std::string::npos) == removals)
                of.push_back(step);
        }
        return of;
    }
    // Waits until the step happened.
    bool WaitFor(std::string const& step) {
        for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
             std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(std::chrono::milliseconds(1))) {
            std::vector<std::string> const taken = Taken();
            if (std::find(taken.begin(), taken.end(), step) != taken.end())
                return true;
        }
        return false;
    }
};

class HeldSession : public SessionCloser::Closing {
public:
    HeldSession(std::string sessionName, Steps& sessionSteps) : name(std::move(sessionName)), steps(sessionSteps) {}
    void End() override {
        steps.endsGo.WaitForTrigger();
        steps.Note(name + " ended");
    }
    // Waits for the test, or until the removal is cut short.
    void Remove(std::function<bool()> const& stopRequested) override {
        steps.Note(name + " removing");
        while (!steps.removalsGo.WaitForTrigger(1)) {
            if (stopRequested()) {
                steps.Note(name + " cut short");
                return;
            }
        }
        steps.Note(name + " removed");
    }

private:
    std::string name;
    Steps& steps;
};

// 1. Handing over returns while the sessions still end. 2. They end in the order handed over,
//    and a removal that takes long holds no end of a later session, nor IsBusy. 3. Removals
//    come in order too. 4. A closer deleted with a session still ending waits for its end and
//    its removal.
TEST(SessionCloserTest, AnEndNeverWaitsForAnEarlierSessionsRemoval) {
    Steps steps;
    {
        SessionCloser closer;
        EXPECT_FALSE(closer.IsBusy() || closer.IsRemoving());
        closer.HandOver(std::make_unique<HeldSession>("first", steps));
        closer.HandOver(std::make_unique<HeldSession>("second", steps));
        EXPECT_TRUE(closer.IsBusy());
        EXPECT_TRUE(steps.Taken().empty());

        steps.endsGo.Trigger();
        closer.WaitUntilIdle();
        EXPECT_FALSE(closer.IsBusy());
        EXPECT_TRUE(closer.IsRemoving());
        ASSERT_TRUE(steps.WaitFor("first removing"));

        closer.HandOver(std::make_unique<HeldSession>("last", steps));
        closer.WaitUntilIdle();
        EXPECT_EQ(steps.Taken(false), (std::vector<std::string>{"first ended", "second ended", "last ended"}));
        EXPECT_EQ(steps.Taken(true), std::vector<std::string>{"first removing"});
        steps.removalsGo.Trigger();
    }
    EXPECT_EQ(steps.Taken(true), (std::vector<std::string>{"first removing", "first removed", "second removing",
                                                           "second removed", "last removing", "last removed"}));
}

// The viewer quits: the removal under way is cut short, the waiting ones are skipped, and
// so are those of sessions that end afterwards; their ends still come.
TEST(SessionCloserTest, StoppedRemovalsAreCutShortAndSkipped) {
    Steps steps;
    steps.endsGo.Trigger();
    {
        SessionCloser closer;
        closer.HandOver(std::make_unique<HeldSession>("first", steps));
        closer.HandOver(std::make_unique<HeldSession>("second", steps));
        ASSERT_TRUE(steps.WaitFor("first removing"));
        ASSERT_TRUE(steps.WaitFor("second ended"));
        closer.StopRemovals();
        EXPECT_FALSE(closer.IsRemoving());
        closer.HandOver(std::make_unique<HeldSession>("last", steps));
    }
    EXPECT_EQ(steps.Taken(false), (std::vector<std::string>{"first ended", "second ended", "last ended"}));
    EXPECT_EQ(steps.Taken(true), (std::vector<std::string>{"first removing", "first cut short"}));
}

}  // namespace
}  // namespace kesh
