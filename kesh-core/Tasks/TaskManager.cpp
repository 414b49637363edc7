#include "kesh-core/Tasks/TaskManager.h"

#include "kesh-core/Threading/Thread.h"
#include "kesh-core/Logging/Logger.h"

#include <concurrentqueue/blockingconcurrentqueue.h>

#include <algorithm>
#include <thread>
#include <vector>

#if defined(__SANITIZE_THREAD__)
#define KESH_THREAD_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define KESH_THREAD_SANITIZER 1
#endif
#endif
#if defined(KESH_THREAD_SANITIZER)
#include <sanitizer/tsan_interface.h>
// The sanitizer's own annotations, which its runtime defines.
extern "C" void AnnotateIgnoreReadsBegin(char const* file, int line);
extern "C" void AnnotateIgnoreReadsEnd(char const* file, int line);
extern "C" void AnnotateIgnoreWritesBegin(char const* file, int line);
extern "C" void AnnotateIgnoreWritesEnd(char const* file, int line);
#endif

namespace kesh {

namespace {
using TaskQueue = moodycamel::BlockingConcurrentQueue<Task*>;

// The queue hands its slots between submitters and workers partly through standalone fences,
// which ThreadSanitizer does not model: a submitter that queues many tasks would seem to write
// a slot that a worker read before, and a worker to read a task that was not yet handed over.
// Told to it here: the queue's own reads and writes of its slots are not watched, a submitter
// releases the queue once it has made a task, and a worker acquires it once it has taken one.
class QueueCall {
public:
    QueueCall() {
#if defined(KESH_THREAD_SANITIZER)
        AnnotateIgnoreReadsBegin(__FILE__, __LINE__);
        AnnotateIgnoreWritesBegin(__FILE__, __LINE__);
#endif
    }
    ~QueueCall() {
#if defined(KESH_THREAD_SANITIZER)
        AnnotateIgnoreWritesEnd(__FILE__, __LINE__);
        AnnotateIgnoreReadsEnd(__FILE__, __LINE__);
#endif
    }
    QueueCall(QueueCall const&) = delete;
    QueueCall& operator=(QueueCall const&) = delete;
};

void TaskHandedOver([[maybe_unused]] TaskQueue& queue) {
#if defined(KESH_THREAD_SANITIZER)
    __tsan_release(&queue);
#endif
}

void TaskTaken([[maybe_unused]] TaskQueue& queue) {
#if defined(KESH_THREAD_SANITIZER)
    __tsan_acquire(&queue);
#endif
}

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
            {
                QueueCall const call;
                queue.wait_dequeue(task);
            }
            TaskTaken(queue);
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
    for (size_t i = 0; i < pimpl->workers.size(); ++i) {
        QueueCall const call;
        pimpl->queue.enqueue(nullptr);
    }
    while (!pimpl->workers.empty())
        pimpl->workers.pop_back();
}

void* TaskManager::AcquireTaskMemory() {
    for (;;) {
        if (void* block = pool.TryAcquire())
            return block;
        // Every block belongs to a task: help by running a queued one, which frees its block.
        Task* task = nullptr;
        bool taken = false;
        {
            QueueCall const call;
            taken = pimpl->queue.try_dequeue(task);
        }
        TaskTaken(pimpl->queue);
        if (taken && task != nullptr)
            task->Execute();
        else
            std::this_thread::yield();
    }
}

void TaskManager::Enqueue(Task* task) {
    TaskHandedOver(pimpl->queue);
    bool queued = false;
    {
        QueueCall const call;
        queued = pimpl->queue.enqueue(task);
    }
    if (queued)
        return;
    Logger::Instance().Print(LogLevel::Error, KESH_LOCATION, "Cannot queue a task: out of memory; running it on the submitting thread.");
    task->Execute();
}

}  // namespace kesh
