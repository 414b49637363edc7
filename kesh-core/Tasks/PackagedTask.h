#pragma once

#include "kesh-core/Tasks/SharedPromiseState.h"
#include "kesh-core/Tasks/Task.h"
#include "kesh-core/Tasks/TaskMemoryPool.h"

#include <cassert>
#include <cstddef>
#include <exception>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>

namespace kesh {

namespace detail {
// Logs a task that ended with an exception; what is null for one not derived from
// std::exception.
void LogTaskFailure(char const* what);
}  // namespace detail

// A callable and the promise of its result. The callable takes no arguments, may be
// move-only, and is held inside the task itself, never on the heap: one whose object is
// larger than kCallableCapacity bytes does not compile (capture large state through a
// pointer). A task that throws is logged and its promise dropped, so whoever waits sees no
// result and the thread running it goes on. A task destroyed without running drops its
// promise too.
template <typename T>
class PackagedTask : public Task {
public:
    // With the pool pointer of a pooled task, the whole task fills one pool block.
    static constexpr size_t kCallableCapacity = 80;

    template <typename Callable>
    PackagedTask(Callable&& callable, std::shared_ptr<SharedPromiseState<T>> state)
        : promise(std::move(state)) {
        using Stored = std::decay_t<Callable>;
        static_assert(std::is_invocable_r_v<T, Stored&>, "a task's callable takes no arguments and returns the task's type");
        static_assert(sizeof(Stored) <= kCallableCapacity,
                      "a task's callable is too large for its pool block: capture large state through a pointer");
        static_assert(alignof(Stored) <= alignof(std::max_align_t), "a task's callable is over-aligned");
        new (storage) Stored(std::forward<Callable>(callable));
        invoke = [](void* stored) -> T { return (*static_cast<Stored*>(stored))(); };
        destroy = [](void* stored) { static_cast<Stored*>(stored)->~Stored(); };
    }
    PackagedTask(PackagedTask const&) = delete;
    PackagedTask& operator=(PackagedTask const&) = delete;
    // A task that never ran drops its promise before the callable goes.
    ~PackagedTask() override {
        promise.Drop();
        destroy(storage);
    }

    void Execute() override { RunAndFulfil(); }

protected:
    void RunAndFulfil() {
        assert(!promise.IsEmpty() && "a task ran twice");
        try {
            if constexpr (std::is_void_v<T>) {
                invoke(storage);
                promise.SetValue();
            } else {
                promise.SetValue(invoke(storage));
            }
        } catch (std::exception const& exception) {
            detail::LogTaskFailure(exception.what());
            promise.Drop();
        } catch (...) {
            detail::LogTaskFailure(nullptr);
            promise.Drop();
        }
    }

private:
    T (*invoke)(void* stored);
    alignas(std::max_align_t) std::byte storage[kCallableCapacity];
    void (*destroy)(void* stored);
    SharedPromise<T> promise;
};

// A packaged task placed in a block of the task pool (TaskManager::AcquireTaskMemory):
// running it fulfils its promise, destroys the task and returns the block to the pool.
//
//     auto state = std::make_shared<SharedPromiseState<bool>>();
//     void* block = tasks.AcquireTaskMemory();
//     tasks.Enqueue(new (block) PackagedTaskPooled<bool>(std::move(work), state, tasks.GetTaskMemoryPool()));
//
// TaskManager::Queue does the same in one call.
template <typename T>
class PackagedTaskPooled final : public PackagedTask<T> {
public:
    template <typename Callable>
    PackagedTaskPooled(Callable&& callable, std::shared_ptr<SharedPromiseState<T>> state, TaskMemoryPool& taskPool)
        : PackagedTask<T>(std::forward<Callable>(callable), std::move(state)), pool(taskPool) {}

    void Execute() override {
        this->RunAndFulfil();
        TaskMemoryPool& owner = pool;
        this->~PackagedTaskPooled();
        owner.Release(this);
    }

private:
    TaskMemoryPool& pool;
};

// A pooled task with the largest callable, whatever its result, fills one block.
static_assert(sizeof(PackagedTaskPooled<std::shared_ptr<int>>) <= TaskMemoryPool::kBlockSize);
static_assert(alignof(PackagedTaskPooled<std::shared_ptr<int>>) <= TaskMemoryPool::kBlockSize);

}  // namespace kesh
