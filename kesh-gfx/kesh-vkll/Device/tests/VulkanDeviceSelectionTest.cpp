// The rules of device opening that read only a device's snapshot: the platform profile's
// device additions, the candidate tests, the ranking, the queues opened per family and the
// allocator's creation flags. Devices here are synthetic; nothing calls a driver.
#include "kesh-gfx/kesh-vkll/Device/VulkanDeviceSelection.h"

#include "kesh-gfx/kesh-vkll/Device/VulkanDeviceRequirements.h"
#include "kesh-gfx/kesh-vkll/Device/VulkanLogicalDevice.h"
#include "kesh-gfx/kesh-vkll/Device/VulkanPhysicalDevice.h"
#include "kesh-gfx/kesh-vkll/Device/VulkanPlatformProfile.h"
#include "kesh-gfx/kesh-vkll/Memory/VulkanMemoryAllocator.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace kesh {
namespace {

using Flags = vk::QueueFlagBits;
using VulkanDeviceSelection::RanksBefore;

// Converts element by element, keeping order and duplicates, so comparing the result with a
// literal list also checks the order in which names were added.
std::vector<std::string> NamesOf(std::vector<String> const& names) {
    std::vector<std::string> out;
    for (String const& name : names)
        out.push_back(name.GetStdString());
    return out;
}

// Fills only what the ranking and the name match look at: name, type and heaps. Device-local heaps
// come first, then the host heap. Together they must fit the fixed memoryHeaps array,
// VK_MAX_MEMORY_HEAPS entries.
VulkanPhysicalDevice MakeDevice(char const* name, vk::PhysicalDeviceType type, std::vector<uint64_t> localHeaps,
                                uint64_t hostHeap = 0) {
    VulkanPhysicalDevice device;
    // Copies at most one byte less than the array holds. The array starts zeroed, so a name that
    // gets cut still ends in a null byte.
    std::strncpy(device.properties.properties.deviceName.data(), name, VK_MAX_PHYSICAL_DEVICE_NAME_SIZE - 1);
    device.properties.properties.deviceType = type;
    vk::PhysicalDeviceMemoryProperties& memory = device.memoryProperties;
    // memoryHeapCount starts at 0 and serves as the append index. Two local heaps and a host heap
    // land at 0, 1 and 2 and leave the count at 3.
    for (uint64_t size : localHeaps)
        memory.memoryHeaps[memory.memoryHeapCount++] = vk::MemoryHeap(size, vk::MemoryHeapFlagBits::eDeviceLocal);
    // A size of 0 stands for no host heap at all. Otherwise the heap gets no flags, which is what
    // sets it apart from device-local memory.
    if (hostHeap != 0)
        memory.memoryHeaps[memory.memoryHeapCount++] = vk::MemoryHeap(hostHeap, {});
    return device;
}

// ApplyTo works on requirements the caller has already filled, so both halves start with one
// desired extension and check where it ends up. Linux only desires descriptor indexing, while
// macOS requires it.
TEST(VulkanDeviceSelectionTest, ProfilesAddTheRenderersDeviceRequirements) {
    VulkanDeviceRequirements onLinux;
    onLinux.desiredExtensions = {"VK_KHR_swapchain"};
    VulkanPlatformProfile::GetLinux().ApplyTo(onLinux);
    EXPECT_TRUE(onLinux.requiredExtensions.empty());
    // The caller's entry stays in front and the profile's addition is appended.
    EXPECT_EQ(NamesOf(onLinux.desiredExtensions), (std::vector<std::string>{"VK_KHR_swapchain", "VK_EXT_memory_budget"}));
    EXPECT_TRUE(onLinux.desiredFeatures.GetStruct<vk::PhysicalDeviceFeatures2>()->features.pipelineStatisticsQuery);
    // The same structure type can sit in the required and the desired chain with different members
    // set. GetStruct gives a pointer, so both are asserted before being dereferenced.
    auto const* required12 = onLinux.requiredFeatures.GetStruct<vk::PhysicalDeviceVulkan12Features>();
    auto const* desired12 = onLinux.desiredFeatures.GetStruct<vk::PhysicalDeviceVulkan12Features>();
    ASSERT_NE(required12, nullptr);
    ASSERT_NE(desired12, nullptr);
    EXPECT_TRUE(required12->hostQueryReset);
    // The two descriptor features must stay out of the required structure, or they would stop
    // being optional on Linux. hostQueryReset is the one of the three that is required here.
    EXPECT_FALSE(required12->descriptorIndexing);
    EXPECT_FALSE(required12->runtimeDescriptorArray);
    EXPECT_TRUE(desired12->descriptorIndexing);
    EXPECT_TRUE(desired12->runtimeDescriptorArray);
    // A core structure is tied to no extension, so stripping extensions keeps it.
    onLinux.StripUnsupportedOptionalRequirements({}, {});
    // With nothing reported as supported, the caller's extension is dropped as well as the one the
    // profile added.
    EXPECT_TRUE(onLinux.desiredExtensions.empty());
    EXPECT_NE(onLinux.desiredFeatures.GetStruct<vk::PhysicalDeviceVulkan12Features>(), nullptr);

    VulkanDeviceRequirements onMacOS;
    onMacOS.desiredExtensions = {"VK_EXT_metal_objects"};
    VulkanPlatformProfile::GetMacOS().ApplyTo(onMacOS);
    // The caller only desired VK_EXT_metal_objects. The profile moves it to the required list,
    // behind the portability extension, and the desired list checked next no longer names it.
    EXPECT_EQ(NamesOf(onMacOS.requiredExtensions),
              (std::vector<std::string>{"VK_KHR_portability_subset", "VK_EXT_metal_objects"}));
    EXPECT_EQ(NamesOf(onMacOS.desiredExtensions), std::vector<std::string>{"VK_EXT_memory_budget"});
    vk::PhysicalDeviceVulkan12Features all;
    all.descriptorIndexing = all.runtimeDescriptorArray = all.hostQueryReset = VK_TRUE;
    auto const* macRequired12 = onMacOS.requiredFeatures.GetStruct<vk::PhysicalDeviceVulkan12Features>();
    ASSERT_NE(macRequired12, nullptr);
    // Compares whole structures, so a further required 1.2 feature would fail here too, as would
    // one of these three being absent.
    EXPECT_EQ(*macRequired12, all);
}

// The required flags may be spread over several families, but a family with a queue count of 0
// contributes nothing. In the fourth row the only compute family has no queues, so compute counts
// as unsupported.
TEST(VulkanDeviceSelectionTest, QueueCapabilitiesCountOnlyFamiliesWithQueues) {
    struct Case {
        char const* what;
        std::vector<vk::QueueFamilyProperties> families;
        vk::QueueFlags required;
        bool expected;
    };
    Case const cases[] = {
        {"nothing required of no family", {}, {}, true},
        {"one family with all", {{Flags::eGraphics | Flags::eCompute | Flags::eTransfer, 1}}, Flags::eGraphics | Flags::eCompute, true},
        {"union of two families", {{Flags::eGraphics, 1}, {Flags::eCompute, 2}}, Flags::eGraphics | Flags::eCompute, true},
        {"the flag only on a family without queues", {{Flags::eGraphics, 1}, {Flags::eCompute, 0}}, Flags::eGraphics | Flags::eCompute, false},
        {"missing flag", {{Flags::eTransfer, 4}}, Flags::eGraphics, false},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.what);
        VulkanPhysicalDevice device;
        // Nothing but the families is filled in, so the answer can't depend on the device's name,
        // type or memory.
        device.queueFamilies = c.families;
        EXPECT_EQ(VulkanDeviceSelection::SupportsQueueCapabilities(device, c.required), c.expected);
    }
}

// Each kind of choice compares only its own fields. Case, a shortened name and a trailing space
// all break a name match, and one differing byte in either identifier breaks the other kind.
TEST(VulkanDeviceSelectionTest, ChoiceMatchesByExactNameOrByBothIdentifiers) {
    VulkanPhysicalDevice device = MakeDevice("GPU One", vk::PhysicalDeviceType::eDiscreteGpu, {});
    // One identifier differs from zero in its first byte, the other in its last. A comparison that
    // stopped short of byte 15 would miss the change from 9 to 8 made further down.
    device.idProperties.driverUUID[0] = 7;
    device.idProperties.deviceUUID[15] = 9;

    // The identifiers stay empty and so differ from the device's, which must not matter for a
    // choice by name.
    DeviceChoice byName{DeviceChoice::Kind::ByName, "GPU One", {}, {}};
    EXPECT_TRUE(VulkanDeviceSelection::MatchesChoice(device, byName));
    for (char const* other : {"gpu one", "GPU On", "GPU One ", ""}) {
        byName.name = other;
        EXPECT_FALSE(VulkanDeviceSelection::MatchesChoice(device, byName)) << other;
    }

    // The name deliberately differs from the device's, to show that a choice by identifiers
    // ignores it.
    DeviceChoice byIds{DeviceChoice::Kind::ByIdentifiers, "not compared", {}, {}};
    byIds.driverUUID[0] = 7;
    byIds.deviceUUID[15] = 9;
    EXPECT_TRUE(VulkanDeviceSelection::MatchesChoice(device, byIds));
    byIds.deviceUUID[15] = 8;
    EXPECT_FALSE(VulkanDeviceSelection::MatchesChoice(device, byIds));
    // The device identifier is put right again before the driver's is changed, so the last
    // mismatch can come from the driver identifier alone.
    byIds.deviceUUID[15] = 9;
    byIds.driverUUID[1] = 1;
    EXPECT_FALSE(VulkanDeviceSelection::MatchesChoice(device, byIds));
}

// The device offers one layer and one extension. Each required list mixes the offered name with
// others, and the desired lists name only things that aren't offered.
TEST(VulkanDeviceSelectionTest, MissingRequiredNamesAreSortedOnceAndDesiredOnesNeverCount) {
    VulkanPhysicalDevice device;
    vk::LayerProperties layer;
    std::strcpy(layer.layerName.data(), "VK_LAYER_offered");
    device.layers = {layer};
    vk::ExtensionProperties extension;
    std::strcpy(extension.extensionName.data(), "VK_KHR_swapchain");
    device.extensions = {extension};

    VulkanDeviceRequirements requirements;
    // Out of order and with zeta twice: the offered name drops out, and alpha and zeta remain once
    // each.
    requirements.requiredLayers = {"VK_LAYER_zeta", "VK_LAYER_offered", "VK_LAYER_alpha", "VK_LAYER_zeta"};
    requirements.desiredLayers = {"VK_LAYER_desired_only"};
    requirements.requiredExtensions = {"VK_KHR_swapchain", "VK_EXT_metal_objects"};
    requirements.desiredExtensions = {"VK_EXT_memory_budget"};
    VulkanDeviceSelection::MissingFunctionality const missing =
        VulkanDeviceSelection::FindMissingFunctionality(device, requirements);
    // Copies in the result's own iteration order, so the comparison checks the sorting as well as
    // the removal of duplicates.
    EXPECT_EQ(std::vector<std::string>(missing.layers.begin(), missing.layers.end()),
              (std::vector<std::string>{"VK_LAYER_alpha", "VK_LAYER_zeta"}));
    EXPECT_EQ(std::vector<std::string>(missing.extensions.begin(), missing.extensions.end()),
              std::vector<std::string>{"VK_EXT_metal_objects"});

    requirements.requiredLayers = {"VK_LAYER_offered"};
    requirements.requiredExtensions = {"VK_KHR_swapchain"};
    // The desired layer and extension are still not offered, yet the result is empty because only
    // required names count.
    EXPECT_TRUE(VulkanDeviceSelection::FindMissingFunctionality(device, requirements).IsEmpty());
}

// A later rule decides only when the earlier ones tie. Most rows therefore give the loser more
// memory, so that a comparison by memory alone would pick the wrong device.
TEST(VulkanDeviceSelectionTest, RankingPrefersDiscreteThenKeywordNamesThenDeviceLocalMemory) {
    constexpr uint64_t GiB = 1ull << 30;
    using Type = vk::PhysicalDeviceType;
    struct Case {
        char const* what;
        VulkanPhysicalDevice first;
        VulkanPhysicalDevice second;
    };
    // In the last row A has 3 + 3 = 6 GiB of device-local memory against B's 5 GiB. B's 64 GiB
    // host heap would win if it were counted.
    Case const cases[] = {
        {"discrete with less memory before integrated with more",
         MakeDevice("Small Discrete", Type::eDiscreteGpu, {2 * GiB}), MakeDevice("Big iGPU", Type::eIntegratedGpu, {16 * GiB})},
        {"RTX in capitals before no keyword, despite less memory",
         MakeDevice("Vendor GeForce RTX 3060", Type::eDiscreteGpu, {4 * GiB}), MakeDevice("Vendor Pro", Type::eDiscreteGpu, {24 * GiB})},
        {"Quadro in mixed case", MakeDevice("Vendor QuAdRo P400", Type::eIntegratedGpu, {GiB}),
         MakeDevice("Vendor Other", Type::eIntegratedGpu, {8 * GiB})},
        {"gtx among other words", MakeDevice("xgtxy", Type::eCpu, {}), MakeDevice("llvmpipe", Type::eCpu, {64 * GiB})},
        {"more device-local memory, summed over heaps, host heaps ignored",
         MakeDevice("A", Type::eDiscreteGpu, {3 * GiB, 3 * GiB}), MakeDevice("B", Type::eDiscreteGpu, {5 * GiB}, 64 * GiB)},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.what);
        // Both directions are checked because std::sort needs a strict ordering: two devices must
        // never each rank before the other.
        EXPECT_TRUE(RanksBefore(c.first, c.second));
        EXPECT_FALSE(RanksBefore(c.second, c.first));
    }
    // Equal on every rule: neither goes first, so a sort may try them in either order.
    VulkanPhysicalDevice const a = MakeDevice("A", Type::eDiscreteGpu, {4 * GiB});
    // Two heaps of 2 GiB add up to the same 4 GiB as the single heap, and neither name holds a
    // keyword.
    VulkanPhysicalDevice const b = MakeDevice("B", Type::eDiscreteGpu, {2 * GiB, 2 * GiB});
    EXPECT_FALSE(RanksBefore(a, b));
    EXPECT_FALSE(RanksBefore(b, a));

    // Sorts pointers into cases, so no device is copied and the winner can be recognized by its
    // address.
    std::vector<VulkanPhysicalDevice const*> order;
    for (Case const& c : cases)
        order.push_back(&c.second);
    // The 4 GiB RTX card joins the five losing devices. It must come first although Vendor Pro is
    // also discrete and has 24 GiB, because the keyword is looked at before memory.
    order.push_back(&cases[1].first);
    std::sort(order.begin(), order.end(), [](auto const* x, auto const* y) { return RanksBefore(*x, *y); });
    EXPECT_EQ(order.front(), &cases[1].first);
}

// The count is the smaller of what the family offers and 2. A family without queues opens none,
// and one offering 16 still opens 2.
TEST(VulkanDeviceSelectionTest, AFamilyOpensAtMostTwoQueues) {
    struct Case {
        uint32_t offered;
        uint32_t opened;
    };
    for (Case const c : {Case{0, 0}, Case{1, 1}, Case{2, 2}, Case{3, 2}, Case{16, 2}}) {
        SCOPED_TRACE(c.offered);
        EXPECT_EQ(VulkanLogicalDevice::GetOpenedQueueCount(c.offered), c.opened);
    }
}

// Being desired sets a flag just as being required does. The budget extension gives 0x8, buffer
// device addresses give 0x20, and both together give 0x28.
TEST(VulkanDeviceSelectionTest, AllocatorFlagsFollowTheBudgetExtensionAndDeviceAddresses) {
    // The rows hold pointers to these two structures, so they must outlive the table.
    vk::PhysicalDeviceVulkan12Features deviceAddress;
    deviceAddress.bufferDeviceAddress = VK_TRUE;
    // Shows that the 1.2 structure alone sets no flag: it is present in that row, but
    // bufferDeviceAddress is off.
    vk::PhysicalDeviceVulkan12Features otherFeature;
    otherFeature.hostQueryReset = VK_TRUE;
    struct Case {
        char const* what;
        std::vector<String> required;
        std::vector<String> desired;
        vk::PhysicalDeviceVulkan12Features const* requiredFeature;
        vk::PhysicalDeviceVulkan12Features const* desiredFeature;
        uint32_t expected;
    };
    Case const cases[] = {
        {"nothing", {}, {}, nullptr, nullptr, 0},
        {"budget required", {"VK_EXT_memory_budget"}, {}, nullptr, nullptr, 0x8},
        {"budget desired", {}, {"VK_KHR_swapchain", "VK_EXT_memory_budget"}, nullptr, nullptr, 0x8},
        {"device address required", {}, {}, &deviceAddress, nullptr, 0x20},
        {"device address desired", {}, {}, nullptr, &deviceAddress, 0x20},
        {"both", {"VK_EXT_memory_budget"}, {}, nullptr, &deviceAddress, 0x28},
        {"another 1.2 feature only", {"VK_KHR_swapchain"}, {}, &otherFeature, nullptr, 0},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.what);
        VulkanDeviceRequirements requirements;
        requirements.requiredExtensions = c.required;
        requirements.desiredExtensions = c.desired;
        // A null pointer adds no structure at all, so the flags are also computed for requirements
        // whose chains lack the 1.2 structure.
        if (c.requiredFeature != nullptr)
            requirements.RequireFeatures(*c.requiredFeature);
        if (c.desiredFeature != nullptr)
            requirements.desiredFeatures.AddStruct(*c.desiredFeature);
        EXPECT_EQ(VulkanMemoryAllocator::ComputeCreateFlags(requirements), c.expected);
    }
}

}  // namespace
}  // namespace kesh
