#pragma once

#include "kesh-gfx/kesh-vkll/Utils/AnonymousStructureChain.h"
#include "kesh-gfx/kesh-vkll/Utils/ImageFormat.h"

#include <vulkan/vulkan.hpp>

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace kesh {

class VulkanInstance;

// What one GPU offers, taken once while the instance is created: properties and limits,
// supported features, queue families, memory types, layers and extensions, and the queue
// families the renderer uses. A plain value that other parts read directly; the instance
// keeps the list and nothing refreshes it. The queries read it from any thread.
struct VulkanPhysicalDevice {
    enum class ApiVersionCheck : uint8_t { Accepted, TooHigh, BelowMinimum };

    struct QueueFamilyChoice {
        // Graphics and compute share one family.
        std::optional<size_t> graphics;
        std::optional<size_t> transfer;
    };

    // The usable devices of the instance in the driver's order, possibly none, each logged
    // under "Enumerating physical devices"; a device outside Vulkan 1.1 to 1.x, or whose
    // layers or extensions can't be listed, is left out with a warning. No value when
    // Vulkan can't enumerate the devices. Uses the instance's handle and dispatcher.
    static std::optional<std::vector<VulkanPhysicalDevice>> EnumerateDevices(VulkanInstance const& instance);

    // Versions 1.1 up to, not including, 2.0 are accepted; 1.0 (a minor version of 0) and
    // anything below major 1 are below the minimum.
    static ApiVersionCheck CheckApiVersion(uint32_t apiVersion);
    // Families with no queue never count. Graphics: the last family with Graphics and
    // Compute. Transfer: the last family with Transfer only (no Graphics, no Compute), else
    // the first with Transfer and without Graphics, else the first with Transfer.
    static QueueFamilyChoice ChooseQueueFamilies(std::vector<vk::QueueFamilyProperties> const& families);
    // D16_UNORM_S8_UINT, D24_UNORM_S8_UINT, D32_SFLOAT_S8_UINT; without the first one when
    // `highPrecision` is set.
    static std::span<vk::Format const> GetDepthStencilCandidates(bool highPrecision);
    // The 36 vertex attribute formats every device must read from vertex buffers.
    static std::span<vk::Format const> GetRequiredVertexFormats();

    // Every format of GetRequiredVertexFormats has the vertex-buffer feature; false at the
    // first that lacks it.
    bool SupportsRequiredVertexAttributeTypes() const;
    // Every member set in the chain's own structures is supported; structures held apart
    // from the chain's buffer are queried but not compared.
    bool SupportsRequiredFeatures(AnonymousStructureChain<vk::PhysicalDeviceFeatures2> required) const;
    // An optimally tiled image of the format can be created for `usage`: its extent, mip
    // levels, layers and size fit the device's limits. A failed query is a false answer.
    bool IsSupported(ImageFormat const& format, vk::ImageUsageFlags usage) const;
    // `format` with the first depth-stencil candidate the device supports as an attachment
    // of that extent; D16_UNORM, with an error line, when none fits.
    ImageFormat GetOptimalDepthStencilFormat(ImageFormat const& format, bool highPrecision) const;
    // The first family with queues that can present to the surface; a failed query is
    // logged and the search goes on. Empty, with a warning, when no family can.
    std::optional<size_t> FindPresentQueueFamilyIndex(vk::SurfaceKHR surface) const;

    VulkanInstance const* instance = nullptr;
    vk::PhysicalDevice handle;
    // The pNext members of the structures below link them only during the two queries of
    // the enumeration; they are null afterwards, so copies and moves carry no pointers.
    vk::PhysicalDeviceProperties2 properties;
    vk::PhysicalDeviceIDProperties idProperties;
    vk::PhysicalDeviceMaintenance3Properties maintenance3Properties;
    vk::PhysicalDeviceDepthStencilResolveProperties depthStencilResolveProperties;
    vk::PhysicalDeviceSubgroupProperties subgroupProperties;
    // Zero unless the device offers "VK_KHR_acceleration_structure".
    vk::PhysicalDeviceAccelerationStructurePropertiesKHR accelerationStructureProperties;
    // Zero unless the device offers "VK_KHR_ray_tracing_pipeline".
    vk::PhysicalDeviceRayTracingPipelinePropertiesKHR rayTracingPipelineProperties;
    vk::PhysicalDeviceFeatures2 features;
    // Zero unless the device offers "VK_EXT_host_query_reset".
    vk::PhysicalDeviceHostQueryResetFeatures hostQueryResetFeatures;
    // The position is the queue family index.
    std::vector<vk::QueueFamilyProperties> queueFamilies;
    vk::PhysicalDeviceMemoryProperties memoryProperties;
    std::vector<vk::LayerProperties> layers;
    std::vector<vk::ExtensionProperties> extensions;
    std::optional<size_t> graphicsQueueFamily;
    // Always the graphics family.
    std::optional<size_t> computeQueueFamily;
    std::optional<size_t> transferQueueFamily;
};

}  // namespace kesh
