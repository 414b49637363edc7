/*
 * Gathers the parts of one queue submission and links them into a vk::SubmitInfo. The result
 * points into this object's own lists and members, so the object must stay alive and unchanged
 * until the submit call has read it.
 */
#include "kesh-gfx/kesh-vkll/Device/SingleSubmit.h"

#include "kesh-gfx/kesh-vkll/Device/VulkanCommandBuffer.h"
#include "kesh-gfx/kesh-vkll/Device/VulkanSemaphore.h"

namespace kesh {

SingleSubmit::SingleSubmit(VulkanCommandBuffer const& buffer) : commandBuffer(&buffer) {}

void SingleSubmit::AddWaitSemaphore(VulkanSemaphore const& semaphore, vk::PipelineStageFlags const& stages) {
    waitSemaphores.push_back(semaphore.GetHandle());
    waitStageMasks.push_back(stages);
    // Keeps the three wait lists equally long, as their entries match by index. Vulkan ignores
    // this value for a binary semaphore.
    waitValues.push_back(0);
}

vk::SubmitInfo const* SingleSubmit::BuildSubmitInfo() {
    // Filled in only when the chain holds the timeline structure.
    if (auto* timeline = submitChain.GetStruct<vk::TimelineSemaphoreSubmitInfo>()) {
        timeline->waitSemaphoreValueCount = static_cast<uint32_t>(waitValues.size());
        timeline->pWaitSemaphoreValues = waitValues.data();
        timeline->signalSemaphoreValueCount = static_cast<uint32_t>(signalValues.size());
        timeline->pSignalSemaphoreValues = signalValues.data();
    }
    vk::SubmitInfo& info = *submitChain.GetStruct<vk::SubmitInfo>();
    // Stored in a member because the info keeps its address, and a local would be gone on return.
    commandBufferHandle = commandBuffer->GetHandle();
    info.commandBufferCount = 1;
    info.pCommandBuffers = &commandBufferHandle;
    if (!waitSemaphores.empty()) {
        info.waitSemaphoreCount = static_cast<uint32_t>(waitSemaphores.size());
        info.pWaitSemaphores = waitSemaphores.data();
        info.pWaitDstStageMask = waitStageMasks.data();
    }
    if (!signalSemaphores.empty()) {
        info.signalSemaphoreCount = static_cast<uint32_t>(signalSemaphores.size());
        info.pSignalSemaphores = signalSemaphores.data();
    }
    return submitChain.Link();
}

}  // namespace kesh
