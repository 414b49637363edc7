/*
 * Wraps one Vulkan fence: creation, reset, an unlimited wait, a poll and destruction. The handle
 * sits in an optional that Create fills before handing the object out, and the other methods
 * dereference it without a check. Failures after creation are only logged, so a return from
 * WaitForTrigger doesn't prove that the fence was signalled.
 */
#include "kesh-gfx/kesh-vkll/Device/VulkanFence.h"

#include "kesh-core/Logging/Logger.h"
#include "kesh-gfx/kesh-vkll/Device/VulkanLogicalDevice.h"

#include <cstdint>

namespace kesh {

std::unique_ptr<VulkanFence> VulkanFence::Create(VulkanLogicalDevice const& device, bool signaled) {
    vk::FenceCreateFlags const flags = signaled ? vk::FenceCreateFlagBits::eSignaled : vk::FenceCreateFlags();
    vk::FenceCreateInfo const info(flags);
    vk::Fence handle;
    vk::Result const result = device.device.createFence(&info, nullptr, &handle, device.GetDispatcher());
    if (result != vk::Result::eSuccess) {
        Logger::Instance().Print(LogLevel::Error, "Failed creating fence with creation flags ", vk::to_string(flags),
                                 ", error: ", vk::to_string(result));
        return nullptr;
    }
    // The object is made only after the driver call succeeded, so a failed creation leaves no
    // fence to destroy.
    std::unique_ptr<VulkanFence> created(new VulkanFence(device));
    created->fence = handle;
    return created;
}

VulkanFence::~VulkanFence() {
    if (fence)
        device.device.destroyFence(*fence, nullptr, device.GetDispatcher());
}

void VulkanFence::Reset() {
    // Vulkan forbids resetting a fence while a submission that signals it is still pending, so
    // callers wait for that work first.
    vk::Result const result = device.device.resetFences(1, &*fence, device.GetDispatcher());
    if (result != vk::Result::eSuccess)
        Logger::Instance().Print(LogLevel::Error, "Failed resetting fence, error: ", vk::to_string(result));
}

void VulkanFence::WaitForTrigger() const {
    vk::Result const result = device.device.waitForFences(1, &*fence, VK_TRUE, UINT64_MAX, device.GetDispatcher());
    if (result != vk::Result::eSuccess)
        Logger::Instance().Print(LogLevel::Error, "Failed waiting for fence with no timeout, error: ", vk::to_string(result));
}

bool VulkanFence::IsTriggered() const {
    // The raw status code reaches the switch, where eNotReady is an ordinary answer and only other
    // codes, such as a lost device, are logged.
    vk::Result const result = static_cast<vk::Result>(
        device.GetDispatcher().vkGetFenceStatus(static_cast<VkDevice>(device.device), static_cast<VkFence>(*fence)));
    switch (result) {
    case vk::Result::eSuccess: return true;
    case vk::Result::eNotReady: return false;
    default:
        Logger::Instance().Print(LogLevel::Error, "Failed retreiving fence status, error: ", vk::to_string(result));
        return false;
    }
}

}  // namespace kesh
