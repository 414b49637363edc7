#pragma once

#include "kesh-core/Tasks/SharedPromiseState.h"
#include "kesh-core/Tasks/Task.h"
#include "kesh-core/Tasks/TaskMemoryPool.h"

#include <cassert>
#include <exception>
#include <functional>
#include <type_traits>
#include <utility>

namespace kesh {

namespace detail {
// Logs a task that ended with an exception; what is null for one not derived from
// std::exception.
void LogTaskFailure(char const* what);
}  // namespace detail

// A callable and the promise of its result. A task that throws is logged and its promise
// dropped, so its futures become ready without a result and the thread running it goes
// on. A task destroyed without running drops its promise too.
template <typename T>
class PackagedTask : public Task {
public:
    PackagedTask(std::function<T()> function, SharedPromise<T> resultPromise)
        : callable(std::move(function)), promise(std::move(resultPromise)) {}

    void Execute() override { RunAndFulfil(); }

protected:
    void RunAndFulfil() {
        assert(callable && !promise.IsEmpty() && "a task ran without a callable or twice");
        try {
            if constexpr (std::is_void_v<T>) {
                callable();
                promise.SetValue();
            } else {
                promise.SetValue(callable());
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
    std::function<T()> callable;
    // Declared after the callable: a task that never ran drops its promise before the
    // callable goes.
    SharedPromise<T> promise;
};

// A packaged task placed in a block of the task pool; running it returns the block.
template <typename T>
class PackagedTaskPooled final : public PackagedTask<T> {
public:
    PackagedTaskPooled(std::function<T()> function, SharedPromise<T> resultPromise, TaskMemoryPool& taskPool)
        : PackagedTask<T>(std::move(function), std::move(resultPromise)), pool(taskPool) {}

    void Execute() override {
        this->RunAndFulfil();
        TaskMemoryPool& owner = pool;
        this->~PackagedTaskPooled();
        owner.Release(this);
    }

private:
    TaskMemoryPool& pool;
};

}  // namespace kesh
