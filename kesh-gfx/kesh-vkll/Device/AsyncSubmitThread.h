#pragma once

#include "kesh-core/Threading/Thread.h"

namespace kesh {

class AsyncSubmitQueue;
class VulkanQueue;
class VulkanQueueFamily;

// A family's submission thread, "AsyncSubmitThread QF<family index>": takes the entries of
// the family's asynchronous queue and submits each on the family's last queue, then
// releases its waiter, also when the driver refused it. A family without queues has
// nothing to submit on: its entries are dropped after an error line and their waiters
// released. Started when made; its owner stops it (it sees a stop within 50 ms), never
// cancels it.
class AsyncSubmitThread : private Thread {
public:
    AsyncSubmitThread(VulkanQueueFamily& family, AsyncSubmitQueue& submissions);
    // Stops and joins the thread, waiting as long as that takes.
    ~AsyncSubmitThread() override;

    using Thread::GetName;
    using Thread::IsRunning;
    using Thread::IsStopRequested;

private:
    void Run() override;

    VulkanQueueFamily& family;
    AsyncSubmitQueue& entries;
    // The family's last queue; null for a family without queues.
    VulkanQueue* queue;
};

}  // namespace kesh
