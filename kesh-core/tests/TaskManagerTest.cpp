/*
 * Checks how tasks travel from a submitting thread through pool memory and the queue to a worker,
 * and how their results come back through a shared state. The block pool is tested alone first,
 * then the manager with one to three workers. Events and counters hold the workers at known
 * points, so the outcomes don't depend on scheduling. Tasks capture locals by reference, so a test
 * must wait for its futures, or destroy the manager, before those locals go.
 */
#include "kesh-core/Tasks/PackagedTask.h"
#include "kesh-core/Tasks/TaskManager.h"
#include "kesh-core/Tasks/TaskMemoryPool.h"
#include "kesh-core/tests/LogCapture.h"
#include "kesh-core/ThreadID.h"
#include "kesh-core/tests/WaitUntil.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <pthread.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <new>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace kesh {
namespace {

// Linux limits a thread name to 16 bytes with its terminator, so this buffer holds any name. It
// starts zeroed, so a failed lookup yields an empty string.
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
    // An exhausted pool answers with null at once instead of waiting for a block.
    EXPECT_EQ(pool->TryAcquire(), nullptr);

    // The set orders blocks by address, so these are the lowest and the highest block. That is why
    // one block size below the first and one above the last must lie outside the pool, while first
    // + 8 lies inside it but is not the start of a block.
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
    // A request for 0 workers must still give one, or submitted tasks would wait forever.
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
        // Get waits for each task, so no worker still uses the counter when this pass ends. The
        // counter is declared after the manager and is therefore destroyed before it.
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
    // Get gives up the future's hold on its state, so a result can be fetched once.
    EXPECT_TRUE(number.IsEmpty());
    // The result is an optional around a shared pointer, hence the double dereference below. For a
    // void task, Get returns a plain success flag instead.
    auto const treeResult = tree.Get();
    ASSERT_TRUE(treeResult.has_value());
    EXPECT_EQ(**treeResult, "call tree");
    EXPECT_TRUE(nothing.Get());
}

TEST(TaskManagerTest, TaskDroppedWithoutRunningLeavesNoResult) {
    auto state = std::make_shared<SharedPromiseState<int>>();
    SharedFuture<int> future(state);
    {
        // The task takes over this reference to the state, and the future holds the other.
        // Destroying the task without running it must still make the future ready, or a waiting
        // thread would never wake.
        PackagedTask<int> task([] { return 1; }, std::move(state));
        EXPECT_FALSE(future.IsReady());
    }
    EXPECT_TRUE(future.IsReady());
    EXPECT_EQ(future.Get(), std::nullopt);
}

// The shape of the hot path and the background save: the caller builds the task in pool
// memory around a move-only callable with a large capture and keeps only the shared state.
TEST(TaskManagerTest, PooledTaskWithMoveOnlyCaptureFulfilsTheStateTheCallerKeeps) {
    TaskManager tasks(2);
    struct Capture {
        std::unique_ptr<int> span;
        std::shared_ptr<std::string> reader;
        char channels[40];
    };
    auto reader = std::make_shared<std::string>("snapshot");
    auto state = std::make_shared<SharedPromiseState<std::shared_ptr<std::string>>>();
    // Three steps that Submit otherwise covers: take a block, construct the task in it, and hand
    // the pointer to the queue. The task is given the pool as well, so that it can return its own
    // block after it ran.
    void* block = tasks.AcquireTaskMemory();
    tasks.Enqueue(new (block) PackagedTaskPooled<std::shared_ptr<std::string>>(
        [capture = Capture{std::make_unique<int>(7), reader, "main"}] {
            return std::make_shared<std::string>(*capture.reader + " " + std::to_string(*capture.span) + " " +
                                                 capture.channels);
        },
        state, tasks.GetTaskMemoryPool()));
    ASSERT_TRUE(state->done.WaitForTrigger(20'000));
    ASSERT_TRUE(state->result.has_value());
    EXPECT_EQ(**state->result, "snapshot 7 main");
    // The task destroyed its capture when it gave its block back.
    EXPECT_TRUE(test::WaitUntil([&] { return reader.use_count() == 1; }));

    // Queue returns the shared state itself instead of a future, so the caller waits on its event
    // and reads the result directly.
    auto saved = tasks.Queue([flag = std::make_unique<bool>(true)] { return *flag; });
    saved->done.WaitForTrigger();
    EXPECT_EQ(saved->result, true);
}

TEST(TaskManagerTest, ThrowingTaskFailsItsFutureAndLeavesThePoolUsable) {
    test::LogCapture log(static_cast<uint8_t>(LogLevel::Error));
    {
        TaskManager tasks(1);
        // The return type is spelled out because a body that only throws would be deduced as void.
        auto failed = tasks.Submit([]() -> int { throw std::runtime_error("no call tree"); });
        auto failedVoid = tasks.Submit([] { throw 7; });
        EXPECT_EQ(failed.Get(), std::nullopt);
        EXPECT_FALSE(failedVoid.Get());
        // The only worker lives on.
        EXPECT_EQ(tasks.Submit([] { return 5; }).Get(), 5);
    }
    // The manager is gone by now and its worker has ended, so nothing appends to the log while it
    // is read. With one worker the messages come in the order of submission.
    ASSERT_EQ(log.texts.size(), 2u);
    EXPECT_THAT(log.texts[0], testing::HasSubstr("A task failed with an exception: no call tree"));
    EXPECT_THAT(log.texts[1], testing::HasSubstr("A task failed with an exception of unknown type."));
}

TEST(TaskManagerTest, SubmitterRunsAQueuedTaskWhenThePoolIsUsedUp) {
    // Both events are declared before the manager, so they outlive the worker that uses them.
    WaitableEvent workerBusy(true);
    WaitableEvent gate(true);
    TaskManager tasks(1);
    auto blocker = tasks.Submit([&] {
        workerBusy.Trigger();
        gate.WaitForTrigger();
    });
    // The blocker must have left the queue before the pool is filled. Otherwise the submitting
    // thread could pick it up itself and hang on the gate that it opens only further down.
    ASSERT_TRUE(workerBusy.WaitForTrigger(20'000));

    // The worker holds one block; these fill the rest.
    ThreadID const submitter = ThreadID::GetCurrentThreadID();
    std::atomic<int> ranOnSubmitter{0};
    std::vector<SharedFuture<void>> futures;
    for (uint32_t i = 1; i < TaskMemoryPool::kNumBlocks; ++i)
        futures.push_back(tasks.Submit([&] { ranOnSubmitter += ThreadID::GetCurrentThreadID() == submitter; }));
    EXPECT_EQ(ranOnSubmitter, 0);

    // No block is free and the only worker is held, so Submit makes room by running the oldest
    // queued task on this thread. That is why the count rises to exactly 1 and the front future is
    // ready before the gate opens.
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
        // The inner scope ends the manager while the counter, the gate and the futures live on.
        TaskManager tasks(1);
        futures.push_back(tasks.Submit([&] { gate.WaitForTrigger(); }));
        for (int i = 0; i < 10; ++i)
            futures.push_back(tasks.Submit([&] { ++done; }));
        // The gate must open before the scope ends, because the destructor waits for the worker.
        gate.Trigger();
    }
    EXPECT_EQ(done, 10);
    // Futures share ownership of their states, so they still answer after the manager is gone.
    for (auto& future : futures)
        EXPECT_TRUE(future.Get());
}

}  // namespace
}  // namespace kesh
