#pragma once

#include "kesh-core/ArrayProxy.h"

#include <vulkan/vulkan.hpp>

#include <cstdint>
#include <memory>
#include <vector>

namespace kesh {

class VulkanLogicalDevice;

// One shader module made from SPIR-V words, with its own copy of the words for the shader
// manager. Made on any thread.
class VulkanShaderModule {
public:
    // SPIR-V's first word.
    static constexpr uint32_t kSpirvMagicNumber = 0x07230203;

    // Empty, after an error line, when the words don't start like SPIR-V (no words, or a
    // first word other than the magic number), which no driver must be handed, or when the
    // driver refuses them.
    static std::unique_ptr<VulkanShaderModule> Create(VulkanLogicalDevice const& device, vk::ShaderStageFlagBits stage,
                                                      ArrayProxy<uint32_t const> code);

    ~VulkanShaderModule();
    VulkanShaderModule(VulkanShaderModule const&) = delete;
    VulkanShaderModule& operator=(VulkanShaderModule const&) = delete;

    VulkanLogicalDevice const& device;
    vk::ShaderStageFlagBits stage;
    std::vector<uint32_t> code;
    vk::ShaderModule module;

private:
    VulkanShaderModule(VulkanLogicalDevice const& owner, vk::ShaderStageFlagBits moduleStage)
        : device(owner), stage(moduleStage) {}
};

}  // namespace kesh
