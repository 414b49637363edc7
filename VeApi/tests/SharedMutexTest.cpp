/*
 * Checks that a shared mutex keeps readers and writers apart, first step by step with the try
 * calls, then under load from many threads. The load test guards two plain counters that writers
 * raise together, so a reader that got in during a write could find them unequal.
 */
#include "VeApi/Internal/Threading/SharedMutex.h"

#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <shared_mutex>
#include <thread>
#include <vector>

namespace kesh {
namespace {

TEST(SharedMutexTest, TryLockFailsWhileAReaderHoldsIt) {
    SharedMutex mutex;
    mutex.lock_shared();
    EXPECT_FALSE(mutex.try_lock());
    EXPECT_TRUE(mutex.try_lock_shared());
    mutex.unlock_shared();
    mutex.unlock_shared();
    // Both shared locks have to be released before a writer gets in.
    ASSERT_TRUE(mutex.try_lock());
    std::atomic<bool> readerGotIn{false};
    std::thread reader([&] {
        readerGotIn = mutex.try_lock_shared();
    });
    reader.join();
    EXPECT_FALSE(readerGotIn);
    mutex.unlock();
}

// More threads than own slots, so some share the overflow slot; writers see consistent pairs.
TEST(SharedMutexTest, WritersExcludeReadersOnEveryThread) {
    constexpr int kNumThreads = SharedMutex::kMaxThreads + 6;
    SharedMutex mutex;
    int first = 0;
    int second = 0;
    std::atomic<int> inconsistent{0};
    // The barrier lets the threads loose together, so that they contend for the lock.
    std::barrier start(kNumThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kNumThreads; ++t) {
        threads.emplace_back([&, t] {
            start.arrive_and_wait();
            for (int i = 0; i < 50; ++i) {
                if (t % 8 == 0) {
                    std::unique_lock guard(mutex);
                    ++first;
                    ++second;
                } else {
                    std::shared_lock guard(mutex);
                    if (first != second)
                        ++inconsistent;
                }
            }
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(inconsistent, 0);
    // Every eighth thread writes, from thread 0 on, hence the rounding up: 70 threads would have
    // 77 / 8 = 9 writers and a count of 450. A lost increment would show here.
    EXPECT_EQ(first, 50 * ((kNumThreads + 7) / 8));
}

}  // namespace
}  // namespace kesh
