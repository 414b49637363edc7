#pragma once

#include "kesh-core/ArrayProxy.h"
#include "kesh-core/Threading/CriticalSection.h"
#include "kesh-gfx/kesh-vkll/Device/SingleSubmit.h"

#include <boost/container/static_vector.hpp>
#include <vulkan/vulkan.hpp>

#include <cstdint>

namespace kesh {

class VulkanFence;
class VulkanQueueFamily;

// One queue of a family, fetched from the device when it is made. Work reaches the driver
// in the order it was handed to the queue: batched submissions wait in the batch until the
// 8th, a Flush, a Submit or a Present hands them over first. The recursive lock guards the
// batch and every call into the driver on this queue; the device's WaitIdle takes it too.
// Any thread. Neither copied nor moved; owned by its family.
class VulkanQueue {
public:
    static constexpr size_t kMaxBatchedSubmits = 8;

    VulkanQueue(VulkanQueueFamily& family, uint64_t queueIndex);
    VulkanQueue(VulkanQueue const&) = delete;
    VulkanQueue& operator=(VulkanQueue const&) = delete;

    // Adds the submission to the batch; the 8th one submits the whole batch in one driver
    // call. A submission with a fence is submitted at once, after the batch, with a warning;
    // its failure is only logged.
    void QueueSubmit(SingleSubmit submit);
    // Submits the batch in one driver call. True when the batch was empty or the driver took
    // it; the batch is empty afterwards either way, so failed work is not retried.
    bool Flush();
    // Flushes, then submits `infos` with `fence` (none when null). False, after an error
    // line, when the driver refuses.
    bool Submit(ArrayProxy<vk::SubmitInfo const> infos, VulkanFence const* fence);
    // Flushes, then presents; the driver's result comes back unchanged and unlogged
    // (suboptimal, out of date and errors are the swapchain's to handle).
    vk::Result Present(vk::PresentInfoKHR const& info);

    // The submissions waiting in the batch.
    size_t GetBatchedCount() const;

    CriticalSection lock;
    VulkanQueueFamily& family;
    uint64_t queueIndex;
    vk::Queue queue;

private:
    // In the order queued; guarded by the lock.
    boost::container::static_vector<SingleSubmit, kMaxBatchedSubmits> batch;
};

}  // namespace kesh
