// The physical-device snapshot and queries on lavapipe; the devices lavapipe can't be
// (other API versions, failing queries, several families) are made by replacing single
// entries of the shared instance's dispatcher.
#include "kesh-gfx/kesh-vkll/Device/VulkanPhysicalDevice.h"

#include "kesh-core/tests/LogCapture.h"
#include "kesh-gfx/kesh-vkll/Device/RequirementNames.h"
#include "kesh-gfx/kesh-vkll/Device/tests/VulkanTestInstance.h"

#include <gtest/gtest.h>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include <string>
#include <vector>

namespace kesh {
namespace {

using test::FindText;
using test::ScopedDispatchEntry;
using PhysicalDeviceTest = test::VulkanInstanceTest;

// Checks what a physical device reports about itself: the stored snapshot, the feature and image
// format queries, the choice of depth format and present family, and the enumeration that builds
// the list of devices. The first tests ask lavapipe directly. The later ones change a copy of the
// snapshot or replace driver entries, whose answers are steered by variables at namespace level.
// Those variables and the saved real entries must be set before the query runs, because the
// replacements use them without checks.
ImageFormat Image2D(uint32_t width, uint32_t height, bool mips, vk::Format format = vk::Format::eR8G8B8A8Unorm) {
    // The sixth value is the number of layers: 1 here, where the array rows further down pass
    // 2048.
    return {ImageDimension::Image2D, width, height, 0, format, 1, mips};
}

TEST_F(PhysicalDeviceTest, LavapipeSnapshot) {
    ASSERT_EQ(instance->physicalDevices.size(), 1u);
    // Searching backwards from position 0 can match only at the start, so this is a prefix test;
    // the rest of the name may differ between builds.
    EXPECT_EQ(RequirementNames::View(device->properties.properties.deviceName).rfind("llvmpipe", 0), 0u);
    EXPECT_EQ(device->handle, instance->physicalDevices[0].handle);
    EXPECT_EQ(device->graphicsQueueFamily, 0u);
    EXPECT_EQ(device->computeQueueFamily, 0u);
    EXPECT_EQ(device->transferQueueFamily, 0u);
    EXPECT_GT(device->maintenance3Properties.maxMemoryAllocationSize, 0u);
    EXPECT_GT(device->subgroupProperties.subgroupSize, 0u);
    // A value-initialised UUID has only zero bytes, so any difference shows that the query filled
    // this structure.
    EXPECT_NE(device->idProperties.deviceUUID, decltype(device->idProperties.deviceUUID){});
    // lavapipe offers no acceleration structures: the properties stay zero and unlisted.
    EXPECT_EQ(device->accelerationStructureProperties, vk::PhysicalDeviceAccelerationStructurePropertiesKHR{});
    // The comparison covers sType and pNext as well, so it also shows that no link was left in the
    // unused structure.
    EXPECT_EQ(device->rayTracingPipelineProperties, vk::PhysicalDeviceRayTracingPipelinePropertiesKHR{});
    // It does offer host query reset, which the feature query fills.
    EXPECT_TRUE(device->hostQueryResetFeatures.hostQueryReset);
    EXPECT_TRUE(device->features.features.robustBufferAccess);
    // Nothing keeps pointing into the device after its queries.
    EXPECT_EQ(device->properties.pNext, nullptr);
    // The tests copy snapshots freely, and a link that stayed set would make the copy point into
    // the original object.
    EXPECT_EQ(device->idProperties.pNext, nullptr);
    EXPECT_EQ(device->features.pNext, nullptr);
    EXPECT_FALSE(device->queueFamilies.empty());
    EXPECT_GT(device->memoryProperties.memoryTypeCount, 0u);
    EXPECT_FALSE(device->extensions.empty());
}

TEST_F(PhysicalDeviceTest, SupportQueries) {
    EXPECT_TRUE(device->SupportsRequiredVertexAttributeTypes());

    using Chain = AnonymousStructureChain<vk::PhysicalDeviceFeatures2>;
    // A chain that asks for nothing is met by every device.
    EXPECT_TRUE(device->SupportsRequiredFeatures(Chain()));
    Chain supported;
    supported.GetStruct<vk::PhysicalDeviceFeatures2>()->features.robustBufferAccess = true;
    vk::PhysicalDeviceVulkan12Features vulkan12;
    vulkan12.timelineSemaphore = true;
    // Padding is indeterminate in a request built on the stack: garbage there asks for nothing.
    constexpr size_t membersEnd = offsetof(VkPhysicalDeviceVulkan12Features, subgroupBroadcastDynamicId) + sizeof(VkBool32);
    // With 64-bit pointers the 47 flags of 4 bytes start at offset 16 and end at 204, and
    // alignment rounds the size up to 208. Without those spare bytes the fill below would have
    // nothing to write.
    static_assert(sizeof(vulkan12) > membersEnd, "the structure should end in padding");
    std::memset(reinterpret_cast<uint8_t*>(&vulkan12) + membersEnd, 0xA5, sizeof(vulkan12) - membersEnd);
    // The gap between the 4-byte sType and pNext, which 8-byte alignment places at offset 8. This
    // relies on 64-bit pointers; with smaller ones the fill would overwrite pNext.
    std::memset(reinterpret_cast<uint8_t*>(&vulkan12) + sizeof(VkStructureType), 0xA5, 4);
    // Added only after both fills, so the garbage is already there when the chain takes the
    // structure.
    supported.AddStruct(vulkan12);
    EXPECT_TRUE(device->SupportsRequiredFeatures(supported));
    // Each failing request is a copy of the passing one plus a single feature, so that feature
    // alone explains the refusal. Here it sits in the root structure, below in a linked one.
    Chain rootMissing = supported;
    rootMissing.GetStruct<vk::PhysicalDeviceFeatures2>()->features.sparseBinding = true;
    EXPECT_FALSE(device->SupportsRequiredFeatures(rootMissing));
    Chain memberMissing = supported;
    vk::PhysicalDeviceVulkan11Features vulkan11;
    vulkan11.samplerYcbcrConversion = true;
    memberMissing.AddStruct(vulkan11);
    EXPECT_FALSE(device->SupportsRequiredFeatures(memberMissing));

    // Read from the device so that the two boundary rows are exact: this width passes and one
    // pixel more fails.
    uint32_t const maxExtent = device->properties.properties.limits.maxImageDimension2D;
    struct Case {
        char const* name;
        ImageFormat format;
        vk::ImageUsageFlags usage;
        bool expected;
    };
    using Usage = vk::ImageUsageFlagBits;
    // A full chain for 4096 pixels has 13 levels, since 4096 halves twelve times before it reaches
    // 1. The D24 row is refused for its usage, not its format, which the next test gets back as a
    // depth format.
    Case const cases[] = {
        {"4096 square with 13 mips", Image2D(4096, 4096, true), Usage::eSampled, true},
        {"the largest extent", Image2D(maxExtent, 1, false), Usage::eSampled, true},
        {"one past the largest extent", Image2D(maxExtent + 1, 1, false), Usage::eSampled, false},
        {"an array of 2048 layers", {ImageDimension::Image2DArray, 16, 16, 0, vk::Format::eR8Unorm, 2048, false},
         Usage::eSampled, true},
        {"too many layers", {ImageDimension::Image2DArray, 16, 16, 0, vk::Format::eR8Unorm, 1u << 20, false},
         Usage::eSampled, false},
        {"a 1D image", {ImageDimension::Image1D, 256, 1, 0, vk::Format::eR8Unorm, 1, true}, Usage::eSampled, true},
        {"a depth format as colour attachment", Image2D(16, 16, false, vk::Format::eD24UnormS8Uint),
         Usage::eColorAttachment, false},
        {"an unsupported format", Image2D(16, 16, false, vk::Format::eD16UnormS8Uint), Usage::eDepthStencilAttachment,
         false},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(device->IsSupported(c.format, c.usage), c.expected);
    }
}

TEST_F(PhysicalDeviceTest, DepthStencilFormatKeepsTheColourImageAndFallsBackToD16) {
    ImageFormat const colour = Image2D(1280, 720, true, vk::Format::eB8G8R8A8Unorm);
    // lavapipe has no D16_UNORM_S8_UINT: both lists start at D24_UNORM_S8_UINT.
    for (bool highPrecision : {false, true}) {
        // Starts as a copy of the colour image, so the comparison also fails if the extent, layers
        // or mips change along with the format.
        ImageFormat expected = colour;
        expected.format = vk::Format::eD24UnormS8Uint;
        EXPECT_EQ(device->GetOptimalDepthStencilFormat(colour, highPrecision), expected);
    }

    // Too wide for any depth format.
    ImageFormat const huge = Image2D(device->properties.properties.limits.maxImageDimension2D + 1, 4, false);
    test::LogCapture log;
    ImageFormat fallback = huge;
    fallback.format = vk::Format::eD16Unorm;
    // D16 comes back although no depth format supports this width, so the result is no proof of
    // support; the logged message is the only sign that the search failed.
    EXPECT_EQ(device->GetOptimalDepthStencilFormat(huge, false), fallback);
    ASSERT_EQ(log.texts.size(), 1u);
    EXPECT_EQ(log.texts[0], "Failed choosing depth-stencil format matching color format " + huge.ToString().GetStdString());
}

// Surface support by family: family 0's query fails, family 1 can present, family 2 can't.
VKAPI_ATTR VkResult VKAPI_CALL FakeSurfaceSupport(VkPhysicalDevice, uint32_t family, VkSurfaceKHR, VkBool32* supported) {
    // Returns without writing `supported`, so a caller that ignored the error would read whatever
    // the variable held before.
    if (family == 0)
        return VK_ERROR_SURFACE_LOST_KHR;
    *supported = family == 1 ? VK_TRUE : VK_FALSE;
    return VK_SUCCESS;
}

TEST_F(PhysicalDeviceTest, PresentFamilyIsTheFirstThatCanPresent) {
    // A copy, so that its family list can be exchanged without touching the shared device.
    VulkanPhysicalDevice twoFamilies = *device;
    vk::QueueFamilyProperties const family(vk::QueueFlagBits::eGraphics, 1);
    // A made-up handle, which works because nothing looks behind it: the query is either refused
    // for lack of the extension or answered by the replacement.
    auto const surface = vk::SurfaceKHR(reinterpret_cast<VkSurfaceKHR>(uintptr_t{0x1000}));

    // This instance has no surface extension, so the query was never loaded.
    twoFamilies.queueFamilies = {family, family};
    {
        test::LogCapture log;
        // A failed query does not end the search: each of the two families logs its own error
        // before the final message.
        EXPECT_EQ(twoFamilies.FindPresentQueueFamilyIndex(surface), std::nullopt);
        EXPECT_EQ(log.texts, (std::vector<std::string>{
                                 "Failed querying surface present support, error: ErrorExtensionNotPresent",
                                 "Failed querying surface present support, error: ErrorExtensionNotPresent",
                                 "Could not find present queue for surface, no suitable queues found."}));
    }

    ScopedDispatchEntry support(instance->dispatcher.vkGetPhysicalDeviceSurfaceSupportKHR, &FakeSurfaceSupport);
    {
        test::LogCapture log;
        // The search carries on past family 0's error and accepts family 1, so an error is logged
        // although the result is good.
        EXPECT_EQ(twoFamilies.FindPresentQueueFamilyIndex(surface), 1u);
        EXPECT_EQ(log.texts, std::vector<std::string>{"Failed querying surface present support, error: ErrorSurfaceLostKHR"});
    }
    // A family without queues is never asked; none of the others can present.
    twoFamilies.queueFamilies = {family, vk::QueueFamilyProperties(vk::QueueFlagBits::eGraphics, 0), family};
    test::LogCapture log;
    EXPECT_EQ(twoFamilies.FindPresentQueueFamilyIndex(surface), std::nullopt);
    EXPECT_EQ(log.texts.back(), "Could not find present queue for surface, no suitable queues found.");
    // Two messages: family 0's error and the final one. Family 1 would have been accepted had it
    // been asked, so getting no result shows that it was passed over for having no queues. Family
    // 2's plain refusal logs nothing.
    EXPECT_EQ(log.texts.size(), 2u);
}

// Enumeration rows: the real device reported twice, with a changed API version, after an
// incomplete answer, or with a failing layer query.
PFN_vkEnumeratePhysicalDevices realEnumerate = nullptr;
// How many of the coming calls that fetch handles are answered as incomplete.
int incompleteLeft = 0;
// How many times the one real device is reported.
uint32_t copies = 1;

VKAPI_ATTR VkResult VKAPI_CALL RepeatedDevices(VkInstance instance, uint32_t* count, VkPhysicalDevice* devices) {
    VkPhysicalDevice real = VK_NULL_HANDLE;
    // There is room for one handle, so only the first real device is fetched, whatever the caller
    // asked for.
    uint32_t one = 1;
    realEnumerate(instance, &one, &real);
    // By Vulkan's convention a null array asks only for the count. This answer is never
    // incomplete; just the fetching calls that follow are.
    if (devices == nullptr) {
        *count = copies;
        return VK_SUCCESS;
    }
    if (incompleteLeft > 0) {
        --incompleteLeft;
        *count = 0;
        return VK_INCOMPLETE;
    }
    // Never writes more handles than the caller has room for.
    uint32_t const filled = std::min(*count, copies);
    for (uint32_t i = 0; i < filled; ++i)
        devices[i] = real;
    *count = filled;
    return VK_SUCCESS;
}

PFN_vkGetPhysicalDeviceProperties realProperties = nullptr;
// The versions to hand out, in order. It must not be empty, as its size is used as a divisor.
std::vector<uint32_t> reportedVersions;
size_t propertiesCalls = 0;

VKAPI_ATTR void VKAPI_CALL VersionedProperties(VkPhysicalDevice device, VkPhysicalDeviceProperties* properties) {
    realProperties(device, properties);
    // The repeated devices share one handle, so the version follows the order of the calls: with
    // five versions, call 0 gets the first, call 4 the last and call 5 the first again.
    properties->apiVersion = reportedVersions[propertiesCalls++ % reportedVersions.size()];
}

VKAPI_ATTR VkResult VKAPI_CALL FailingDeviceLayers(VkPhysicalDevice, uint32_t*, VkLayerProperties*) {
    // Fails at the first request, before a count is written.
    return VK_ERROR_INITIALIZATION_FAILED;
}

TEST_F(PhysicalDeviceTest, EnumerationSkipsDevicesOutsideTheVersionGate) {
    ScopedDispatchEntry enumerate(instance->dispatcher.vkEnumeratePhysicalDevices, &RepeatedDevices);
    realEnumerate = enumerate.original;
    ScopedDispatchEntry properties(instance->dispatcher.vkGetPhysicalDeviceProperties, &VersionedProperties);
    realProperties = properties.original;
    // Matches the five versions below, so each reported device gets a different one.
    copies = 5;
    incompleteLeft = 2;
    reportedVersions = {VK_MAKE_API_VERSION(0, 1, 0, 0), VK_MAKE_API_VERSION(0, 1, 1, 0), VK_MAKE_API_VERSION(0, 1, 2, 0),
                        VK_MAKE_API_VERSION(0, 1, 3, 0), VK_MAKE_API_VERSION(0, 2, 0, 0)};

    test::LogCapture log;
    std::optional<std::vector<VulkanPhysicalDevice>> devices = VulkanPhysicalDevice::EnumerateDevices(*instance);
    // An empty optional would mean that the enumeration itself failed; an empty list means that it
    // worked but accepted no device.
    ASSERT_TRUE(devices);
    // Both incomplete answers were used up, so the enumeration asked again each time instead of
    // giving up or accepting the zero count.
    EXPECT_EQ(incompleteLeft, 0);
    // Of the five versions 1.0 and 2.0 are refused, which leaves 1.1, 1.2 and 1.3.
    EXPECT_EQ(devices->size(), 3u);
    // Counts what the driver reported, before the version check removes any.
    EXPECT_NE(FindText(log.texts, "Found Devices (5):"), -1);
    EXPECT_NE(FindText(log.texts, "Max api version: 1.0.0"), -1);
    EXPECT_NE(FindText(log.texts, "Max api version: 2.0.0"), -1);
    EXPECT_NE(FindText(log.texts, "Device skipped, minimum required feature level is Vulkan 1.1"), -1);
    EXPECT_NE(FindText(log.texts, "Device skipped, core api version too high, backward compatibility cannot be guaranteed."),
              -1);
    for (VulkanPhysicalDevice const& accepted : *devices)
        EXPECT_EQ(accepted.instance, instance);

    // A device whose layers can't be listed is left out; the enumeration itself succeeds.
    ScopedDispatchEntry layers(instance->dispatcher.vkEnumerateDeviceLayerProperties, &FailingDeviceLayers);
    // With a single version any call number gives index 0, so the call counter needs no reset.
    // Version 1.3 passes the gate, which leaves the layer query as the reason for refusal.
    reportedVersions = {VK_MAKE_API_VERSION(0, 1, 3, 0)};
    // Without this the searches below could find messages from the first enumeration.
    log.texts.clear();
    devices = VulkanPhysicalDevice::EnumerateDevices(*instance);
    ASSERT_TRUE(devices);
    EXPECT_TRUE(devices->empty());
    EXPECT_NE(FindText(log.texts, "Enumeration failed, error: ErrorInitializationFailed"), -1);
    EXPECT_NE(FindText(log.texts, "Device skipped, enumerating layers failed."), -1);
    EXPECT_EQ(log.texts.back(), "Physical device enumeration completed");
}

}  // namespace
}  // namespace kesh
