#include "kesh-core/Tasks/PackagedTask.h"
#include "kesh-core/Tasks/TaskManager.h"
#include "kesh-core/Tasks/TaskMemoryPool.h"
#include "kesh-core/Threading/ThreadingLog.h"
#include "kesh-core/ThreadID.h"
#include "kesh-core/tests/WaitUntil.h"

#include <gtest/gtest.h>

#include <pthread.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace kesh {
namespace {

std::string CurrentThreadName() {
    char name[16] = {};
    pthread_getname_np(pthread_self(), name, sizeof(name));
    return name;
}

TEST(TaskMemoryPoolTest, HandsOutEveryBlockOnceAndTheLastFreedFirst) {
    auto pool = std::make_unique<TaskMemoryPool>();
    std::set<void*> blocks;
    for (uint32_t i = 0; i < TaskMemoryPool::kNumBlocks; ++i) {
        void* block = pool->TryAcquire();
        ASSERT_NE(block, nullptr);
        EXPECT_TRUE(pool->Contains(block));
        blocks.insert(block);
    }
    EXPECT_EQ(blocks.size(), TaskMemoryPool::kNumBlocks);
    EXPECT_EQ(pool->TryAcquire(), nullptr);

    void* first = *blocks.begin();
    void* last = *blocks.rbegin();
    pool->Release(first);
    pool->Release(last);
    EXPECT_EQ(pool->TryAcquire(), last);
    EXPECT_EQ(pool->TryAcquire(), first);
    EXPECT_FALSE(pool->Contains(static_cast<char*>(first) + 8));
    EXPECT_FALSE(pool->Contains(static_cast<char*>(first) - TaskMemoryPool::kBlockSize));
    EXPECT_FALSE(pool->Contains(static_cast<char*>(last) + TaskMemoryPool::kBlockSize));
}

TEST(TaskManagerTest, WorkersAreNamedAndAtLeastOne) {
    struct Case { unsigned long requested; std::set<std::string> names; };
    Case const cases[] = {
        {0, {"Task Thread #1"}},
        {3, {"Task Thread #1", "Task Thread #2", "Task Thread #3"}},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.requested);
        TaskManager tasks(c.requested);
        // Each task waits until as many tasks run as there are workers, so every worker
        // takes exactly one.
        size_t const workers = c.names.size();
        std::atomic<size_t> running{0};
        std::vector<SharedFuture<std::string>> futures;
        for (size_t i = 0; i < workers; ++i) {
            futures.push_back(tasks.Submit([&] {
                ++running;
                test::WaitUntil([&] { return running == workers; });
                return CurrentThreadName();
            }));
        }
        std::set<std::string> names;
        for (auto& future : futures)
            names.insert(future.Get().value_or("none"));
        EXPECT_EQ(names, c.names);
    }
}

TEST(TaskManagerTest, FuturesGiveTheResults) {
    TaskManager tasks(2);
    auto number = tasks.Submit([] { return 42; });
    auto tree = tasks.Submit([] { return std::make_shared<std::string>("call tree"); });
    auto nothing = tasks.Submit([] {});
    EXPECT_EQ(number.Get(), 42);
    EXPECT_TRUE(number.IsEmpty());
    auto const treeResult = tree.Get();
    ASSERT_TRUE(treeResult.has_value());
    EXPECT_EQ(**treeResult, "call tree");
    EXPECT_TRUE(nothing.Get());
}

TEST(TaskManagerTest, TaskDroppedWithoutRunningLeavesNoResult) {
    auto state = std::make_shared<SharedPromiseState<int>>();
    SharedFuture<int> future(state);
    {
        PackagedTask<int> task([] { return 1; }, SharedPromise<int>(std::move(state)));
        EXPECT_FALSE(future.IsReady());
    }
    EXPECT_TRUE(future.IsReady());
    EXPECT_EQ(future.Get(), std::nullopt);
}

std::mutex logMutex;
std::vector<std::string> loggedErrors;

void CaptureLog(ThreadingLog::Severity severity, String const& line) {
    std::lock_guard lock(logMutex);
    if (severity == ThreadingLog::Severity::Error)
        loggedErrors.push_back(line.GetStdString());
}

TEST(TaskManagerTest, ThrowingTaskFailsItsFutureAndLeavesThePoolUsable) {
    loggedErrors.clear();
    ThreadingLog::SetSink(CaptureLog);
    {
        TaskManager tasks(1);
        auto failed = tasks.Submit([]() -> int { throw std::runtime_error("no call tree"); });
        auto failedVoid = tasks.Submit([] { throw 7; });
        EXPECT_EQ(failed.Get(), std::nullopt);
        EXPECT_FALSE(failedVoid.Get());
        // The only worker lives on.
        EXPECT_EQ(tasks.Submit([] { return 5; }).Get(), 5);
    }
    ThreadingLog::SetSink(nullptr);
    std::lock_guard lock(logMutex);
    ASSERT_EQ(loggedErrors.size(), 2u);
    EXPECT_NE(loggedErrors[0].find("A task failed with an exception: no call tree"), std::string::npos);
    EXPECT_NE(loggedErrors[1].find("A task failed with an exception of unknown type."), std::string::npos);
}

TEST(TaskManagerTest, SubmitterRunsAQueuedTaskWhenThePoolIsUsedUp) {
    WaitableEvent workerBusy(true);
    WaitableEvent gate(true);
    TaskManager tasks(1);
    auto blocker = tasks.Submit([&] {
        workerBusy.Trigger();
        gate.WaitForTrigger();
    });
    ASSERT_TRUE(workerBusy.WaitForTrigger(20'000));

    // The worker holds one block; these fill the rest.
    ThreadID const submitter = ThreadID::GetCurrentThreadID();
    std::atomic<int> ranOnSubmitter{0};
    std::vector<SharedFuture<void>> futures;
    for (uint32_t i = 1; i < TaskMemoryPool::kNumBlocks; ++i)
        futures.push_back(tasks.Submit([&] { ranOnSubmitter += ThreadID::GetCurrentThreadID() == submitter; }));
    EXPECT_EQ(ranOnSubmitter, 0);

    futures.push_back(tasks.Submit([&] { ranOnSubmitter += ThreadID::GetCurrentThreadID() == submitter; }));
    EXPECT_EQ(ranOnSubmitter, 1);
    EXPECT_TRUE(futures.front().IsReady());

    gate.Trigger();
    for (auto& future : futures)
        EXPECT_TRUE(future.Get());
    EXPECT_TRUE(blocker.Get());
}

TEST(TaskManagerTest, DestructionRunsQueuedTasksThenEndsTheWorkers) {
    std::atomic<int> done{0};
    std::vector<SharedFuture<void>> futures;
    WaitableEvent gate(true);
    {
        TaskManager tasks(1);
        futures.push_back(tasks.Submit([&] { gate.WaitForTrigger(); }));
        for (int i = 0; i < 10; ++i)
            futures.push_back(tasks.Submit([&] { ++done; }));
        gate.Trigger();
    }
    EXPECT_EQ(done, 10);
    for (auto& future : futures)
        EXPECT_TRUE(future.Get());
}

}  // namespace
}  // namespace kesh
