#pragma once

#include "kesh-core/Tasks/PackagedTask.h"
#include "kesh-core/Tasks/SharedPromiseState.h"
#include "kesh-core/Tasks/TaskMemoryPool.h"

#include <functional>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>

namespace kesh {

// Runs short tasks on a fixed set of worker threads ("Task Thread #1" and on) and hands
// each submitter a future of the result. Task objects live in a pool of 512 blocks, so a
// submission allocates only the shared result state; a submitter that finds the pool used
// up runs a queued task itself instead of waiting. Any thread may submit.
class TaskManager {
public:
    // The process-wide pool, created on first use with one worker per hardware thread.
    static TaskManager& Instance();

    // At least one worker, started at once.
    explicit TaskManager(unsigned long numThreads);
    // Waits until the workers have taken every queued task, then ends them.
    ~TaskManager();
    TaskManager(TaskManager const&) = delete;
    TaskManager& operator=(TaskManager const&) = delete;

    // A free block of the pool; never fails, but may run queued tasks on the calling thread
    // (or, with none queued, spin) until a block is free.
    void* AcquireTaskMemory();

    // Queues the callable, which takes no arguments; its future becomes ready when it has
    // run, or failed with an exception, which is logged.
    template <typename Callable>
    auto Submit(Callable&& callable);

private:
    // Queues the task; if the queue cannot take it, runs it on the calling thread.
    void Enqueue(Task* task);

    struct Pimpl;
    std::unique_ptr<Pimpl> pimpl;
    TaskMemoryPool& pool;
};

template <typename Callable>
auto TaskManager::Submit(Callable&& callable) {
    using T = std::invoke_result_t<std::decay_t<Callable>&>;
    static_assert(sizeof(PackagedTaskPooled<T>) <= TaskMemoryPool::kBlockSize, "a task must fit a pool block");
    static_assert(alignof(PackagedTaskPooled<T>) <= TaskMemoryPool::kBlockSize, "a task must fit a pool block");

    // Whatever may throw comes before a block is taken, so a failure loses no block.
    std::function<T()> function(std::forward<Callable>(callable));
    auto state = std::make_shared<SharedPromiseState<T>>();
    SharedFuture<T> future(state);
    void* block = AcquireTaskMemory();
    Enqueue(new (block) PackagedTaskPooled<T>(std::move(function), SharedPromise<T>(std::move(state)), pool));
    return future;
}

}  // namespace kesh
