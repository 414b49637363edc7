#include "kesh-gfx/kesh-vkll/Device/AsyncSubmitThread.h"

#include "kesh-core/Threading/ScopedLock.h"
#include "kesh-gfx/kesh-vkll/Device/AsyncSubmitQueue.h"
#include "kesh-gfx/kesh-vkll/Device/VulkanQueue.h"
#include "kesh-gfx/kesh-vkll/Device/VulkanQueueFamily.h"

#include <string>

namespace kesh {

namespace {

// How long one wait for an entry lasts, so that a stop request is seen this soon.
constexpr unsigned int kEntryWaitMilliseconds = 50;

}  // namespace

AsyncSubmitThread::AsyncSubmitThread(VulkanQueueFamily& owner, AsyncSubmitQueue& submissions)
    : Thread(String("AsyncSubmitThread QF") + std::to_string(owner.familyIndex)),
      family(owner),
      entries(submissions),
      queue(owner.queues.empty() ? nullptr : owner.queues.back().get()) {
    Start();
}

AsyncSubmitThread::~AsyncSubmitThread() {
    Stop(kWaitForever);
}

void AsyncSubmitThread::Run() {
    while (!IsStopRequested()) {
        std::unique_ptr<AsyncSubmitQueue::Entry> entry = entries.Take(kEntryWaitMilliseconds);
        if (!entry)
            continue;
        family.SubmitEntry(*entry, queue);
    }
}

}  // namespace kesh
