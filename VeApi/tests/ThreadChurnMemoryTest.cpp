// The library's memory under thread churn, through the C interface: its large buffers never
// come from the program's heap. Freeing a heap block that large makes the C library raise, for
// the whole process, the size from which it maps blocks of their own and the free space it
// keeps at the top of each thread's arena: from then on the arenas of a program's threads keep
// what they free, and after the library's release the program stays hundreds of megabytes
// larger. The heap is watched through the sanitizers' allocation hooks, so the test runs in the
// sanitizer builds only.
#include "VeApi/VeApi.h"

#include <gtest/gtest.h>

#if defined(KESH_ADDRESS_SANITIZER) || defined(KESH_THREAD_SANITIZER)
#include <sanitizer/allocator_interface.h>
#include <sanitizer/common_interface_defs.h>
#endif

#include <atomic>
#include <chrono>
#include <cstddef>
#include <thread>
#include <vector>

namespace kesh {
namespace {

std::atomic<bool> watching{false};
std::atomic<int> numLargeBlocks{0};

#if defined(KESH_ADDRESS_SANITIZER) || defined(KESH_THREAD_SANITIZER)
// The size from which the C library maps a heap block of its own, until a free moves it.
constexpr size_t kLargeBlockBytes = size_t{128} << 10;

void NoteAllocation(void const volatile*, size_t size) {
    if (size < kLargeBlockBytes || !watching.load(std::memory_order_relaxed))
        return;
    // The first few say where they were taken.
    if (numLargeBlocks.fetch_add(1) < 8)
        __sanitizer_print_stack_trace();
}
void NoteFree(void const volatile*) {}
#endif

// Keeps the thread busy long enough for the trace output to write the activity.
void RecordActivities(uint16_t channel, int count) {
    for (int i = 0; i < count; ++i) {
        uint64_t const activity = veStartActivity(channel, "Job", 0xFF);
        auto const until = std::chrono::steady_clock::now() + std::chrono::microseconds(2);
        while (std::chrono::steady_clock::now() < until) {
        }
        veStopActivity(activity);
    }
}

TEST(ThreadChurnMemoryTest, OutputsThreadsAndReleaseTakeNoLargeHeapBlock) {
#if defined(KESH_ADDRESS_SANITIZER) || defined(KESH_THREAD_SANITIZER)
    static bool const installed = __sanitizer_install_malloc_and_free_hooks(NoteAllocation, NoteFree) != 0;
    ASSERT_TRUE(installed);
#else
    GTEST_SKIP() << "the heap is watched through the sanitizers' hooks: nothing was tried";
#endif
    numLargeBlocks = 0;
    watching = true;
    ASSERT_NE(veInitialize(VEAPI_INTERFACE_VERSION, nullptr), nullptr);
    ASSERT_NE(veSetupGoogleTraceOutput("/dev/null", true), 0xFFFF);
    ASSERT_NE(veSetupTCPOutput("Churn", true), 0xFFFF);
    // Many channels: the tables of channels grow large.
    for (int i = 0; i < 9'000; ++i)
        ASSERT_NE(veAddActivityChannel("Queue", 0), 0xFFFF);
    // Rounds of threads, more alive at once than get a trace queue of their own, each on a
    // channel of its own; the writer writes long texts.
    constexpr int kRounds = 3;
    constexpr int kAlive = 400;
    for (int round = 0; round < kRounds; ++round) {
        std::atomic<int> numRecorded{0};
        std::atomic<bool> end{false};
        std::vector<std::thread> threads;
        for (int i = 0; i < kAlive; ++i) {
            threads.emplace_back([&] {
                RecordActivities(veAddActivityChannelForCurrentThread("Worker", 0), 100);
                ++numRecorded;
                end.wait(false);
            });
        }
        while (numRecorded.load() < kAlive)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        end = true;
        end.notify_all();
        for (std::thread& thread : threads)
            thread.join();
        // The writer gives the queues of ended threads back in its passes.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    veRelease();
    watching = false;
    EXPECT_EQ(numLargeBlocks.load(), 0);
}

}  // namespace
}  // namespace kesh
