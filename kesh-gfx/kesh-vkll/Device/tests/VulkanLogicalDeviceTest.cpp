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

#include <cstdio>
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
    // Taken from the snapshot, so the expected messages hold whatever name the driver reports.
    std::string DeviceName() const { return std::string(RequirementNames::View(device->properties.properties.deviceName)); }
};

TEST_F(LogicalDeviceTest, OpensLavapipeWithItsQueuesAndClosesByKeyOnlyOnce) {
    VulkanDeviceRequirements requirements;
    requirements.requiredQueueCapabilities = vk::QueueFlagBits::eGraphics | vk::QueueFlagBits::eCompute;
    test::LogCapture log;
    LogicalDeviceID const id = instance->OpenDevice(requirements, nullptr);
    // The first device gets index 0 and second number 1. A refused request returns {0, 0}, so a
    // live key has to differ from that.
    ASSERT_EQ(id, (LogicalDeviceID{0, 1}));
    EXPECT_EQ(log.texts.front(), "Opening Vulkan device supporting queues( { Graphics | Compute } )");
    EXPECT_EQ(log.texts.back(), "Vulkan device was successfully found and opened");
    EXPECT_EQ(LogDepth(log.prefixes.back()), 0u);
    int const handle = FindText(log.texts, "Trying to open Vulkan device handle to device \"" + DeviceName() + "\"");
    ASSERT_GE(handle, 0);
    EXPECT_EQ(LogDepth(log.prefixes[static_cast<size_t>(handle)]), 1u);
    // FindText gives -1 for a missing text and `handle` is at least 0 here, so this checks both
    // that the message exists and that it comes later.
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
        // The number opened is derived from the number offered and may be smaller: one offered
        // queue gives one, sixteen give two. The sizes have to match the count that was requested
        // when the device was created.
        ASSERT_EQ(family.queues.size(), VulkanLogicalDevice::GetOpenedQueueCount(device->queueFamilies[i].queueCount));
        for (auto const& queue : family.queues)
            EXPECT_TRUE(queue->queue);
    }

    // What lavapipe lacks of the desired entries is gone; the required additions stay.
    EXPECT_FALSE(opened->IsExtensionEnabled("VK_EXT_memory_budget"));
    // The request above names only queue capabilities, so this feature can be enabled only if
    // opening the device added it.
    vk::PhysicalDeviceVulkan12Features hostQueryReset;
    hostQueryReset.hostQueryReset = VK_TRUE;
    EXPECT_TRUE(opened->requirements.AreFeaturesEnabled(hostQueryReset));
    vk::PhysicalDeviceVulkan12Features bindless;
    bindless.descriptorIndexing = VK_TRUE;
    // Whether descriptor indexing survives depends on the driver, so the answer is compared with
    // the stored desired structure instead of a fixed value.
    EXPECT_EQ(opened->requirements.AreFeaturesEnabled(bindless),
              static_cast<bool>(opened->requirements.desiredFeatures.GetStruct<vk::PhysicalDeviceVulkan12Features>()->descriptorIndexing));
    ASSERT_NE(opened->allocator, nullptr);
    // The budget extension is not enabled on this device, so the allocator is created without
    // flags and the budget query below has nothing to report.
    EXPECT_EQ(opened->allocator->GetCreateFlags(), 0u);
    vk::PhysicalDeviceMemoryBudgetPropertiesEXT const budget = opened->QueryMemoryBudget();
    // Runs over the whole fixed-size array, not just the heaps the device has, so an entry left
    // unset past the last real heap would show up too.
    for (uint32_t heap = 0; heap < VK_MAX_MEMORY_HEAPS; ++heap) {
        EXPECT_EQ(budget.heapBudget[heap], 0u);
        EXPECT_EQ(budget.heapUsage[heap], 0u);
    }
    opened->WaitIdle();

    // Both keys have the index of the open device but the wrong second number. They must be
    // refused without harming it, which the successful close after them confirms.
    EXPECT_FALSE(instance->CloseDevice({0, 0}));
    EXPECT_FALSE(instance->CloseDevice({0, 2}));
    EXPECT_TRUE(instance->CloseDevice(id));
    EXPECT_FALSE(instance->CloseDevice(id));
    EXPECT_EQ(instance->devices.Find(id), nullptr);
    // The freed index 0 is used again with the second number raised from 1 to 2, so a key kept
    // from the closed device can't match the new one.
    EXPECT_EQ(instance->OpenDevice(requirements, nullptr), (LogicalDeviceID{0, 2}));
}

TEST_F(LogicalDeviceTest, TheMacOSProfileRefusesLavapipeForItsMissingExtensions) {
    VulkanDeviceRequirements requirements;
    // Has to come before requiredLayers is assigned: the assignment replaces the whole list, so
    // exactly the two layers named below are reported.
    VulkanPlatformProfile::GetMacOS().ApplyTo(requirements);
    // Layers are listed in byte order, whatever the order asked for.
    requirements.requiredLayers = {"VK_LAYER_kesh_second", "VK_LAYER_kesh_first"};
    test::LogCapture log;
    EXPECT_EQ(instance->OpenDevice(requirements, nullptr), (LogicalDeviceID{0, 0}));

    int const scope = FindText(log.texts, "Not allowing '" + DeviceName() + "' to be opened due to missing functionality:");
    ASSERT_GE(scope, 0);
    size_t const at = static_cast<size_t>(scope);
    EXPECT_EQ(LogDepth(log.prefixes[at]), 1u);
    // Guards the four fixed offsets read below, which would run past the end of the log if the
    // list were shorter.
    ASSERT_LT(at + 4, log.texts.size());
    // Layers, then extensions, each in byte order and one level under the scope.
    EXPECT_EQ(log.texts[at + 1], "-Layer 'VK_LAYER_kesh_first' is missing.");
    EXPECT_EQ(log.texts[at + 2], "-Layer 'VK_LAYER_kesh_second' is missing.");
    EXPECT_EQ(log.texts[at + 3], "-Extension 'VK_EXT_metal_objects' is missing.");
    EXPECT_EQ(log.texts[at + 4], "-Extension 'VK_KHR_portability_subset' is missing.");
    EXPECT_EQ(LogDepth(log.prefixes[at + 1]), 2u);
    EXPECT_EQ(log.texts.back(), "Cannot open Vulkan device because no suitable device is available. Please make sure "
                                "you meet the minimum system requirements.");
    EXPECT_EQ(LogDepth(log.prefixes.back()), 0u);
    // A refused device must leave no entry behind in the table.
    EXPECT_EQ(instance->devices.GetSize(), 0u);
}

TEST_F(LogicalDeviceTest, ChoiceAndQueueRejectionsNameTheDeviceAndTheCause) {
    struct Case {
        char const* what;
        vk::QueueFlags queues;
        // Null means the request is made without a choice.
        char const* chosenName;
        // The text that follows the device name in the message, beginning with the name's closing
        // quote.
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
        // Built for every row, but handed to OpenDevice only when the row names a device.
        DeviceChoice const choice{DeviceChoice::Kind::ByName, c.chosenName != nullptr ? c.chosenName : "", {}, {}};
        test::LogCapture log;
        EXPECT_EQ(instance->OpenDevice(requirements, c.chosenName != nullptr ? &choice : nullptr), (LogicalDeviceID{}));
        EXPECT_GE(FindText(log.texts, "Not allowing '" + DeviceName() + c.warning), 0);
    }
    // The engine's fallback: the same request without a choice opens the device.
    DeviceChoice const byName{DeviceChoice::Kind::ByName, DeviceName().c_str(), {}, {}};
    // The key is still {0, 1}: the two refusals above used up neither an index nor a number.
    EXPECT_EQ(instance->OpenDevice({}, &byName), (LogicalDeviceID{0, 1}));
}

VKAPI_ATTR VkResult VKAPI_CALL FailCreateDevice(VkPhysicalDevice, VkDeviceCreateInfo const*, VkAllocationCallbacks const*,
                                                VkDevice*) {
    return VK_ERROR_INITIALIZATION_FAILED;
}

TEST_F(LogicalDeviceTest, ACandidateThatFailsToOpenIsReportedAndNothingIsOpened) {
    // Only the creation call is replaced, so the device still passes the requirement checks and
    // fails at the last step, after it was accepted as a candidate.
    ScopedDispatchEntry create(instance->dispatcher.vkCreateDevice, &FailCreateDevice);
    test::LogCapture log;
    EXPECT_EQ(instance->OpenDevice({}, nullptr), (LogicalDeviceID{}));
    int const failed = FindText(log.texts, "Handle open failed, error: ErrorInitializationFailed");
    ASSERT_GE(failed, 0);
    EXPECT_EQ(LogDepth(log.prefixes[static_cast<size_t>(failed)]), 1u);
    // The message about the next device is logged even when this was the last candidate; the
    // closing line then says that none could be opened.
    EXPECT_GT(FindText(log.texts, "Opening device '" + DeviceName() + "' failed, trying next device."), failed);
    EXPECT_EQ(log.texts.back(), "Could not open Vulkan device, no suitable device could be opened.");
    EXPECT_EQ(instance->devices.GetSize(), 0u);
}

// Devices this machine lacks, offered through OpenDeviceAmong: lavapipe's snapshot and
// handle (so that they really open) under another name, type and amount of device-local
// memory. Lavapipe opens one queue per family, so a request for more is cut down to one on
// its way to the driver and every queue index gets queue 0.
VulkanPhysicalDevice MakeDevice(VulkanPhysicalDevice const& lavapipe, char const* name, vk::PhysicalDeviceType type,
                                uint64_t localMemory) {
    VulkanPhysicalDevice device = lavapipe;
    vk::PhysicalDeviceProperties& properties = device.properties.properties;
    // Cuts a name that is too long to the fixed array and always ends it with a zero.
    std::snprintf(properties.deviceName.data(), properties.deviceName.size(), "%s", name);
    properties.deviceType = type;
    // With the count set to one, the heaps left over from the copied snapshot no longer count and
    // localMemory is the only amount there is to rank by.
    device.memoryProperties.memoryHeapCount = 1;
    device.memoryProperties.memoryHeaps[0] = vk::MemoryHeap(localMemory, vk::MemoryHeapFlagBits::eDeviceLocal);
    return device;
}

// How many of the coming creation calls are still to be refused; each refusal takes one off.
int failingCreations = 0;
// The queue count asked for in each family by the latest creation call, before it is cut to one.
std::vector<uint32_t> requestedQueues;
// Must be set from the replaced entry before a device is created, because CreateOnLavapipe calls
// it without a check.
PFN_vkCreateDevice realCreateDevice = nullptr;

VKAPI_ATTR VkResult VKAPI_CALL CreateOnLavapipe(VkPhysicalDevice physical, VkDeviceCreateInfo const* info,
                                                VkAllocationCallbacks const* allocator, VkDevice* device) {
    requestedQueues.clear();
    // The caller's array is const, so the counts are changed in a copy. The priority pointers
    // still refer to the caller's data, of which a count of 1 reads just the first value.
    std::vector<VkDeviceQueueCreateInfo> queues(info->pQueueCreateInfos, info->pQueueCreateInfos + info->queueCreateInfoCount);
    for (VkDeviceQueueCreateInfo& queue : queues) {
        requestedQueues.push_back(queue.queueCount);
        queue.queueCount = 1;
    }
    // Comes after the recording, so a refused call leaves its queue counts behind as well.
    if (failingCreations > 0) {
        --failingCreations;
        return VK_ERROR_INITIALIZATION_FAILED;
    }
    // A shallow copy: extensions, features and the pNext chain reach the driver as they were, and
    // only the queue array is exchanged. `queues` has to stay alive until the driver returns.
    VkDeviceCreateInfo oneQueueEach = *info;
    oneQueueEach.pQueueCreateInfos = queues.data();
    return realCreateDevice(physical, &oneQueueEach, allocator, device);
}

PFN_vkGetDeviceQueue realGetQueue = nullptr;

VKAPI_ATTR void VKAPI_CALL GetQueueZero(VkDevice device, uint32_t family, uint32_t, VkQueue* queue) {
    // The requested index is dropped because the device was created with a single queue in each
    // family; any index above 0 would be out of range for the driver.
    realGetQueue(device, family, 0, queue);
}

TEST_F(LogicalDeviceTest, OfSeveralDevicesTheBestRankedThatOpensIsOpened) {
    ScopedDispatchEntry create(instance->dispatcher.vkCreateDevice, &CreateOnLavapipe);
    realCreateDevice = create.original;
    constexpr uint64_t kGiB = 1ull << 30;
    auto const integrated = vk::PhysicalDeviceType::eIntegratedGpu;
    auto const discrete = vk::PhysicalDeviceType::eDiscreteGpu;
    struct Case {
        char const* what;
        std::vector<VulkanPhysicalDevice> devices;
        int failingCreations;
        // Index into `devices` of the one that has to end up open.
        size_t expected;
    };
    // The rows go down the ranking: discrete with 2 GiB beats integrated with 16, a name keyword
    // with 1 GiB beats plain discrete with 16, and memory decides only between equals. The winner
    // stands second in each row, so simply taking the first entry would fail. In the last row the
    // winner is refused once, which leaves index 0.
    Case const cases[] = {
        {"discrete before more memory",
         {MakeDevice(*device, "Big Integrated", integrated, 16 * kGiB), MakeDevice(*device, "Small Discrete", discrete, 2 * kGiB)},
         0, 1},
        {"keyword before more memory",
         {MakeDevice(*device, "Plain Discrete", discrete, 16 * kGiB), MakeDevice(*device, "GeForce RTX Small", discrete, kGiB)},
         0, 1},
        {"more memory among equals",
         {MakeDevice(*device, "Quadro Less", discrete, kGiB), MakeDevice(*device, "Quadro More", discrete, 2 * kGiB)}, 0, 1},
        {"the first fails to open",
         {MakeDevice(*device, "Big Integrated", integrated, 16 * kGiB), MakeDevice(*device, "Small Discrete", discrete, 2 * kGiB)},
         1, 0},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.what);
        // Set anew for each row, since the replacement counts it down.
        failingCreations = c.failingCreations;
        test::LogCapture log;
        LogicalDeviceID const id = instance->OpenDeviceAmong(c.devices, {}, nullptr);
        VulkanLogicalDevice const* opened = instance->devices.Find(id);
        ASSERT_NE(opened, nullptr);
        // Compares addresses: the opened device points into the vector it was chosen from, so that
        // vector must outlive it. `cases` does, as each device is closed within its round.
        EXPECT_EQ(opened->physicalDevice, &c.devices[c.expected]);
        EXPECT_EQ(log.texts.back(), "Vulkan device was successfully found and opened");
        // The other device of the pair. This works only while each row has exactly two: expected 1
        // gives 0, expected 0 gives 1.
        std::string const failedName(RequirementNames::View(c.devices[1 - c.expected].properties.properties.deviceName));
        int const warning = FindText(log.texts, "Opening device '" + failedName + "' failed, trying next device.");
        if (c.failingCreations == 0) {
            EXPECT_EQ(warning, -1);
        } else {
            int const failure = FindText(log.texts, "Handle open failed, error: ErrorInitializationFailed");
            int const next = FindText(log.texts, "Trying to open Vulkan device handle to device \"Big Integrated\"");
            // The order matters: the refusal first, then the notice about the next device, and
            // only then the attempt on the second candidate.
            EXPECT_LT(failure, warning);
            EXPECT_LT(warning, next);
        }
        EXPECT_TRUE(instance->CloseDevice(id));
    }
}

TEST_F(LogicalDeviceTest, AFamilyOfferingSixteenQueuesIsOpenedWithTwo) {
    ScopedDispatchEntry create(instance->dispatcher.vkCreateDevice, &CreateOnLavapipe);
    realCreateDevice = create.original;
    // Needed together with the creation replacement: two queues are requested but the driver makes
    // one, so fetching queue 1 must be redirected.
    ScopedDispatchEntry getQueue(instance->dispatcher.vkGetDeviceQueue, &GetQueueZero);
    realGetQueue = getQueue.original;
    std::vector<VulkanPhysicalDevice> devices{*device};
    // The checks below look at family 0 alone and expect a single recorded count, which holds only
    // with one family.
    ASSERT_EQ(devices[0].queueFamilies.size(), 1u);
    devices[0].queueFamilies[0].queueCount = 16;
    LogicalDeviceID const id = instance->OpenDeviceAmong(devices, {}, nullptr);
    VulkanLogicalDevice const* opened = instance->devices.Find(id);
    ASSERT_NE(opened, nullptr);
    // A list with the single element 2: one family, asked for two of its sixteen queues. The
    // recorded value is the request, not the one queue lavapipe was given.
    EXPECT_EQ(requestedQueues, std::vector<uint32_t>{2});
    EXPECT_EQ(opened->queueFamilies[0]->queues.size(), 2u);
    EXPECT_TRUE(instance->CloseDevice(id));
}

// Lets the driver replacement reach the queue locks; must be set before WaitIdle is called with
// the replacement in place.
VulkanLogicalDevice const* waitingDevice = nullptr;
bool locksHeldDuringWait = false;

VKAPI_ATTR VkResult VKAPI_CALL LoseDeviceWhileWaiting(VkDevice) {
    // Starts as true and is combined with each queue in turn, so one lock that isn't held exactly
    // once makes the result false.
    locksHeldDuringWait = true;
    for (auto const& family : waitingDevice->queueFamilies) {
        for (auto const& queue : family->queues)
            locksHeldDuringWait = locksHeldDuringWait && queue->lock.GetLockCount() == 1;
    }
    // The real wait is skipped and the device is not really lost, so it can still be used
    // afterwards.
    return VK_ERROR_DEVICE_LOST;
}

TEST_F(LogicalDeviceTest, WaitIdleHoldsEveryQueueLockAndReleasesThemWhenTheWaitFails) {
    LogicalDeviceID const id = instance->OpenDevice({}, nullptr);
    waitingDevice = instance->devices.Find(id);
    ASSERT_NE(waitingDevice, nullptr);
    {
        // Lives only in this block, so the second WaitIdle at the end reaches the real driver
        // again.
        ScopedDispatchEntry wait(instance->dispatcher.vkDeviceWaitIdle, &LoseDeviceWhileWaiting);
        test::LogCapture log;
        waitingDevice->WaitIdle();
        EXPECT_TRUE(locksHeldDuringWait);
        EXPECT_EQ(log.texts, std::vector<std::string>{"Waiting for the device to become idle failed, error: ErrorDeviceLost"});
    }
    bool allFree = true;
    // Tried from another thread, because a lock that counts its holds may let its owner in again
    // and so hide one that was never released.
    std::thread other([&] {
        for (auto const& family : waitingDevice->queueFamilies) {
            for (auto const& queue : family->queues) {
                if (!queue->lock.TryLock()) {
                    allFree = false;
                    // The lock was not taken here, so it must not be unlocked.
                    continue;
                }
                queue->lock.Unlock();
            }
        }
    });
    // allFree is a plain bool written by the other thread; joining first makes reading it well
    // defined.
    other.join();
    EXPECT_TRUE(allFree);
    test::LogCapture log;
    waitingDevice->WaitIdle();
    // An empty log shows that the earlier failure left nothing behind that would disturb a normal
    // wait.
    EXPECT_TRUE(log.texts.empty());
}

}  // namespace
}  // namespace kesh
