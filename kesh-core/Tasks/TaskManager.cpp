#include "kesh-core/Tasks/TaskManager.h"

#include "kesh-core/Threading/Thread.h"
#include "kesh-core/Threading/ThreadingLog.h"

#include <concurrentqueue/blockingconcurrentqueue.h>

#include <algorithm>
#include <thread>
#include <vector>

namespace kesh {

namespace {
using TaskQueue = moodycamel::BlockingConcurrentQueue<Task*>;

// A worker: runs queued tasks until it takes a null one.
class TaskThread : public Thread {
public:
    TaskThread(unsigned long index, TaskQueue& taskQueue)
        : Thread(String("Task Thread #") + String(index)), queue(taskQueue) {
        Start();
    }
    ~TaskThread() override { Stop(kWaitForever); }

protected:
    void Run() override {
        for (;;) {
            Task* task = nullptr;
            queue.wait_dequeue(task);
            if (task == nullptr)
                return;
            task->Execute();
        }
    }

private:
    TaskQueue& queue;
};
}  // namespace

struct TaskManager::Pimpl {
    TaskQueue queue;
    TaskMemoryPool pool;
    std::vector<std::unique_ptr<TaskThread>> workers;
};

TaskManager& TaskManager::Instance() {
    static TaskManager instance(std::thread::hardware_concurrency());
    return instance;
}

TaskManager::TaskManager(unsigned long numThreads) : pimpl(std::make_unique<Pimpl>()), pool(pimpl->pool) {
    unsigned long const count = std::max(numThreads, 1ul);
    for (unsigned long index = 1; index <= count; ++index)
        pimpl->workers.push_back(std::make_unique<TaskThread>(index, pimpl->queue));
}

TaskManager::~TaskManager() {
    while (pimpl->queue.size_approx() > 0)
        std::this_thread::yield();
    for (size_t i = 0; i < pimpl->workers.size(); ++i)
        pimpl->queue.enqueue(nullptr);
    while (!pimpl->workers.empty())
        pimpl->workers.pop_back();
}

void* TaskManager::AcquireTaskMemory() {
    for (;;) {
        if (void* block = pool.TryAcquire())
            return block;
        // Every block belongs to a task: help by running a queued one, which frees its block.
        Task* task = nullptr;
        if (pimpl->queue.try_dequeue(task) && task != nullptr)
            task->Execute();
        else
            std::this_thread::yield();
    }
}

void TaskManager::Enqueue(Task* task) {
    if (pimpl->queue.enqueue(task))
        return;
    KESH_THREADING_LOG(Error, "Cannot queue a task: out of memory; running it on the submitting thread.");
    task->Execute();
}

}  // namespace kesh
