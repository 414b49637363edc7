/*
 * Opens a Vulkan device on one GPU, keeps what was made on it and tears that down again. Create
 * strips the requirements, builds the creation info from them, then makes the device, its queue
 * families and its allocator in that order. A failure on the way destroys the half-built object,
 * so the destructor must cope with parts that don't exist yet. The stripped requirements stay with
 * the object and later decide whether the memory budget can be queried. The Vulkan calls go
 * through the instance's dispatcher, reached by pointer, so the physical device and its instance
 * must outlive this object.
 */
#include "kesh-gfx/kesh-vkll/Device/VulkanLogicalDevice.h"

#include "kesh-core/Logging/ScopedLog.h"
#include "kesh-gfx/kesh-vkll/Device/RequirementNames.h"
#include "kesh-gfx/kesh-vkll/Device/VulkanInstance.h"
#include "kesh-gfx/kesh-vkll/Device/VulkanPhysicalDevice.h"
#include "kesh-gfx/kesh-vkll/Device/VulkanQueueFamily.h"
#include "kesh-gfx/kesh-vkll/Memory/VulkanMemoryAllocator.h"

#include <algorithm>
#include <array>

namespace kesh {

namespace {


}  // namespace

VulkanLogicalDevice::VulkanLogicalDevice(VulkanPhysicalDevice const& physical, VulkanDeviceRequirements opened)
    : physicalDevice(&physical), requirements(std::move(opened)) {}

// For example 16 offered queues give 2, 1 gives 1 and 0 gives 0. The cap is also the length of the
// priorities array in Create, from which Vulkan reads one float per requested queue.
uint32_t VulkanLogicalDevice::GetOpenedQueueCount(uint32_t offered) {
    return std::min(offered, kMaxQueuesPerFamily);
}

std::unique_ptr<VulkanLogicalDevice> VulkanLogicalDevice::Create(VulkanPhysicalDevice const& physicalDevice,
                                                                 VulkanDeviceRequirements requirements) {
    Logger& logger = Logger::Instance();
    std::string_view const name = RequirementNames::View(physicalDevice.properties.properties.deviceName);
    ScopedLog scope(logger, LogLevel::Info, "Trying to open Vulkan device handle to device \"", name, "\"");
    vk::DispatchLoaderDynamic const& dispatcher = physicalDevice.instance->dispatcher;

    // Must precede the build calls below: Vulkan refuses to create a device when an enabled
    // extension isn't available.
    requirements.StripUnsupportedOptionalRequirements(physicalDevice.layers, physicalDevice.extensions);
    // The copy only supplies a chain of the same structures; the query then overwrites its flags
    // with what the GPU supports, and the strip compares the two.
    VulkanDeviceRequirements::FeatureChain supported = requirements.desiredFeatures;
    physicalDevice.handle.getFeatures2(supported.Link(), dispatcher);
    requirements.StripUnsupportedOptionalFeatures(supported);

    std::vector<char const*> const layers = requirements.BuildEnabledLayersList();
    std::vector<char const*> const extensions = requirements.BuildEnabledExtensionsList();
    VulkanDeviceRequirements::FeatureChain features = requirements.BuildEnabledFeaturesChain();

    // A family without queues gets no request (Vulkan forbids a count of 0), but still its
    // family object below, so that entry i stays family i.
    static constexpr std::array<float, kMaxQueuesPerFamily> kPriorities{0.5f, 0.5f};
    std::vector<vk::DeviceQueueCreateInfo> queueRequests;
    std::vector<uint32_t> queueCounts;
    // Families offering 16, 1 and 0 queues give the counts 2, 1 and 0, two requests for families 0
    // and 1, and three family objects later.
    for (size_t i = 0; i < physicalDevice.queueFamilies.size(); ++i) {
        uint32_t const count = GetOpenedQueueCount(physicalDevice.queueFamilies[i].queueCount);
        queueCounts.push_back(count);
        if (count != 0)
            queueRequests.emplace_back(vk::DeviceQueueCreateFlags(), static_cast<uint32_t>(i), count, kPriorities.data());
    }

    vk::DeviceCreateInfo createInfo({}, queueRequests, layers, extensions, nullptr);
    // The features travel in the pNext chain, which is why the constructor's last argument, the
    // plain feature pointer, is null: Vulkan forbids using both. The create info only borrows the
    // chain and the vectors above, so they must live until createDevice returns.
    createInfo.pNext = features.Link();

    // Made before the Vulkan device so that the handle lands directly in its member and every
    // later return cleans up through the destructor.
    std::unique_ptr<VulkanLogicalDevice> created(new VulkanLogicalDevice(physicalDevice, requirements));
    vk::Result const result = physicalDevice.handle.createDevice(&createInfo, nullptr, &created->device, dispatcher);
    if (result != vk::Result::eSuccess) {
        // A null handle makes the destructor skip the destroy call, as no device exists.
        created->device = nullptr;
        scope.Close(LogLevel::Error, "Handle open failed, error: ", vk::to_string(result));
        return nullptr;
    }

    for (size_t i = 0; i < queueCounts.size(); ++i)
        created->queueFamilies.push_back(std::make_unique<VulkanQueueFamily>(*created, i, queueCounts[i]));

    // On failure the return destroys the families and the open device through the destructor.
    created->allocator = VulkanMemoryAllocator::Create(*created);
    if (!created->allocator) {
        scope.Close(LogLevel::Error, "Opening device failed, cannot create an allocator for it.");
        return nullptr;
    }
    scope.Close(LogLevel::Info, "Successfully opened device handle");
    return created;
}

VulkanLogicalDevice::~VulkanLogicalDevice() {
    // The members are released by hand because they would otherwise be destroyed after this body,
    // when the device they were made on is already gone.
    allocator.reset();
    for (std::unique_ptr<VulkanQueueFamily>& family : queueFamilies)
        family.reset();
    queueFamilies.clear();
    if (device)
        device.destroy(nullptr, GetDispatcher());
}

vk::DispatchLoaderDynamic const& VulkanLogicalDevice::GetDispatcher() const {
    return physicalDevice->instance->dispatcher;
}

// Looking in both lists is enough because Create stripped the desired names the device lacks
// before storing them.
bool VulkanLogicalDevice::IsExtensionEnabled(char const* name) const {
    return RequirementNames::Contains(requirements.requiredExtensions, name) ||
           RequirementNames::Contains(requirements.desiredExtensions, name);
}

void VulkanLogicalDevice::WaitIdle() const {
    // Vulkan requires that no other thread uses the device's queues during the wait. The fixed
    // locking order keeps two simultaneous waits from blocking each other.
    for (std::unique_ptr<VulkanQueueFamily> const& family : queueFamilies) {
        for (std::unique_ptr<VulkanQueue> const& queue : family->queues)
            queue->lock.Lock();
    }
    // The C command hands back a plain result, so control reaches the unlock loop below on failure
    // too.
    vk::Result const result = static_cast<vk::Result>(GetDispatcher().vkDeviceWaitIdle(device));
    // The callers have no failure path: a lost device has nothing left to wait for, so the
    // locks go back and the failure is only reported.
    if (result != vk::Result::eSuccess)
        Logger::Instance().Print(LogLevel::Error, "Waiting for the device to become idle failed, error: ",
                                 vk::to_string(result));
    for (std::unique_ptr<VulkanQueueFamily> const& family : queueFamilies) {
        for (std::unique_ptr<VulkanQueue> const& queue : family->queues)
            queue->lock.Unlock();
    }
}

vk::PhysicalDeviceMemoryBudgetPropertiesEXT VulkanLogicalDevice::QueryMemoryBudget() const {
    vk::PhysicalDeviceMemoryBudgetPropertiesEXT budget;
    if (!IsExtensionEnabled(VK_EXT_MEMORY_BUDGET_EXTENSION_NAME))
        return budget;
    vk::PhysicalDeviceMemoryProperties2 properties;
    // Chained behind the general query, the local budget is filled by the driver; the other memory
    // properties are discarded.
    properties.pNext = &budget;
    physicalDevice->handle.getMemoryProperties2(&properties, GetDispatcher());
    budget.pNext = nullptr;
    return budget;
}

}  // namespace kesh
