// Samplers for every sampler state on lavapipe.
#include "kesh-gfx/kesh-vkll/Samplers/VulkanSampler.h"

#include "kesh-core/tests/LogCapture.h"
#include "kesh-gfx/kesh-vkll/Device/VulkanPhysicalDevice.h"
#include "kesh-gfx/kesh-vkll/Device/tests/VulkanTestInstance.h"

#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

namespace kesh {
namespace {

using test::ScopedDispatchEntry;
using SamplerTest = test::VulkanDeviceTest;
using Filter = SamplerState::Filter;
using Wrap = SamplerState::Wrap;

// The samplers are held in a vector until all of them exist, so the device has to allow that many
// at one time. The limit is asserted first, which keeps a device with a lower limit from showing
// up as a failed creation.
TEST_F(SamplerTest, EveryStateGetsASamplerOfItsOwn) {
    ASSERT_GE(device->properties.properties.limits.maxSamplerAllocationCount, SamplerState::kNumPermutations);
    test::LogCapture log;
    std::vector<std::unique_ptr<VulkanSampler>> samplers;
    std::set<VkSampler> handles;
    for (SamplerState const& state : SamplerState::GetAllSamplerPermutations()) {
        samplers.push_back(VulkanSampler::Create(*logicalDevice, state));
        ASSERT_NE(samplers.back(), nullptr) << state.ToString();
        EXPECT_EQ(samplers.back()->GetState(), state);
        // The set stores equal handles once, so its final size matches the number of states only
        // if no two states got the same handle. No sampler is destroyed during the loop, so a
        // repeated handle can't come from a reused one.
        handles.insert(samplers.back()->GetHandle());
    }
    // Entries 0 and 1 differ only in zWrap and are different samplers.
    EXPECT_NE(samplers[0]->GetHandle(), samplers[1]->GetHandle());
    EXPECT_EQ(handles.size(), SamplerState::kNumPermutations);
    EXPECT_TRUE(log.texts.empty());
    samplers.clear();
}

// BuildCreateInfo is called without a sampler object, so this test needs no device.
TEST(SamplerCreateInfoTest, StateMapsOntoTheSamplerFields) {
    // The min and mag filters differ and so do the three wrap modes, so swapping either filter
    // pair or two axes in the mapping fails a check below.
    SamplerState const state{Filter::NEAREST, Filter::LINEAR, Filter::LINEAR, Wrap::REPEAT, Wrap::REPEAT_MIRRORED,
                             Wrap::CLAMP_TO_EDGE};
    vk::SamplerCreateInfo const info = VulkanSampler::BuildCreateInfo(state);
    EXPECT_EQ(info.minFilter, vk::Filter::eNearest);
    EXPECT_EQ(info.magFilter, vk::Filter::eLinear);
    EXPECT_EQ(info.mipmapMode, vk::SamplerMipmapMode::eLinear);
    EXPECT_EQ(info.addressModeU, vk::SamplerAddressMode::eRepeat);
    EXPECT_EQ(info.addressModeV, vk::SamplerAddressMode::eMirroredRepeat);
    EXPECT_EQ(info.addressModeW, vk::SamplerAddressMode::eClampToEdge);
    EXPECT_FALSE(info.anisotropyEnable);
    EXPECT_FALSE(info.compareEnable);
    EXPECT_EQ(info.compareOp, vk::CompareOp::eAlways);
    EXPECT_EQ(info.minLod, 0.0f);
    EXPECT_EQ(info.maxLod, 1000.0f);
    EXPECT_EQ(info.borderColor, vk::BorderColor::eFloatTransparentBlack);
    EXPECT_FALSE(info.unnormalizedCoordinates);
    EXPECT_EQ(info.pNext, nullptr);
}

VKAPI_ATTR VkResult VKAPI_CALL FailCreateSampler(VkDevice, VkSamplerCreateInfo const*, VkAllocationCallbacks const*,
                                                 VkSampler*) {
    return VK_ERROR_OUT_OF_DEVICE_MEMORY;
}

TEST_F(SamplerTest, AFailedSamplerNamesItsState) {
    // Replacing the dispatch entry before Create runs sends it down its failure path with a known
    // error code.
    ScopedDispatchEntry create(instance->dispatcher.vkCreateSampler, &FailCreateSampler);
    test::LogCapture log;
    EXPECT_EQ(VulkanSampler::Create(*logicalDevice, SamplerState()), nullptr);
    // Comparing the whole list checks the wording and also that exactly one line was logged.
    EXPECT_EQ(log.texts, std::vector<std::string>{"Failed creating sampler for sampler state \"Linear, Linear, Nearest, "
                                                  "ClampToEdge, ClampToEdge, ClampToEdge\", error: ErrorOutOfDeviceMemory"});
}

}  // namespace
}  // namespace kesh
