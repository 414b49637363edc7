/*
 * Spreads submissions over the queues of one family. Synchronous ones go out on the calling
 * thread, on a queue that is free; asynchronous ones pass through asyncSubmitQueue, and
 * SubmitEntry puts each on a queue and then wakes its waiter. Teardown runs in a fixed order: the
 * thread ends, the leftovers are drained, and only then do the queues go.
 */
#include "kesh-gfx/kesh-vkll/Device/VulkanQueueFamily.h"

#include "kesh-core/Logging/Logger.h"
#include "kesh-core/Threading/ScopedLock.h"
#include "kesh-gfx/kesh-vkll/Device/VulkanLogicalDevice.h"
#include "kesh-gfx/kesh-vkll/Device/VulkanPhysicalDevice.h"

#include <cassert>

namespace kesh {

namespace {

// The drain at destruction takes whatever is left and stops at the first wait this long
// that finds nothing.
constexpr unsigned int kDrainWaitMilliseconds = 1;

}  // namespace

VulkanQueueFamily::VulkanQueueFamily(VulkanLogicalDevice& owner, uint64_t index, uint64_t queueCount)
    : device(owner), familyIndex(index), properties(owner.physicalDevice->queueFamilies[index]) {
    assert(queueCount <= kMaxQueues && "the device opens at most two queues per family");
    // Each queue reads `device` and `familyIndex` from this object while it is constructed, so
    // both must be set by now.
    for (uint64_t i = 0; i < queueCount; ++i)
        queues.push_back(std::make_unique<VulkanQueue>(*this, i));
    // Started last, so the thread finds the list of queues complete.
    submitThread = std::make_unique<AsyncSubmitThread>(*this, asyncSubmitQueue);
}

VulkanQueueFamily::~VulkanQueueFamily() {
    submitThread.reset();
    VulkanQueue* const first = queues.empty() ? nullptr : queues.front().get();
    while (std::unique_ptr<AsyncSubmitQueue::Entry> entry = asyncSubmitQueue.Take(kDrainWaitMilliseconds))
        SubmitEntry(*entry, first);
    for (std::unique_ptr<VulkanQueue>& queue : queues)
        queue.reset();
    queues.clear();
}

bool VulkanQueueFamily::SubmitSync(SingleSubmit submit) {
    if (queues.empty()) {
        Logger::Instance().Print(LogLevel::Error, "SubmitSync: Submission failed, queue family ", familyIndex,
                                 " has no queues.");
        return false;
    }
    vk::SubmitInfo const& info = *submit.BuildSubmitInfo();
    for (std::unique_ptr<VulkanQueue> const& queue : queues) {
        // The lock is recursive, so Submit can take it again while this thread holds it. If queue
        // 0 is busy and queue 1 is free, the work goes to queue 1; two calls in a row can thus
        // land on different queues, with no submission order between them.
        if (!queue->lock.TryLock())
            continue;
        bool const submitted = queue->Submit(info, submit.signalFence);
        queue->lock.Unlock();
        return submitted;
    }
    return queues.front()->Submit(info, submit.signalFence);
}

void VulkanQueueFamily::SubmitEntry(AsyncSubmitQueue::Entry& entry, VulkanQueue* queue) {
    if (queue == nullptr) {
        Logger::Instance().Print(LogLevel::Error, "AsyncSubmitThread: Submission dropped, queue family ", familyIndex,
                                 " has no queues.");
    } else {
        ScopedLock locked(queue->lock);
        queue->Submit(*entry.submit.BuildSubmitInfo(), entry.submit.signalFence);
    }
    // After the queue's lock is released, so the waiter never waits on it.
    entry.submitted->Trigger();
}

}  // namespace kesh
