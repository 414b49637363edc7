#pragma once

#include "kesh-gfx/kesh-vkll/Device/AsyncSubmitQueue.h"
#include "kesh-gfx/kesh-vkll/Device/AsyncSubmitThread.h"
#include "kesh-gfx/kesh-vkll/Device/SingleSubmit.h"
#include "kesh-gfx/kesh-vkll/Device/VulkanQueue.h"

#include <boost/container/static_vector.hpp>
#include <vulkan/vulkan.hpp>

#include <cstdint>
#include <memory>

namespace kesh {

class VulkanLogicalDevice;

// One queue family of an opened device with the queues the device opened in it (possibly
// none), its asynchronous submission queue and the thread that submits from it. Made by
// the device as it opens, one per family of the physical device, in index order; the
// queues are only read afterwards. Submissions come from any thread.
class VulkanQueueFamily {
public:
    static constexpr size_t kMaxQueues = 16;

    // Fetches the queues, then starts the submission thread.
    VulkanQueueFamily(VulkanLogicalDevice& device, uint64_t familyIndex, uint64_t queueCount);
    // Stops and joins the submission thread, submits what is still in the asynchronous
    // queue on queue 0 and releases its waiters, then destroys the queues; what waits in a
    // queue's batch is dropped unsubmitted.
    ~VulkanQueueFamily();
    VulkanQueueFamily(VulkanQueueFamily const&) = delete;
    VulkanQueueFamily& operator=(VulkanQueueFamily const&) = delete;

    // Submits on the first queue whose lock is free, or waits for queue 0 when every queue
    // is busy. False, after an error line, when the driver refuses or the family has no
    // queues.
    bool SubmitSync(SingleSubmit submit);

    AsyncSubmitThread const& GetSubmitThread() const { return *submitThread; }

    VulkanLogicalDevice& device;
    uint64_t familyIndex;
    // Copied from the physical device; the engine reads the timestamp valid bits here.
    vk::QueueFamilyProperties properties;
    AsyncSubmitQueue asyncSubmitQueue;
    // Index i holds queue i.
    boost::container::static_vector<std::unique_ptr<VulkanQueue>, kMaxQueues> queues;

private:
    friend class AsyncSubmitThread;

    // Submits the entry on `queue` under its lock, then releases the entry's waiter,
    // whatever came of it. Without a queue the entry is dropped after an error line.
    void SubmitEntry(AsyncSubmitQueue::Entry& entry, VulkanQueue* queue);

    std::unique_ptr<AsyncSubmitThread> submitThread;
};

}  // namespace kesh
