#pragma once

#include "kesh-gfx/kesh-vkll/Utils/SamplerState.h"

#include <vulkan/vulkan.hpp>

#include <memory>

namespace kesh {

class VulkanLogicalDevice;

// The Vulkan sampler of one SamplerState. The image manager makes one per state at
// start-up and finds it again by the state.
class VulkanSampler {
public:
    // No anisotropy, no compare, levels 0 to 1000, transparent black border, normalised
    // coordinates. Empty, after "Failed creating sampler for sampler state "<state>", error:
    // <result>", on failure.
    static std::unique_ptr<VulkanSampler> Create(VulkanLogicalDevice const& device, SamplerState const& state);

    // What Create hands to the driver for `state`.
    static vk::SamplerCreateInfo BuildCreateInfo(SamplerState const& state);

    ~VulkanSampler();
    VulkanSampler(VulkanSampler const&) = delete;
    VulkanSampler& operator=(VulkanSampler const&) = delete;

    SamplerState const& GetState() const { return state; }
    vk::Sampler GetHandle() const { return sampler; }

private:
    VulkanSampler(VulkanLogicalDevice const& owner, SamplerState const& samplerState)
        : device(owner), state(samplerState) {}

    VulkanLogicalDevice const& device;
    SamplerState state;
    vk::Sampler sampler;
};

}  // namespace kesh
