#pragma once

#include "kesh-core/Tasks/PackagedTask.h"
#include "kesh-core/Tasks/SharedPromiseState.h"
#include "kesh-core/Tasks/TaskMemoryPool.h"

#include <memory>
#include <new>
#include <type_traits>
#include <utility>

namespace kesh {

// Runs short tasks on a fixed set of worker threads ("Task Thread #1" and on) and hands
// each submitter the shared state or a future of the result. Task objects live in a pool
// of 512 blocks, so queuing a task allocates only its shared result state; a submitter that
// finds the pool used up runs a queued task itself instead of waiting. Any thread may
// submit.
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

    // The pool that a PackagedTaskPooled built in AcquireTaskMemory's block returns it to.
    TaskMemoryPool& GetTaskMemoryPool() { return pool; }
    // Queues the task and wakes one waiting worker; if the queue cannot take it, runs it on
    // the calling thread.
    void Enqueue(Task* task);

    // Moves the callable (no arguments, returning T, at most PackagedTask<T>::
    // kCallableCapacity bytes, possibly move-only) into a pooled task and queues it. The
    // state's done event is triggered when the task has run, with the result, or failed
    // with an exception, which is logged, without one. Allocates only the returned state.
    template <typename Callable>
    auto Queue(Callable&& callable);
    // As Queue, with the state wrapped in a future.
    template <typename Callable>
    auto Submit(Callable&& callable);

private:

    struct Pimpl;
    std::unique_ptr<Pimpl> pimpl;
    TaskMemoryPool& pool;
};

template <typename Callable>
auto TaskManager::Queue(Callable&& callable) {
    using T = std::invoke_result_t<std::decay_t<Callable>&>;
    auto state = std::make_shared<SharedPromiseState<T>>();
    void* block = AcquireTaskMemory();
    Task* task = nullptr;
    try {
        task = new (block) PackagedTaskPooled<T>(std::forward<Callable>(callable), state, pool);
    } catch (...) {
        // Moving the callable in threw: the block goes back to the pool.
        pool.Release(block);
        throw;
    }
    Enqueue(task);
    return state;
}

template <typename Callable>
auto TaskManager::Submit(Callable&& callable) {
    using T = std::invoke_result_t<std::decay_t<Callable>&>;
    return SharedFuture<T>(Queue(std::forward<Callable>(callable)));
}

}  // namespace kesh
