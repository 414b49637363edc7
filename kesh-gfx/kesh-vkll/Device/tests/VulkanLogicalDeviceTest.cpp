// Device opening, the logical device and the device table on lavapipe; failures lavapipe
// can't produce come from replacing single entries of the instance's dispatcher.
#include "kesh-gfx/kesh-vkll/Device/VulkanLogicalDevice.h"

#include "kesh-core/Threading/Thread.h"
#include "kesh-core/tests/LogCapture.h"
#include "kesh-gfx/kesh-vkll/Device/RequirementNames.h"
#include "kesh-gfx/kesh-vkll/Device/VulkanDeviceSelection.h"
#include "kesh-gfx/kesh-vkll/Device/VulkanPlatformProfile.h"
#include "kesh-gfx/kesh-vkll/Device/VulkanQueueFamily.h"
#include "kesh-gfx/kesh-vkll/Device/tests/VulkanTestInstance.h"
#include "kesh-gfx/kesh-vkll/Memory/VulkanMemoryAllocator.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace kesh {
namespace {

using test::FindText;
using test::LogDepth;
using test::ScopedDispatchEntry;

class LogicalDeviceTest : public test::VulkanInstanceTest {
protected:
    std::string DeviceName() const { return std::string(RequirementNames::View(device->properties.properties.deviceName)); }
};

TEST_F(LogicalDeviceTest, OpensLavapipeWithItsQueuesAndClosesByKeyOnlyOnce) {
    VulkanDeviceRequirements requirements;
    requirements.requiredQueueCapabilities = vk::QueueFlagBits::eGraphics | vk::QueueFlagBits::eCompute;
    test::LogCapture log;
    LogicalDeviceID const id = instance->OpenDevice(requirements, nullptr);
    ASSERT_EQ(id, (LogicalDeviceID{0, 1}));
    EXPECT_EQ(log.texts.front(), "Opening Vulkan device supporting queues( { Graphics | Compute } )");
    EXPECT_EQ(log.texts.back(), "Vulkan device was successfully found and opened");
    EXPECT_EQ(LogDepth(log.prefixes.back()), 0u);
    int const handle = FindText(log.texts, "Trying to open Vulkan device handle to device \"" + DeviceName() + "\"");
    ASSERT_GE(handle, 0);
    EXPECT_EQ(LogDepth(log.prefixes[static_cast<size_t>(handle)]), 1u);
    EXPECT_GT(FindText(log.texts, "Successfully opened device handle"), handle);

    VulkanLogicalDevice const* opened = instance->devices.Find(id);
    ASSERT_NE(opened, nullptr);
    EXPECT_EQ(opened->physicalDevice, device);
    EXPECT_TRUE(opened->device);
    ASSERT_EQ(opened->queueFamilies.size(), device->queueFamilies.size());
    for (size_t i = 0; i < opened->queueFamilies.size(); ++i) {
        VulkanQueueFamily const& family = *opened->queueFamilies[i];
        EXPECT_EQ(family.familyIndex, i);
        EXPECT_EQ(family.properties.timestampValidBits, device->queueFamilies[i].timestampValidBits);
        ASSERT_EQ(family.queues.size(), VulkanLogicalDevice::GetOpenedQueueCount(device->queueFamilies[i].queueCount));
        for (auto const& queue : family.queues)
            EXPECT_TRUE(queue->queue);
    }

    // What lavapipe lacks of the desired entries is gone; the required additions stay.
    EXPECT_FALSE(opened->IsExtensionEnabled("VK_EXT_memory_budget"));
    vk::PhysicalDeviceVulkan12Features hostQueryReset;
    hostQueryReset.hostQueryReset = VK_TRUE;
    EXPECT_TRUE(opened->requirements.AreFeaturesEnabled(hostQueryReset));
    vk::PhysicalDeviceVulkan12Features bindless;
    bindless.descriptorIndexing = VK_TRUE;
    EXPECT_EQ(opened->requirements.AreFeaturesEnabled(bindless),
              static_cast<bool>(opened->requirements.desiredFeatures.GetStruct<vk::PhysicalDeviceVulkan12Features>()->descriptorIndexing));
    ASSERT_NE(opened->allocator, nullptr);
    EXPECT_EQ(opened->allocator->GetCreateFlags(), 0u);
    vk::PhysicalDeviceMemoryBudgetPropertiesEXT const budget = opened->QueryMemoryBudget();
    for (uint32_t heap = 0; heap < VK_MAX_MEMORY_HEAPS; ++heap) {
        EXPECT_EQ(budget.heapBudget[heap], 0u);
        EXPECT_EQ(budget.heapUsage[heap], 0u);
    }
    opened->WaitIdle();

    EXPECT_FALSE(instance->CloseDevice({0, 0}));
    EXPECT_FALSE(instance->CloseDevice({0, 2}));
    EXPECT_TRUE(instance->CloseDevice(id));
    EXPECT_FALSE(instance->CloseDevice(id));
    EXPECT_EQ(instance->devices.Find(id), nullptr);
    EXPECT_EQ(instance->OpenDevice(requirements, nullptr), (LogicalDeviceID{0, 2}));
}

TEST_F(LogicalDeviceTest, TheMacOSProfileRefusesLavapipeForItsMissingExtensions) {
    VulkanDeviceRequirements requirements;
    VulkanPlatformProfile::GetMacOS().ApplyTo(requirements);
    test::LogCapture log;
    EXPECT_EQ(instance->OpenDevice(requirements, nullptr), (LogicalDeviceID{0, 0}));

    int const scope = FindText(log.texts, "Not allowing '" + DeviceName() + "' to be opened due to missing functionality:");
    ASSERT_GE(scope, 0);
    size_t const at = static_cast<size_t>(scope);
    EXPECT_EQ(LogDepth(log.prefixes[at]), 1u);
    ASSERT_LT(at + 2, log.texts.size());
    // In byte order, each one level under the scope.
    EXPECT_EQ(log.texts[at + 1], "-Extension 'VK_EXT_metal_objects' is missing.");
    EXPECT_EQ(log.texts[at + 2], "-Extension 'VK_KHR_portability_subset' is missing.");
    EXPECT_EQ(LogDepth(log.prefixes[at + 1]), 2u);
    EXPECT_EQ(log.texts.back(), "Cannot open Vulkan device because no suitable device is available. Please make sure "
                                "you meet the minimum system requirements.");
    EXPECT_EQ(LogDepth(log.prefixes.back()), 0u);
    EXPECT_EQ(instance->devices.GetSize(), 0u);
}

TEST_F(LogicalDeviceTest, ChoiceAndQueueRejectionsNameTheDeviceAndTheCause) {
    struct Case {
        char const* what;
        vk::QueueFlags queues;
        char const* chosenName;
        std::string warning;
    };
    Case const cases[] = {
        {"unknown chosen name", {}, "No Such GPU", "' to be opened because it doesn't match the chosen device."},
        {"protected queues", vk::QueueFlagBits::eProtected, nullptr,
         "' to be opened because it does not support all required queue families."},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.what);
        VulkanDeviceRequirements requirements;
        requirements.requiredQueueCapabilities = c.queues;
        DeviceChoice const choice{DeviceChoice::Kind::ByName, c.chosenName != nullptr ? c.chosenName : "", {}, {}};
        test::LogCapture log;
        EXPECT_EQ(instance->OpenDevice(requirements, c.chosenName != nullptr ? &choice : nullptr), (LogicalDeviceID{}));
        EXPECT_GE(FindText(log.texts, "Not allowing '" + DeviceName() + c.warning), 0);
    }
    // The engine's fallback: the same request without a choice opens the device.
    DeviceChoice const byName{DeviceChoice::Kind::ByName, DeviceName().c_str(), {}, {}};
    EXPECT_EQ(instance->OpenDevice({}, &byName), (LogicalDeviceID{0, 1}));
}

VKAPI_ATTR VkResult VKAPI_CALL FailCreateDevice(VkPhysicalDevice, VkDeviceCreateInfo const*, VkAllocationCallbacks const*,
                                                VkDevice*) {
    return VK_ERROR_INITIALIZATION_FAILED;
}

TEST_F(LogicalDeviceTest, ACandidateThatFailsToOpenIsReportedAndNothingIsOpened) {
    ScopedDispatchEntry create(instance->dispatcher.vkCreateDevice, &FailCreateDevice);
    test::LogCapture log;
    EXPECT_EQ(instance->OpenDevice({}, nullptr), (LogicalDeviceID{}));
    int const failed = FindText(log.texts, "Handle open failed, error: ErrorInitializationFailed");
    ASSERT_GE(failed, 0);
    EXPECT_EQ(LogDepth(log.prefixes[static_cast<size_t>(failed)]), 1u);
    EXPECT_GT(FindText(log.texts, "Opening device '" + DeviceName() + "' failed, trying next device."), failed);
    EXPECT_EQ(log.texts.back(), "Could not open Vulkan device, no suitable device could be opened.");
    EXPECT_EQ(instance->devices.GetSize(), 0u);
}

VulkanLogicalDevice const* waitingDevice = nullptr;
bool locksHeldDuringWait = false;

VKAPI_ATTR VkResult VKAPI_CALL LoseDeviceWhileWaiting(VkDevice) {
    locksHeldDuringWait = true;
    for (auto const& family : waitingDevice->queueFamilies) {
        for (auto const& queue : family->queues)
            locksHeldDuringWait = locksHeldDuringWait && queue->lock.GetLockCount() == 1;
    }
    return VK_ERROR_DEVICE_LOST;
}

TEST_F(LogicalDeviceTest, WaitIdleHoldsEveryQueueLockAndReleasesThemWhenTheWaitFails) {
    LogicalDeviceID const id = instance->OpenDevice({}, nullptr);
    waitingDevice = instance->devices.Find(id);
    ASSERT_NE(waitingDevice, nullptr);
    {
        ScopedDispatchEntry wait(instance->dispatcher.vkDeviceWaitIdle, &LoseDeviceWhileWaiting);
        test::LogCapture log;
        waitingDevice->WaitIdle();
        EXPECT_TRUE(locksHeldDuringWait);
        EXPECT_EQ(log.texts, std::vector<std::string>{"Waiting for the device to become idle failed, error: ErrorDeviceLost"});
    }
    bool allFree = true;
    std::thread other([&] {
        for (auto const& family : waitingDevice->queueFamilies) {
            for (auto const& queue : family->queues) {
                if (!queue->lock.TryLock()) {
                    allFree = false;
                    continue;
                }
                queue->lock.Unlock();
            }
        }
    });
    other.join();
    EXPECT_TRUE(allFree);
    test::LogCapture log;
    waitingDevice->WaitIdle();
    EXPECT_TRUE(log.texts.empty());
}

}  // namespace
}  // namespace kesh
