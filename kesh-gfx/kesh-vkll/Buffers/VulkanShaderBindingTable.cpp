/*
 * Holds a table's regions together with the buffer behind them, and gives buffer and allocation
 * back to the device's allocator on destruction, so the device must outlive the table.
 */
#include "kesh-gfx/kesh-vkll/Buffers/VulkanShaderBindingTable.h"

#include "kesh-gfx/kesh-vkll/Device/VulkanLogicalDevice.h"

namespace kesh {

VulkanShaderBindingTable::VulkanShaderBindingTable(VulkanLogicalDevice const& owner, Regions tableRegions,
                                                   vk::Buffer heldBuffer, VulkanMemoryAllocation const& heldAllocation)
    : device(owner), regions(std::move(tableRegions)), buffer(heldBuffer), allocation(heldAllocation) {}

VulkanShaderBindingTable::~VulkanShaderBindingTable() {
    device.allocator->DestroyBuffer(buffer, allocation);
}

}  // namespace kesh
