/*
 * Makes a Vulkan semaphore and destroys it together with the object that wraps it, through the
 * same device, which must therefore outlive it.
 */
#include "kesh-gfx/kesh-vkll/Device/VulkanSemaphore.h"

#include "kesh-core/Logging/Logger.h"
#include "kesh-gfx/kesh-vkll/Device/VulkanLogicalDevice.h"

namespace kesh {

std::unique_ptr<VulkanSemaphore> VulkanSemaphore::Create(VulkanLogicalDevice const& device) {
    // No pNext: no semaphore type, so binary.
    vk::SemaphoreCreateInfo const info;
    vk::Semaphore handle;
    vk::Result const result = device.device.createSemaphore(&info, nullptr, &handle, device.GetDispatcher());
    if (result != vk::Result::eSuccess) {
        Logger::Instance().Print(LogLevel::Error, "Failed creating semaphore, error: ", vk::to_string(result));
        return nullptr;
    }
    // The wrapper is made only after the driver has succeeded, so the failure path above leaves
    // nothing to destroy.
    std::unique_ptr<VulkanSemaphore> created(new VulkanSemaphore(device));
    created->semaphore = handle;
    return created;
}

VulkanSemaphore::~VulkanSemaphore() {
    if (semaphore)
        device.device.destroySemaphore(*semaphore, nullptr, device.GetDispatcher());
}

}  // namespace kesh
