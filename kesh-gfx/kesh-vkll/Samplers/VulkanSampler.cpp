/*
 * Translates a SamplerState into Vulkan's create info and owns the sampler made from it. Create
 * builds the info, asks the driver for the sampler and hands back the owner, or logs and returns
 * null. The device is held by reference and must outlive the sampler.
 */
#include "kesh-gfx/kesh-vkll/Samplers/VulkanSampler.h"

#include "kesh-core/Logging/Logger.h"
#include "kesh-gfx/kesh-vkll/Device/VulkanLogicalDevice.h"

namespace kesh {

namespace {

vk::Filter ToVulkan(SamplerState::Filter filter) {
    return filter == SamplerState::Filter::LINEAR ? vk::Filter::eLinear : vk::Filter::eNearest;
}

// Vulkan has a separate enum for filtering between mip levels, so ToVulkan cannot serve here.
vk::SamplerMipmapMode ToVulkanMipmapMode(SamplerState::Filter filter) {
    return filter == SamplerState::Filter::LINEAR ? vk::SamplerMipmapMode::eLinear : vk::SamplerMipmapMode::eNearest;
}

vk::SamplerAddressMode ToVulkan(SamplerState::Wrap wrap) {
    switch (wrap) {
        case SamplerState::Wrap::REPEAT:
            return vk::SamplerAddressMode::eRepeat;
        case SamplerState::Wrap::REPEAT_MIRRORED:
            return vk::SamplerAddressMode::eMirroredRepeat;
        // Leaves the switch for the shared return, which also covers a value outside the enum.
        case SamplerState::Wrap::CLAMP_TO_EDGE:
            break;
    }
    return vk::SamplerAddressMode::eClampToEdge;
}

}  // namespace

vk::SamplerCreateInfo VulkanSampler::BuildCreateInfo(SamplerState const& state) {
    return vk::SamplerCreateInfo({}, ToVulkan(state.magFilter), ToVulkan(state.minFilter),
                                 ToVulkanMipmapMode(state.mipFilter), ToVulkan(state.xWrap), ToVulkan(state.yWrap),
                                 ToVulkan(state.zWrap), 0.0f, VK_FALSE, 0.0f, VK_FALSE, vk::CompareOp::eAlways, 0.0f,
                                 1000.0f, vk::BorderColor::eFloatTransparentBlack, VK_FALSE);
}

std::unique_ptr<VulkanSampler> VulkanSampler::Create(VulkanLogicalDevice const& device, SamplerState const& state) {
    vk::SamplerCreateInfo const info = BuildCreateInfo(state);
    // The constructor is private, so std::make_unique cannot be used.
    std::unique_ptr<VulkanSampler> created(new VulkanSampler(device, state));
    vk::Result const result = device.device.createSampler(&info, nullptr, &created->sampler, device.GetDispatcher());
    if (result != vk::Result::eSuccess) {
        // The handle is not to be relied on after a failure; cleared, it keeps the destructor from
        // destroying it when `created` goes out of scope.
        created->sampler = nullptr;
        Logger::Instance().Print(LogLevel::Error, "Failed creating sampler for sampler state \"", state.ToString(),
                                 "\", error: ", vk::to_string(result));
        return nullptr;
    }
    return created;
}

VulkanSampler::~VulkanSampler() {
    if (sampler)
        device.device.destroySampler(sampler, nullptr, device.GetDispatcher());
}

}  // namespace kesh
