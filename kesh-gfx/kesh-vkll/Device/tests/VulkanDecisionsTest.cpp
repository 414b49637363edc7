// The decisions of instance creation and device enumeration that need no driver: the
// platform profiles, the driver's option list, the version gate, the queue-family choice
// and the depth-stencil candidates.
#include "kesh-gfx/kesh-vkll/Device/VulkanDeviceRequirements.h"
#include "kesh-gfx/kesh-vkll/Device/VulkanInstance.h"
#include "kesh-gfx/kesh-vkll/Device/VulkanPhysicalDevice.h"
#include "kesh-gfx/kesh-vkll/Device/VulkanPlatformProfile.h"

#include <gtest/gtest.h>
#include <vulkan/vulkan_format_traits.hpp>

#include <string>
#include <vector>

namespace kesh {
namespace {

// Turns the names into standard strings, so that whole lists can be compared in one check and
// printed when they differ. The order is kept and is therefore part of each comparison.
std::vector<std::string> Names(std::vector<String> const& names) {
    std::vector<std::string> out;
    for (String const& name : names)
        out.push_back(name.GetStdString());
    return out;
}

TEST(VulkanDecisionsTest, LayerSettingsPutValidationFirstAndRaiseTheQueueLimitToThreadsPlusFour) {
    struct Case {
        bool validation;
        uint32_t threads;
        size_t expectedCount;
        uint32_t expectedLimit;
    };
    // The limit is the thread count plus 4, but at least 240. With 236 threads the sum is exactly
    // 240; 237 is the first count that raises it, to 241, and 250 gives 254. The list holds four
    // driver settings, or five with validation.
    Case const cases[] = {{false, 8, 4, 240}, {true, 8, 5, 240}, {false, 236, 4, 240}, {false, 237, 4, 241},
                          {true, 250, 5, 254}, {false, 300, 4, 304}, {false, 0, 4, 240}};
    for (Case const& c : cases) {
        SCOPED_TRACE(std::to_string(c.threads) + (c.validation ? " threads, validation" : " threads"));
        LayerSettingList const settings = BuildLayerSettings(c.validation, c.threads);
        std::vector<LayerSetting> const list(settings.begin(), settings.end());
        // Stops the test on a wrong count, as the reads by index below would run past the end of a
        // shorter list.
        ASSERT_EQ(list.size(), c.expectedCount);
        // Index of the first driver setting: 0 alone, 1 when the validation layer's setting stands
        // before it.
        size_t driver = 0;
        if (c.validation) {
            EXPECT_STREQ(list[0].layerName, "VK_LAYER_KHRONOS_validation");
            EXPECT_STREQ(list[0].settingName, "validate_sync");
            EXPECT_EQ(list[0].type, LayerSettingType::Bool32);
            EXPECT_EQ(list[0].value, 1u);
            driver = 1;
        }
        EXPECT_STREQ(list[driver + 0].settingName, "MVK_CONFIG_PREFILL_METAL_COMMAND_BUFFERS");
        EXPECT_EQ(list[driver + 0].value, 1u);
        EXPECT_STREQ(list[driver + 1].settingName, "MVK_CONFIG_VK_SEMAPHORE_SUPPORT_STYLE");
        EXPECT_EQ(list[driver + 1].value, 3u);
        EXPECT_STREQ(list[driver + 2].settingName, "MVK_CONFIG_MAX_ACTIVE_METAL_COMMAND_BUFFERS_PER_QUEUE");
        EXPECT_EQ(list[driver + 2].type, LayerSettingType::Uint32);
        EXPECT_EQ(list[driver + 2].value, c.expectedLimit);
        EXPECT_STREQ(list[driver + 3].settingName, "MVK_CONFIG_SPECIALIZED_QUEUE_FAMILIES");
        // Each setting from `driver` on is addressed to MoltenVK; the validation layer's entry
        // carries its own layer name and is left out.
        for (size_t i = driver; i < list.size(); ++i)
            EXPECT_STREQ(list[i].layerName, "MoltenVK");
    }
}

// The Linux profile must never require or chain what only the macOS driver has, while the
// macOS profile keeps its rules: both required extensions, the options and the exports.
TEST(VulkanDecisionsTest, ProfilesDecideExtensionsAndStructures) {
    // The common start of both profiles. Each works on its own copy, since ApplyTo changes the
    // requirements it is given.
    VulkanInstanceRequirements withValidation;
    withValidation.desiredLayers = {"VK_LAYER_KHRONOS_validation"};
    withValidation.desiredExtensions = {"VK_KHR_portability_enumeration"};

    VulkanInstanceRequirements onLinux = withValidation;
    VulkanPlatformProfile::GetLinux().ApplyTo(onLinux);
    EXPECT_TRUE(onLinux.requiredExtensions.empty());
    // Portability enumeration stays a wish on Linux and is not listed twice, though the profile
    // adds it by itself when it is missing, as the plain case below shows. The validation features
    // are added because the validation layer is desired.
    EXPECT_EQ(Names(onLinux.desiredExtensions),
              (std::vector<std::string>{"VK_KHR_portability_enumeration", "VK_EXT_validation_features"}));
    InstanceCreationPlan const onLinuxPlan = PlanInstanceCreation(VulkanPlatformProfile::GetLinux(), onLinux, 8);
    EXPECT_EQ(onLinuxPlan.flags, vk::InstanceCreateFlagBits::eEnumeratePortabilityKHR);
    EXPECT_EQ(onLinuxPlan.layerSettings.GetSize(), 0u);
    EXPECT_TRUE(onLinuxPlan.validateSynchronization);
    EXPECT_FALSE(onLinuxPlan.exportMetalObjects);
    EXPECT_EQ(VulkanPlatformProfile::GetCurrent().name, VulkanPlatformProfile::GetLinux().name);
    // Presenting requires the Xlib surface on the instance and the swapchain on the device.
    VulkanInstanceRequirements presenting = onLinux;
    // RequirePresentation has two overloads, one for the instance's requirements and one for the
    // device's. Presenting needs both calls, as each adds only its own level's extensions.
    VulkanPlatformProfile::GetLinux().RequirePresentation(presenting);
    EXPECT_EQ(Names(presenting.requiredExtensions), (std::vector<std::string>{"VK_KHR_surface", "VK_KHR_xlib_surface"}));
    VulkanDeviceRequirements presentingDevice;
    VulkanPlatformProfile::GetLinux().RequirePresentation(presentingDevice);
    EXPECT_EQ(Names(presentingDevice.requiredExtensions), std::vector<std::string>{"VK_KHR_swapchain"});

    // Stripped of portability enumeration and of the validation features: no flag and no
    // validation structure.
    VulkanInstanceRequirements stripped = onLinux;
    // Cleared after ApplyTo, which would add the extensions again. The validation layer is still
    // desired here, so the plan has to go by the extensions in the list and not by the layer.
    stripped.desiredExtensions.clear();
    InstanceCreationPlan const strippedPlan = PlanInstanceCreation(VulkanPlatformProfile::GetLinux(), stripped, 8);
    EXPECT_FALSE(strippedPlan.flags);
    EXPECT_FALSE(strippedPlan.validateSynchronization);

    // Without the validation layer nothing asks for validation features.
    VulkanInstanceRequirements plain;
    VulkanPlatformProfile::GetLinux().ApplyTo(plain);
    EXPECT_EQ(Names(plain.desiredExtensions), std::vector<std::string>{"VK_KHR_portability_enumeration"});
    EXPECT_FALSE(PlanInstanceCreation(VulkanPlatformProfile::GetLinux(), plain, 8).validateSynchronization);

    VulkanInstanceRequirements mac = withValidation;
    VulkanPlatformProfile::GetMacOS().ApplyTo(mac);
    // On macOS portability enumeration moves from the wishes to the requirements, which leaves no
    // wish behind.
    EXPECT_EQ(Names(mac.requiredExtensions),
              (std::vector<std::string>{"VK_KHR_portability_enumeration", "VK_EXT_layer_settings"}));
    EXPECT_TRUE(mac.desiredExtensions.empty());
    InstanceCreationPlan const macPlan = PlanInstanceCreation(VulkanPlatformProfile::GetMacOS(), mac, 8);
    EXPECT_EQ(macPlan.flags, vk::InstanceCreateFlagBits::eEnumeratePortabilityKHR);
    // The validation layer's one setting and the driver's four.
    EXPECT_EQ(macPlan.layerSettings.GetSize(), 5u);
    // Synchronisation validation is switched on through the validate_sync layer setting here, so
    // the validation structure that Linux uses is not asked for as well.
    EXPECT_FALSE(macPlan.validateSynchronization);
    EXPECT_TRUE(macPlan.exportMetalObjects);
}

TEST(VulkanDecisionsTest, VersionsPackWithoutMasking) {
    struct Case {
        Version version;
        uint32_t packed;
    };
    // The major number is shifted by 22 bits and the minor by 12, and the micro number is added as
    // it is; the release type leaves no trace. 0x00402000 is thus 1.2.0, and 0x00012001 is 0.18.1,
    // as 0x12 is 18. In the last case 0x1001 has bit 12 set, which gives the same number as 1.1.1.
    Case const cases[] = {{VulkanInstance::ENGINE_VERSION, 0x00012001u},
                          {VulkanInstance::TARGET_VULKAN_VERSION, 0x00402000u},
                          {Version{2, 5, 13, ReleaseType::RELEASE}, (2u << 22) | (5u << 12) | 13u},
                          // A micro number beyond 12 bits runs into the minor bits.
                          {Version{1, 0, 0x1001, ReleaseType::BETA}, (1u << 22) | 0x1001u}};
    for (Case const& c : cases)
        EXPECT_EQ(MakeVulkanVersion(c.version), c.packed);
}

TEST(VulkanDecisionsTest, VersionGateAcceptsVulkan11UpToBelow20) {
    using Check = VulkanPhysicalDevice::ApiVersionCheck;
    struct Case {
        uint32_t api;
        Check expected;
    };
    // The accepted range starts at 1.1.0 and ends just below 2.0.0. A high patch number does not
    // lift 1.0.300 over the lower bound. Since 2.0.0 packs to 0x800000, 0x7FFFFF is the last
    // number accepted.
    Case const cases[] = {
        {VK_MAKE_API_VERSION(0, 1, 0, 0), Check::BelowMinimum},  {VK_MAKE_API_VERSION(0, 1, 0, 300), Check::BelowMinimum},
        {VK_MAKE_API_VERSION(0, 0, 5, 0), Check::BelowMinimum},  {0, Check::BelowMinimum},
        {VK_MAKE_API_VERSION(0, 1, 1, 0), Check::Accepted},      {VK_MAKE_API_VERSION(0, 1, 2, 198), Check::Accepted},
        {VK_MAKE_API_VERSION(0, 1, 3, 230), Check::Accepted},    {0x7FFFFFu, Check::Accepted},
        {VK_MAKE_API_VERSION(0, 2, 0, 0), Check::TooHigh},       {0xFFFFFFFFu, Check::TooHigh},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.api);
        EXPECT_EQ(VulkanPhysicalDevice::CheckApiVersion(c.api), c.expected);
    }
}

// Graphics and transfer are chosen separately, each as an index into the list or empty when no
// family fits. Graphics takes the last family with both graphics and compute. Transfer prefers a
// family with nothing but transfer, then one without graphics, then one that has graphics too.
TEST(VulkanDecisionsTest, QueueFamilyChoice) {
    using F = vk::QueueFlagBits;
    vk::QueueFlags const all = F::eGraphics | F::eCompute | F::eTransfer;
    // A family has one queue unless the case says 0, which makes it an empty family.
    auto family = [](vk::QueueFlags flags, uint32_t count = 1) { return vk::QueueFamilyProperties(flags, count); };
    struct Case {
        char const* name;
        std::vector<vk::QueueFamilyProperties> families;
        std::optional<size_t> graphics;
        std::optional<size_t> transfer;
    };
    // In the second case families 2 and 3 do transfers only and the last of them wins, although
    // family 1 could transfer as well and comes first. Vulkan lets a graphics or compute family
    // leave its transfer bit unreported; the choice goes by the reported bit, so the fourth case
    // finds no transfer family.
    Case const cases[] = {
        {"one family does everything", {family(all)}, 0, 0},
        {"the last dedicated transfer family",
         {family(all), family(F::eCompute | F::eTransfer), family(F::eTransfer), family(F::eTransfer)}, 0, 3},
        {"else the first transfer family without graphics", {family(all), family(F::eCompute | F::eTransfer)}, 0, 1},
        {"the last graphics and compute family",
         {family(F::eGraphics | F::eCompute), family(F::eGraphics | F::eCompute)}, 1, std::nullopt},
        {"graphics without the transfer bit is no transfer family",
         {family(F::eGraphics | F::eCompute), family(F::eGraphics | F::eTransfer)}, 0, 1},
        {"empty families never count",
         {family(all), family(F::eTransfer, 0), family(F::eGraphics | F::eCompute, 0)}, 0, 0},
        {"graphics alone is no graphics and compute family", {family(F::eGraphics), family(F::eCompute)},
         std::nullopt, std::nullopt},
        {"no families", {}, std::nullopt, std::nullopt},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        VulkanPhysicalDevice::QueueFamilyChoice const choice = VulkanPhysicalDevice::ChooseQueueFamilies(c.families);
        EXPECT_EQ(choice.graphics, c.graphics);
        EXPECT_EQ(choice.transfer, c.transfer);
    }
}

TEST(VulkanDecisionsTest, DepthStencilCandidatesAndVertexFormats) {
    using vk::Format;
    std::span<Format const> const normal = VulkanPhysicalDevice::GetDepthStencilCandidates(false);
    std::span<Format const> const high = VulkanPhysicalDevice::GetDepthStencilCandidates(true);
    // Asking for high precision only drops the 16-bit depth format; the other two keep their
    // order, which the comparison checks too.
    EXPECT_EQ(std::vector(normal.begin(), normal.end()),
              (std::vector{Format::eD16UnormS8Uint, Format::eD24UnormS8Uint, Format::eD32SfloatS8Uint}));
    EXPECT_EQ(std::vector(high.begin(), high.end()), (std::vector{Format::eD24UnormS8Uint, Format::eD32SfloatS8Uint}));

    // No 16-bit floats and no three-component 8- or 16-bit formats: devices rarely read those.
    std::span<Format const> const vertex = VulkanPhysicalDevice::GetRequiredVertexFormats();
    // Pins the length of the list, so adding or removing a required format means changing this
    // number as well.
    EXPECT_EQ(vertex.size(), 36u);
    for (Format format : vertex) {
        SCOPED_TRACE(vk::to_string(format));
        EXPECT_EQ(std::count(vertex.begin(), vertex.end(), format), 1);
        // The rules hold only for components narrower than 32 bits: 32-bit floats and formats of
        // three 32-bit components may be in the list. The first component is taken to stand for
        // the whole format.
        if (vk::componentBits(format, 0) < 32) {
            // The trait returns a C string; the std::string on the other side makes this compare
            // the characters and not two pointers.
            EXPECT_NE(vk::componentNumericFormat(format, 0), std::string("SFLOAT"));
            EXPECT_NE(vk::componentCount(format), 3u);
        }
    }
}

}  // namespace
}  // namespace kesh
