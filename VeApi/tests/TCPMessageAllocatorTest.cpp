#include "VeApi/Internal/Output/Internal/TCPMessageAllocator.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <future>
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

// A pool that its owner prepares hands out a buffer never used before only once prepared, in
// steps of whole buffers; returned buffers go out again at any time. A recording thread so
// never takes the first touch of a page.
TEST(TCPMessageAllocatorTest, PreparedPoolHandsOutOnlyWhatWasPrepared) {
    constexpr unsigned kCount = 64;
    constexpr unsigned kSize = 1024;
    TCPMessageAllocator pool(kCount, kSize, false);

    // 1. Nothing prepared: dry.
    EXPECT_EQ(pool.aquireObject(), nullptr);
    // 2. Steps of 4 buffers towards 8: two steps, then nothing to do.
    EXPECT_TRUE(pool.PrepareUpTo(8 * kSize, 4 * kSize));
    EXPECT_TRUE(pool.PrepareUpTo(8 * kSize, 4 * kSize));
    EXPECT_FALSE(pool.PrepareUpTo(8 * kSize, 4 * kSize));
    std::vector<char*> taken;
    while (char* buffer = pool.aquireObject())
        taken.push_back(buffer);
    ASSERT_EQ(taken.size(), 8u);
    std::memset(taken.back(), 1, kSize);
    // 3. A returned buffer goes out again though no more are prepared.
    pool.unaquireObject(taken[3]);
    EXPECT_EQ(pool.aquireObject(), taken[3]);
    // 4. A step holds whole buffers only, and preparing ends at the pool's end.
    EXPECT_TRUE(pool.PrepareUpTo(1000 * kSize, kSize + kSize / 2));
    EXPECT_NE(pool.aquireObject(), nullptr);
    EXPECT_EQ(pool.aquireObject(), nullptr);
    while (pool.PrepareUpTo(1000 * kSize, 1000 * kSize)) {
    }
    size_t more = 0;
    while (pool.aquireObject() != nullptr)
        ++more;
    EXPECT_EQ(more, kCount - 9u);
}

// The pages of the buffers that are free go back to the system (and read as zeros once backed
// again); those of buffers in use keep their bytes. The owner backs them again in its steps,
// and the free buffers go out step by step, lowest first, as when the pool was first prepared:
// a viewer that comes back finds buffers at once, as the first did.
TEST(TCPMessageAllocatorTest, DiscardGivesBackFreePagesOnlyAndHandsThemOutAgainStepByStep) {
    constexpr unsigned kCount = 4096;
    constexpr unsigned kSize = 1024;
    constexpr uint64_t kHalf = uint64_t{kCount} * kSize / 2;
    TCPMessageAllocator pool(kCount, kSize, false);
    while (pool.PrepareUpTo(uint64_t{kCount} * kSize, uint64_t{1} << 20)) {
    }
    std::vector<char*> taken;
    while (char* buffer = pool.aquireObject()) {
        std::memset(buffer, 7, kSize);
        taken.push_back(buffer);
    }
    ASSERT_EQ(taken.size(), size_t{kCount});
    // Every buffer but the first and one in the second half comes back, in no order.
    char* const kept[] = {taken[0], taken[kCount / 2 + 1]};
    for (size_t i = 0; i < taken.size(); ++i) {
        char* const buffer = taken[(i * 7) % kCount];
        if (buffer != kept[0] && buffer != kept[1])
            pool.unaquireObject(buffer);
    }
    pool.DiscardFreeMemory();

    // 1. Dry until a step is backed again; then the free buffers of that step go out, lowest
    //    first, and those of the next step once it is backed.
    EXPECT_TRUE(pool.IsDry());
    EXPECT_EQ(pool.aquireObject(), nullptr);
    std::vector<char*> out;
    size_t zeroed = 0;
    auto const takeAll = [&] {
        while (char* buffer = pool.aquireObject()) {
            out.push_back(buffer);
            zeroed += std::count(buffer, buffer + kSize, 0) == kSize;
        }
    };
    EXPECT_TRUE(pool.PrepareUpTo(uint64_t{kCount} * kSize, kHalf));
    takeAll();
    EXPECT_EQ(out, std::vector<char*>(taken.begin() + 1, taken.begin() + kCount / 2));
    // A buffer returned meanwhile goes out at once.
    pool.unaquireObject(out.back());
    EXPECT_EQ(pool.aquireObject(), out.back());
    EXPECT_TRUE(pool.PrepareUpTo(uint64_t{kCount} * kSize, kHalf));
    EXPECT_FALSE(pool.PrepareUpTo(uint64_t{kCount} * kSize, kHalf));
    takeAll();
    EXPECT_EQ(std::set<char*>(out.begin(), out.end()).size(), size_t{kCount} - 2);
    // 2. The buffers in use kept their bytes; the others came back as zeros, but those that
    //    share a page with a buffer in use.
    for (char* buffer : kept)
        EXPECT_EQ(std::count(buffer, buffer + kSize, 7), kSize);
    EXPECT_GE(zeroed, size_t{kCount} - 2 * (4096 / kSize));
}

// A taker meets a lock that another thread holds for long (one the system stopped running)
// with an empty hand, not a wait; the holder gets the lock back whole.
TEST(TCPMessageAllocatorTest, TakerGivesUpOnALockHeldForLong) {
    TCPMessageAllocator pool(8, 64);
    pool.lock();
    auto taker = std::async(std::launch::async, [&pool] {
        char* objects[4] = {};
        return pool.aquireObject() == nullptr && pool.aquireObjectBelow(8) == nullptr &&
               pool.aquireObjects(objects, 4) == 0;
    });
    bool const gaveUp = taker.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
    pool.unlock();
    EXPECT_TRUE(gaveUp) << "the taker waited for the lock";
    EXPECT_TRUE(taker.get());
    EXPECT_NE(pool.aquireObject(), nullptr);
}

// A taker that waited in vain marks the pool dry: the next takers get nothing at once, until a
// buffer comes back or more are prepared.
TEST(TCPMessageAllocatorTest, DryPoolHandsOutNothingUntilBuffersComeBack) {
    TCPMessageAllocator pool(8, 64, false);
    ASSERT_TRUE(pool.PrepareUpTo(2 * 64, 2 * 64));
    char* const first = pool.aquireObject();
    ASSERT_NE(first, nullptr);
    pool.MarkDry();
    char* objects[4] = {};
    EXPECT_EQ(pool.aquireObject(), nullptr);
    EXPECT_EQ(pool.aquireObjectBelow(8), nullptr);
    EXPECT_EQ(pool.aquireObjects(objects, 4), 0u);
    // 1. A buffer comes back.
    pool.unaquireObject(first);
    EXPECT_FALSE(pool.IsDry());
    EXPECT_EQ(pool.aquireObjects(objects, 4), 2u);
    // 2. More are prepared.
    pool.MarkDry();
    EXPECT_EQ(pool.aquireObject(), nullptr);
    ASSERT_TRUE(pool.PrepareUpTo(3 * 64, 64));
    EXPECT_NE(pool.aquireObject(), nullptr);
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
