#pragma once

#include <cstdint>
#include <memory>

namespace kesh {

class VulkanLogicalDevice;
struct VulkanDeviceRequirements;

// The device-memory allocator of one logical device, made by the device as it opens and
// destroyed first when it closes. For now it only settles how it is to be created; the
// memory it hands out comes with the buffers and images.
class VulkanMemoryAllocator {
public:
    // Allocator creation flags, with the values the allocation library gives them.
    static constexpr uint32_t kMemoryBudgetFlag = 0x8;
    static constexpr uint32_t kBufferDeviceAddressFlag = 0x20;

    // Logged under "Creating VulkanMemoryAllocator". Empty on failure.
    static std::unique_ptr<VulkanMemoryAllocator> Create(VulkanLogicalDevice const& device);

    // kMemoryBudgetFlag when "VK_EXT_memory_budget" is required or desired (the device's
    // requirements are stripped, so desired means enabled); kBufferDeviceAddressFlag when
    // the Vulkan 1.2 `bufferDeviceAddress` is enabled. Never any other flag.
    static uint32_t ComputeCreateFlags(VulkanDeviceRequirements const& requirements);

    ~VulkanMemoryAllocator();
    VulkanMemoryAllocator(VulkanMemoryAllocator const&) = delete;
    VulkanMemoryAllocator& operator=(VulkanMemoryAllocator const&) = delete;

    uint32_t GetCreateFlags() const { return createFlags; }

private:
    explicit VulkanMemoryAllocator(uint32_t flags) : createFlags(flags) {}

    uint32_t createFlags;
};

}  // namespace kesh
