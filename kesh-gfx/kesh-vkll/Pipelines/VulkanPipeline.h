#pragma once

#include <vulkan/vulkan.hpp>

namespace kesh {

class VulkanLogicalDevice;

// A graphics pipeline and the layout it was made with, made together by
// PipelineFactory::CreateForGraphics and destroyed together, the pipeline first. Bound at the
// graphics bind point.
class VulkanPipeline {
public:
    VulkanPipeline(VulkanLogicalDevice const& owner, vk::PipelineLayout pipelineLayout, vk::Pipeline graphicsPipeline)
        : device(owner), layout(pipelineLayout), pipeline(graphicsPipeline) {}
    ~VulkanPipeline();
    VulkanPipeline(VulkanPipeline const&) = delete;
    VulkanPipeline& operator=(VulkanPipeline const&) = delete;

    VulkanLogicalDevice const& device;
    vk::PipelineLayout layout;
    vk::Pipeline pipeline;
};

}  // namespace kesh
