/*
 * Takes over ready-made handles and destroys them at the end of its life, using the dispatcher
 * taken from the owning device, which must therefore outlive it.
 */
#include "kesh-gfx/kesh-vkll/Buffers/VulkanAccelerationStructure.h"

#include "kesh-gfx/kesh-vkll/Device/VulkanLogicalDevice.h"

namespace kesh {

VulkanAccelerationStructure::VulkanAccelerationStructure(VulkanLogicalDevice const& owner, vk::Buffer heldBuffer,
                                                         vk::DeviceMemory heldMemory,
                                                         vk::AccelerationStructureKHR heldStructure)
    : device(owner), dispatcher(owner.GetDispatcher()), buffer(heldBuffer), memory(heldMemory), structure(heldStructure) {}

VulkanAccelerationStructure::~VulkanAccelerationStructure() {
    // The structure lives in the buffer and the buffer in the memory, so they go in that order;
    // empty handles are skipped.
    if (structure)
        device.device.destroyAccelerationStructureKHR(structure, nullptr, dispatcher);
    if (buffer)
        device.device.destroyBuffer(buffer, nullptr, dispatcher);
    if (memory)
        device.device.freeMemory(memory, nullptr, dispatcher);
}

}  // namespace kesh
