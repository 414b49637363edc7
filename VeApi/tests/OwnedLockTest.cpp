#include "VeApi/Internal/Threading/OwnedLock.h"

#include "VeApi/Internal/Threading/SharedMutex.h"

#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <mutex>
#include <thread>
#include <vector>

namespace kesh {
namespace {

// The owner and other threads take the lock at once; every increment of a plain counter under
// it counts. Others that only look (plain lock) leave the owner its way; the first other that
// records ends it, and the lock still excludes everyone after.
TEST(OwnedLockTest, OwnerAndOthersExcludeEachOtherBeforeAndAfterTheOwnersWayEnds) {
    constexpr int kOthers = 3;
    constexpr int kRounds = 20'000;
    OwnedLock lock;
    lock.BindToCallingThread();
    bool const ownersWay = SharedMutex::CanFenceEveryThread();
    EXPECT_EQ(lock.IsOwnersWay(), ownersWay);

    struct Phase {
        char const* name;
        bool othersRecord;
        bool wayAfter;
    };
    Phase const phases[] = {{"others look", false, ownersWay}, {"others record", true, false}};
    for (Phase const& phase : phases) {
        SCOPED_TRACE(phase.name);
        uint64_t count = 0;
        std::barrier start(kOthers + 1);
        std::vector<std::thread> others;
        for (int t = 0; t < kOthers; ++t) {
            others.emplace_back([&] {
                start.arrive_and_wait();
                for (int i = 0; i < kRounds / 10; ++i) {
                    if (phase.othersRecord) {
                        OwnedLock::RecordingGuard guard(lock);
                        ++count;
                    } else {
                        std::lock_guard guard(lock);
                        ++count;
                    }
                }
            });
        }
        start.arrive_and_wait();
        for (int i = 0; i < kRounds; ++i) {
            OwnedLock::RecordingGuard guard(lock);
            ++count;
        }
        for (std::thread& other : others)
            other.join();
        EXPECT_EQ(count, uint64_t{kRounds} + kOthers * uint64_t{kRounds / 10});
        EXPECT_EQ(lock.IsOwnersWay(), phase.wayAfter);
    }
}

// A lock nobody owns, and one whose owner thread has ended, are taken by any thread alike.
TEST(OwnedLockTest, WithoutALivingOwnerEveryThreadTakesIt) {
    OwnedLock unowned;
    EXPECT_FALSE(unowned.IsOwnersWay());
    OwnedLock orphaned;
    std::thread([&] { orphaned.BindToCallingThread(); }).join();
    for (OwnedLock* lock : {&unowned, &orphaned}) {
        int count = 0;
        std::vector<std::thread> threads;
        for (int t = 0; t < 4; ++t) {
            threads.emplace_back([&] {
                for (int i = 0; i < 1000; ++i) {
                    OwnedLock::RecordingGuard guard(*lock);
                    ++count;
                }
            });
        }
        for (std::thread& thread : threads)
            thread.join();
        EXPECT_EQ(count, 4000);
    }
}

}  // namespace
}  // namespace kesh
