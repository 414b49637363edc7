/*
 * Allocates a single command buffer from a pool, opens and closes its recording, and gives it back
 * to the pool on destruction. Driver calls go through the dispatcher of the pool's device, and a
 * failure becomes an error line plus a null or false result. Commands are recorded between a
 * successful BeginRecording and EndRecording.
 */
#include "kesh-gfx/kesh-vkll/Device/VulkanCommandBuffer.h"

#include "kesh-core/Logging/Logger.h"
#include "kesh-gfx/kesh-vkll/Device/VulkanCommandPool.h"
#include "kesh-gfx/kesh-vkll/Device/VulkanLogicalDevice.h"

namespace kesh {

std::unique_ptr<VulkanCommandBuffer> VulkanCommandBuffer::Create(VulkanCommandPool const& pool, bool primary) {
    VulkanLogicalDevice const& device = pool.device;
    vk::CommandBufferAllocateInfo const info(
        pool.pool, primary ? vk::CommandBufferLevel::ePrimary : vk::CommandBufferLevel::eSecondary, 1);
    std::unique_ptr<VulkanCommandBuffer> created(new VulkanCommandBuffer(device, pool));
    vk::Result const result = device.device.allocateCommandBuffers(&info, &created->commandBuffer, device.GetDispatcher());
    if (result != vk::Result::eSuccess) {
        // The object is destroyed on this return, and its destructor frees a handle that isn't
        // null, so the handle has to be null here.
        created->commandBuffer = nullptr;
        Logger::Instance().Print(LogLevel::Error, "Failed creating command buffer, error: ", vk::to_string(result));
        return nullptr;
    }
    return created;
}

VulkanCommandBuffer::~VulkanCommandBuffer() {
    if (commandBuffer)
        device.device.freeCommandBuffers(pool.pool, 1, &commandBuffer, device.GetDispatcher());
}

bool VulkanCommandBuffer::BeginRecording(vk::CommandBufferUsageFlags usage) {
    vk::CommandBufferBeginInfo const info(usage, nullptr);
    // Beginning a buffer that was recorded before resets it implicitly, which Vulkan allows only
    // if its pool was created with eResetCommandBuffer.
    vk::Result const result = commandBuffer.begin(&info, device.GetDispatcher());
    if (result != vk::Result::eSuccess) {
        Logger::Instance().Print(LogLevel::Error, "Failed beginning command buffer recording, error: ", vk::to_string(result));
        return false;
    }
    return true;
}

bool VulkanCommandBuffer::EndRecording() {
    // Called through the entry: Vulkan-Hpp's end() throws on failure.
    vk::Result const result = static_cast<vk::Result>(device.GetDispatcher().vkEndCommandBuffer(commandBuffer));
    if (result != vk::Result::eSuccess) {
        Logger::Instance().Print(LogLevel::Error, "Failed ending command buffer recording, error: ", vk::to_string(result));
        return false;
    }
    return true;
}

}  // namespace kesh
