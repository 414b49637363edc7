#include "kesh-gfx/kesh-vkll/Memory/VulkanMemoryAllocator.h"

#include "kesh-core/Logging/ScopedLog.h"
#include "kesh-gfx/kesh-vkll/Device/RequirementNames.h"
#include "kesh-gfx/kesh-vkll/Device/VulkanLogicalDevice.h"

namespace kesh {

std::unique_ptr<VulkanMemoryAllocator> VulkanMemoryAllocator::Create(VulkanLogicalDevice const& device) {
    Logger& logger = Logger::Instance();
    ScopedLog scope(logger, LogLevel::Info, "Creating VulkanMemoryAllocator");
    std::unique_ptr<VulkanMemoryAllocator> allocator(new VulkanMemoryAllocator(ComputeCreateFlags(device.requirements)));
    scope.Close(LogLevel::Info, "Successfully created VulkanMemoryAllocator");
    return allocator;
}

uint32_t VulkanMemoryAllocator::ComputeCreateFlags(VulkanDeviceRequirements const& requirements) {
    constexpr char const* kMemoryBudget = "VK_EXT_memory_budget";
    uint32_t flags = 0;
    if (RequirementNames::Contains(requirements.requiredExtensions, kMemoryBudget) ||
        RequirementNames::Contains(requirements.desiredExtensions, kMemoryBudget))
        flags |= kMemoryBudgetFlag;
    vk::PhysicalDeviceVulkan12Features deviceAddress;
    deviceAddress.bufferDeviceAddress = VK_TRUE;
    if (requirements.AreFeaturesEnabled(deviceAddress))
        flags |= kBufferDeviceAddressFlag;
    return flags;
}

VulkanMemoryAllocator::~VulkanMemoryAllocator() = default;

}  // namespace kesh
