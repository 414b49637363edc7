#include "VeApi/Internal/Output/Internal/TCPMessageAllocator.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <set>
#include <thread>
#include <vector>

namespace kesh {
namespace {

TEST(TCPMessageAllocatorTest, HandsOutEveryBufferOnceThenNothing) {
    constexpr unsigned kCount = 4;
    constexpr unsigned kSize = 32;
    TCPMessageAllocator pool(kCount, kSize);

    // 1. Buffers come in address order, kSize apart, each once.
    std::vector<char*> taken;
    for (unsigned i = 0; i < kCount; ++i)
        taken.push_back(pool.aquireObject());
    for (unsigned i = 1; i < kCount; ++i)
        EXPECT_EQ(taken[i], taken[0] + i * kSize);
    // 2. Exhausted: null, not a wait.
    EXPECT_EQ(pool.aquireObject(), nullptr);
    // 3. The last returned is the next handed out.
    pool.unaquireObject(taken[2]);
    pool.unaquireObject(taken[0]);
    EXPECT_EQ(pool.aquireObject(), taken[0]);
    EXPECT_EQ(pool.aquireObject(), taken[2]);
    EXPECT_EQ(pool.aquireObject(), nullptr);
    // 4. With a bound on the buffers handed out: one comes back, and is handed out again
    //    only while fewer than the bound are out.
    pool.unaquireObject(taken[1]);
    EXPECT_EQ(pool.aquireObjectBelow(kCount - 1), nullptr);
    EXPECT_EQ(pool.aquireObjectBelow(kCount), taken[1]);
}

// A pool of megabytes, mapped apart from the heap in huge pages where the system has them:
// every buffer is handed out once, in address order from a cache line on, and is writable to
// its last byte.
TEST(TCPMessageAllocatorTest, PoolOfMegabytesHandsOutEveryBufferOnce) {
    constexpr unsigned kCount = 2048;
    constexpr unsigned kSize = 2048;
    TCPMessageAllocator pool(kCount, kSize);
    char* const first = pool.aquireObject();
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(first) % 64, 0u);
    char* last = first;
    for (unsigned i = 1; i < kCount; ++i) {
        char* const next = pool.aquireObject();
        ASSERT_EQ(next, last + kSize) << "buffer " << i;
        last = next;
    }
    EXPECT_EQ(pool.aquireObject(), nullptr);
    std::memset(first, 1, kSize);
    std::memset(last, 2, kSize);
    EXPECT_EQ(first[kSize - 1], 1);
    EXPECT_EQ(last[kSize - 1], 2);
    EXPECT_TRUE(pool.Contains(last + kSize - 1));
    EXPECT_FALSE(pool.Contains(last + kSize));
}

TEST(TCPMessageAllocatorTest, ThreadsNeverShareABuffer) {
    constexpr unsigned kCount = 64;
    TCPMessageAllocator pool(kCount, 16);
    auto churn = [&pool] {
        for (int round = 0; round < 2000; ++round) {
            char* object = pool.aquireObject();
            if (object == nullptr)
                continue;
            // A buffer shared by two threads would see the other's mark.
            object[8] = 'x';
            object[9] = static_cast<char>(round);
            EXPECT_EQ(object[9], static_cast<char>(round));
            pool.unaquireObject(object);
        }
    };
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i)
        threads.emplace_back(churn);
    for (std::thread& thread : threads)
        thread.join();

    std::set<char*> all;
    for (unsigned i = 0; i < kCount; ++i)
        all.insert(pool.aquireObject());
    EXPECT_EQ(all.size(), kCount);
    EXPECT_EQ(all.count(nullptr), 0u);
}

}  // namespace
}  // namespace kesh
