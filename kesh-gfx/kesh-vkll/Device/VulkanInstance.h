#pragma once

#include "kesh-core/Version.h"
#include "kesh-gfx/kesh-vkll/Device/VulkanInstanceRequirements.h"
#include "kesh-gfx/kesh-vkll/Device/VulkanLayer.h"
#include "kesh-gfx/kesh-vkll/Device/VulkanPhysicalDevice.h"
#include "kesh-gfx/kesh-vkll/Utils/SlotMap.h"

#include <vulkan/vulkan.hpp>

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace kesh {

class ProductInfo;
class VulkanLogicalDevice;
struct DeviceChoice;
struct VulkanDeviceRequirements;
struct VulkanStartFailure;

// Vulkan's packed form of a version: major << 22 | minor << 12 | micro, without masking.
uint32_t MakeVulkanVersion(Version const& version);

// The root of the renderer's Vulkan use: the layers and extensions the loader offers, the
// instance made with the negotiated ones, its own dispatcher and the usable physical
// devices. The engine makes one at start-up on the thread that builds it and destroys it
// last. Its members are read by the rest of the layer from any thread once Create has
// returned; nothing changes them afterwards. Neither copied nor moved.
class VulkanInstance {
public:
    static constexpr Version ENGINE_VERSION{0, 18, 1, ReleaseType::RELEASE};
    static constexpr Version TARGET_VULKAN_VERSION{1, 2, 0, ReleaseType::RELEASE};

    // Lists layers and extensions, creates the instance for the product (application name
    // "<company>_<product>") with the platform profile's extensions and structures, loads
    // the dispatcher and enumerates the physical devices, all logged under "Creating new
    // VulkanInstance". Empty, after an error line naming the cause, when any step fails; no
    // Vulkan object survives a failure, and `failure` (may be null) tells the cause. No
    // physical device at all is a success.
    static std::unique_ptr<VulkanInstance> Create(ProductInfo const& product, VulkanInstanceRequirements requirements,
                                                  VulkanStartFailure* failure = nullptr);

    // Adds the platform profile's device requirements, keeps the physical devices that
    // offer every required queue capability, vertex format, layer, extension and feature
    // (and match `choice`, when given), ranks them and opens the first that opens, all
    // logged under "Opening Vulkan device supporting queues( <flags> )". {0, 0} when none
    // qualifies or none opens. On the thread that builds the engine.
    LogicalDeviceID OpenDevice(VulkanDeviceRequirements deviceRequirements, DeviceChoice const* choice);
    // OpenDevice's choice among `candidates` instead of this instance's own devices; they
    // must belong to this instance and outlive the device opened on them. Tests offer
    // devices this machine lacks through it.
    LogicalDeviceID OpenDeviceAmong(std::span<VulkanPhysicalDevice const> candidates,
                                    VulkanDeviceRequirements deviceRequirements, DeviceChoice const* choice);
    // Destroys the device; false, with nothing done, for a key that names no open device.
    bool CloseDevice(LogicalDeviceID id);

    // Closes every open device first.
    ~VulkanInstance();
    VulkanInstance(VulkanInstance const&) = delete;
    VulkanInstance& operator=(VulkanInstance const&) = delete;

    std::vector<VulkanLayer> layers;
    // Offered by the loader and its implicit layers.
    std::vector<vk::ExtensionProperties> extensions;
    // As the instance was created with them: the profile's extensions added, the desired
    // entries the loader lacks stripped.
    VulkanInstanceRequirements requirements;
    vk::Instance instance;
    // Instance- and device-level commands of this instance; pass it to every Vulkan-Hpp call
    // on the instance, its physical devices and the devices opened on them.
    vk::DispatchLoaderDynamic dispatcher;
    // Filled once by Create; logical devices keep pointers to its elements.
    std::vector<VulkanPhysicalDevice> physicalDevices;
    // The open devices. Only the engine-building thread inserts and erases; a lookup must
    // not overlap either.
    SlotMap<std::unique_ptr<VulkanLogicalDevice>, LogicalDeviceID> devices;

private:
    VulkanInstance() = default;
};

}  // namespace kesh
