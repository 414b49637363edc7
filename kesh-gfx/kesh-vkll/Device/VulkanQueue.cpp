/*
 * Hands work to one Vulkan queue, either gathered into a batch or at once. Submit and Present
 * empty the batch first under the same lock, which keeps the order in which the work arrived.
 * Methods call each other with the lock already held, so it has to stay recursive.
 */
#include "kesh-gfx/kesh-vkll/Device/VulkanQueue.h"

#include "kesh-core/Logging/Logger.h"
#include "kesh-core/Threading/ScopedLock.h"
#include "kesh-gfx/kesh-vkll/Device/VulkanFence.h"
#include "kesh-gfx/kesh-vkll/Device/VulkanLogicalDevice.h"
#include "kesh-gfx/kesh-vkll/Device/VulkanQueueFamily.h"

#include <array>

namespace kesh {

VulkanQueue::VulkanQueue(VulkanQueueFamily& owner, uint64_t index) : family(owner), queueIndex(index) {
    VulkanLogicalDevice const& device = owner.device;
    device.device.getQueue(static_cast<uint32_t>(owner.familyIndex), static_cast<uint32_t>(index), &queue,
                           device.GetDispatcher());
}

void VulkanQueue::QueueSubmit(SingleSubmit submit) {
    if (submit.signalFence != nullptr) {
        Logger::Instance().Print(LogLevel::Warning, "Batched submission degraded to unbatched due to signal fence usage.");
        // Submit flushes the batch first, so the fenced work follows everything queued before.
        Submit(*submit.BuildSubmitInfo(), submit.signalFence);
        return;
    }
    ScopedLock locked(lock);
    batch.push_back(std::move(submit));
    // The batch has a fixed capacity, so it must be emptied here, before another push_back could
    // overrun it.
    if (batch.size() == kMaxBatchedSubmits)
        Flush();
}

bool VulkanQueue::Flush() {
    ScopedLock locked(lock);
    if (batch.empty())
        return true;
    std::array<vk::SubmitInfo, kMaxBatchedSubmits> infos;
    // The driver takes one contiguous array, so the infos are copied side by side. The batch is
    // cleared only after the call, which keeps anything they point to in its entries alive until
    // then.
    for (size_t i = 0; i < batch.size(); ++i)
        infos[i] = *batch[i].BuildSubmitInfo();
    vk::Result const result = queue.submit(static_cast<uint32_t>(batch.size()), infos.data(), vk::Fence(),
                                           family.device.GetDispatcher());
    batch.clear();
    if (result != vk::Result::eSuccess) {
        Logger::Instance().Print(LogLevel::Error, "Flush", ": Batched submission failed. Error = ", vk::to_string(result));
        return false;
    }
    return true;
}

bool VulkanQueue::Submit(ArrayProxy<vk::SubmitInfo const> infos, VulkanFence const* fence) {
    ScopedLock locked(lock);
    // A failed flush is logged there and does not stop this submission; the return value speaks
    // for `infos` alone.
    Flush();
    vk::Result const result = queue.submit(static_cast<uint32_t>(infos.size()), infos.data(),
                                           fence != nullptr ? fence->GetHandle() : vk::Fence(),
                                           family.device.GetDispatcher());
    if (result != vk::Result::eSuccess) {
        Logger::Instance().Print(LogLevel::Error, "Submit", ": Submission failed. Error = ", vk::to_string(result));
        return false;
    }
    return true;
}

size_t VulkanQueue::GetBatchedCount() const {
    ScopedLock locked(lock);
    return batch.size();
}

vk::Result VulkanQueue::Present(vk::PresentInfoKHR const& info) {
    ScopedLock locked(lock);
    Flush();
    // The cast works because Vulkan-Hpp structures have the same layout as their C counterparts.
    return static_cast<vk::Result>(family.device.GetDispatcher().vkQueuePresentKHR(
        static_cast<VkQueue>(queue), reinterpret_cast<VkPresentInfoKHR const*>(&info)));
}

}  // namespace kesh
