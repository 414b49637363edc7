#include "viewer/app/SessionCloser.h"

#include "kesh-core/Threading/WaitableEvent.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

namespace kesh {
namespace {

// A closed session whose end waits until the test lets it go, and notes that it ended.
class HeldSession : public SessionCloser::Closing {
public:
    HeldSession(std::string sessionName, WaitableEvent const& releaseEvent, std::mutex& logLock,
                std::vector<std::string>& endLog)
        : name(std::move(sessionName)), release(releaseEvent), lock(logLock), log(endLog) {}
    ~HeldSession() override {
        release.WaitForTrigger();
        std::lock_guard const hold(lock);
        log.push_back(name);
    }

private:
    std::string name;
    WaitableEvent const& release;
    std::mutex& lock;
    std::vector<std::string>& log;
};

// 1. Two sessions whose ends are held: handing them over returns while both are still
//    ending. 2. Once let go they end in the order handed over. 3. A closer that is deleted
//    with a session still ending waits for it.
TEST(SessionCloserTest, HandOverReturnsWhileTheSessionStillEndsAndEndsComeInOrder) {
    WaitableEvent release(true);
    std::mutex lock;
    std::vector<std::string> ended;
    auto endedNow = [&] {
        std::lock_guard const hold(lock);
        return ended;
    };
    {
        SessionCloser closer;
        EXPECT_FALSE(closer.IsBusy());
        closer.HandOver(std::make_unique<HeldSession>("first", release, lock, ended));
        closer.HandOver(std::make_unique<HeldSession>("second", release, lock, ended));
        EXPECT_TRUE(closer.IsBusy());
        EXPECT_TRUE(endedNow().empty());

        release.Trigger();
        closer.WaitUntilIdle();
        EXPECT_FALSE(closer.IsBusy());
        EXPECT_EQ(endedNow(), (std::vector<std::string>{"first", "second"}));

        release.Reset();
        closer.HandOver(std::make_unique<HeldSession>("last", release, lock, ended));
        EXPECT_TRUE(closer.IsBusy());
        release.Trigger();
    }
    EXPECT_EQ(endedNow(), (std::vector<std::string>{"first", "second", "last"}));
}

}  // namespace
}  // namespace kesh
