#pragma once

#include "kesh-core/ArrayProxy.h"

#include <boost/container/static_vector.hpp>
#include <vulkan/vulkan.hpp>

#include <cstdint>
#include <map>
#include <memory>
#include <vector>

namespace kesh {

class VulkanLogicalDevice;
class VulkanPipeline;
class VulkanPipelineCache;
class VulkanRenderPass;
struct RenderState;
struct SpecializationConstants;
struct VertexStreamFormat;

// Collects the shader stages, specialization constants, push-constant ranges, vertex streams
// and fixed-function state of one graphics pipeline, then makes it for a render pass. Made on
// the stack for one pipeline and used by one thread. The create-info members point into the
// factory's own lists, so it is neither copied nor moved. The pipeline manager fills
// descriptorSetLayouts and the multisample state's sample count itself.
class PipelineFactory {
public:
    static constexpr size_t kMaxColorAttachments = 16;

    explicit PipelineFactory(VulkanLogicalDevice const& device);
    PipelineFactory(PipelineFactory const&) = delete;
    PipelineFactory& operator=(PipelineFactory const&) = delete;

    // Adds the stage with entry point "main". A stage set before is refused with a warning;
    // the factory then remembers the error and makes no pipeline.
    bool SetShader(vk::ShaderStageFlagBits stage, vk::ShaderModule module);
    // Replaces every constant: each takes 4 bytes (a bool as 0 or 1), at offsets 0, 4, 8...,
    // and every stage, set before or after, points at them. No constants: no stage has any.
    void SetSpecializationConstants(SpecializationConstants const& constants);
    void SetPushConstantRanges(ArrayProxy<vk::PushConstantRange const> ranges);
    // Adds the next binding and its attributes with a known format, at offsets that add up the
    // sizes of the attributes before them (an attribute sharing a location with an earlier one
    // shares its offset). A stream with stride 0 is skipped with a warning and takes no binding.
    void AddVertexStream(VertexStreamFormat const& stream);
    // Fills the input assembly, rasterization, depth-stencil and colour blend states, the
    // blend state once per colour attachment. More than kMaxColorAttachments is a programming
    // error (asserted); release builds take the first kMaxColorAttachments.
    void SetRenderState(RenderState const& state, uint64_t numColorAttachments);

    // The pipeline and its layout for subpass 0 of the render pass, with dynamic viewport and
    // scissor, through the cache when one is given. Empty, after an error line, after a
    // refused SetShader or when the driver refuses the layout or the pipeline.
    std::unique_ptr<VulkanPipeline> CreateForGraphics(VulkanRenderPass const& renderPass,
                                                      VulkanPipelineCache* cache) const;

    VulkanLogicalDevice const& device;
    std::vector<vk::PipelineShaderStageCreateInfo> shaderStages;
    vk::PipelineVertexInputStateCreateInfo vertexInputState;
    vk::PipelineInputAssemblyStateCreateInfo inputAssemblyState;
    vk::PipelineRasterizationStateCreateInfo rasterizationState;
    vk::PipelineDepthStencilStateCreateInfo depthStencilState;
    vk::PipelineMultisampleStateCreateInfo multisampleState;
    boost::container::static_vector<vk::PipelineColorBlendAttachmentState, kMaxColorAttachments> colorBlendAttachments;
    vk::PipelineColorBlendStateCreateInfo colorBlendState;
    bool shaderError = false;
    std::map<vk::ShaderStageFlagBits, vk::ShaderModule> stageModules;
    std::vector<vk::SpecializationMapEntry> specializationEntries;
    std::vector<uint8_t> specializationData;
    vk::SpecializationInfo specializationInfo;
    std::vector<vk::DescriptorSetLayout> descriptorSetLayouts;
    std::vector<vk::PushConstantRange> pushConstantRanges;
    std::vector<vk::VertexInputBindingDescription> vertexBindings;
    std::vector<vk::VertexInputAttributeDescription> vertexAttributes;
};

}  // namespace kesh
