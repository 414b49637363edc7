/*
 * Gathers the state of one graphics pipeline in member lists and Vulkan create-info structs, then
 * turns it into a pipeline layout and a pipeline. The setters store their results in the factory,
 * and several create-infos hold pointers into its vectors, so those pointers are set again
 * whenever a list has been refilled. CreateForGraphics only reads what was gathered; it refuses to
 * start if SetShader recorded an error. The render state has to be set for the number of colour
 * attachments that the render pass's subpass has.
 */
#include "kesh-gfx/kesh-vkll/Pipelines/PipelineFactory.h"

#include "kesh-core/IO/OutputStreamMemory.h"
#include "kesh-core/Logging/Logger.h"
#include "kesh-gfx/kesh-vkll/Device/VulkanLogicalDevice.h"
#include "kesh-gfx/kesh-vkll/Pipelines/VulkanPipeline.h"
#include "kesh-gfx/kesh-vkll/Pipelines/VulkanPipelineCache.h"
#include "kesh-gfx/kesh-vkll/Pipelines/VulkanRenderPass.h"
#include "kesh-gfx/kesh-vkll/Utils/RenderState.h"
#include "kesh-gfx/kesh-vkll/Utils/SpecializationConstants.h"
#include "kesh-gfx/kesh-vkll/Utils/VertexStreamFormat.h"

#include <algorithm>
#include <cassert>

namespace kesh {

PipelineFactory::PipelineFactory(VulkanLogicalDevice const& owner) : device(owner) {
    // These defaults hold until SetRenderState replaces them; zeroed Vulkan structs would mean a
    // point list, a depth comparison that never passes and a logic op that clears. SetRenderState
    // leaves the multisample state and the logic op alone, so for those two the values set here
    // stay.
    inputAssemblyState.topology = vk::PrimitiveTopology::eTriangleList;
    depthStencilState.depthCompareOp = vk::CompareOp::eAlways;
    depthStencilState.minDepthBounds = 0.0f;
    depthStencilState.maxDepthBounds = 1.0f;
    multisampleState.rasterizationSamples = vk::SampleCountFlagBits::e1;
    multisampleState.minSampleShading = 1.0f;
    colorBlendState.logicOp = vk::LogicOp::eCopy;
}

bool PipelineFactory::SetShader(vk::ShaderStageFlagBits stage, vk::ShaderModule module) {
    // The first module stays in place when a second one comes for the same stage, but shaderError
    // is not cleared again by any method here, so the factory is of no further use for making a
    // pipeline.
    if (stageModules.contains(stage)) {
        Logger::Instance().Print(LogLevel::Warning, "Cannot replace pipeline shader, shader for stage was already set");
        shaderError = true;
        return false;
    }
    stageModules.emplace(stage, module);
    // The stage stores the address of the specializationInfo member, not a copy of it. With no
    // constants set yet it gets null, and a later SetSpecializationConstants fills the pointer in.
    shaderStages.emplace_back(vk::PipelineShaderStageCreateFlags(), stage, module, "main",
                              specializationEntries.empty() ? nullptr : &specializationInfo);
    return true;
}

void PipelineFactory::SetSpecializationConstants(SpecializationConstants const& constants) {
    specializationEntries.clear();
    specializationData.clear();
    specializationInfo = vk::SpecializationInfo();
    // Detached before the early return below, so that an empty set of constants leaves no stage
    // pointing at the old ones.
    for (vk::PipelineShaderStageCreateInfo& stage : shaderStages)
        stage.pSpecializationInfo = nullptr;
    if (constants.constants.empty())
        return;

    OutputStreamMemory stream;
    for (SpecializationConstants::Constant const& constant : constants.constants) {
        // The offset is the stream's position before the value is written. A bool, an int and a
        // float in that order get offsets 0, 4 and 8, which holds only while every branch below
        // writes exactly 4 bytes.
        specializationEntries.emplace_back(constant.id, static_cast<uint32_t>(stream.GetWriteLocation()), 4);
        // Vulkan reads a boolean constant as a 32-bit VkBool32, so the flag is widened instead of
        // being written as a one-byte bool.
        if (bool const* flag = std::get_if<bool>(&constant.value))
            stream << static_cast<uint32_t>(*flag ? 1 : 0);
        else if (int32_t const* number = std::get_if<int32_t>(&constant.value))
            stream << *number;
        else
            stream << std::get<float>(constant.value);
    }
    specializationData = stream.TakeData();
    // Built only now that both vectors have their final contents, since growing them can move
    // their storage and leave earlier pointers dangling.
    specializationInfo = vk::SpecializationInfo(static_cast<uint32_t>(specializationEntries.size()),
                                                specializationEntries.data(), specializationData.size(),
                                                specializationData.data());
    for (vk::PipelineShaderStageCreateInfo& stage : shaderStages)
        stage.pSpecializationInfo = &specializationInfo;
}

void PipelineFactory::SetPushConstantRanges(ArrayProxy<vk::PushConstantRange const> ranges) {
    // Copied, so the caller's array need not outlive this call; CreateForGraphics reads the copy.
    pushConstantRanges.assign(ranges.begin(), ranges.end());
}

void PipelineFactory::AddVertexStream(VertexStreamFormat const& stream) {
    VertexFormat const& format = stream.vertexFormat;
    if (format.stride == 0) {
        Logger::Instance().Print(LogLevel::Warning, "Tried to add vertex stream with empty vertices to Pipeline. "
                                                    "This stream is will be skipped.");
        return;
    }
    // Numbered by the bindings added so far, so a skipped stream leaves no gap: with an empty
    // stream between two others, those two get bindings 0 and 1.
    uint32_t const binding = static_cast<uint32_t>(vertexBindings.size());
    vertexBindings.emplace_back(binding, static_cast<uint32_t>(format.stride),
                                stream.isPerInstance ? vk::VertexInputRate::eInstance : vk::VertexInputRate::eVertex);

    auto const& attributes = format.attributes;
    for (auto attribute = attributes.begin(); attribute != attributes.end(); ++attribute) {
        vk::Format const attributeFormat = attribute->GetFormat();
        // Gets no description, but its size still counts in the offsets of the attributes after
        // it, because the sum below runs over the whole attribute list.
        if (attributeFormat == vk::Format::eUndefined)
            continue;
        // Attributes that share a location read from where the first of them starts.
        auto const first = std::find_if(attributes.begin(), attribute + 1, [&](VertexAttribute const& other) {
            return other.location == attribute->location;
        });
        // For sizes 12, 8 and 8 at locations 0, 1 and 1 the offsets are 0, 12 and 12. A fourth
        // attribute at location 2 starts at 28, since both of the sharing attributes count towards
        // it.
        uint64_t offset = 0;
        for (auto before = attributes.begin(); before != first; ++before)
            offset += before->size;
        vertexAttributes.emplace_back(attribute->location, binding, attributeFormat, static_cast<uint32_t>(offset));
    }
    // These setters store a pointer and a count, and the vectors may have moved while growing, so
    // both are set again after each stream.
    vertexInputState.setVertexBindingDescriptions(vertexBindings);
    vertexInputState.setVertexAttributeDescriptions(vertexAttributes);
}

void PipelineFactory::SetRenderState(RenderState const& state, uint64_t numColorAttachments) {
    inputAssemblyState.topology = ToVulkan(state.primitiveTopology);
    inputAssemblyState.primitiveRestartEnable = VK_FALSE;

    rasterizationState.depthClampEnable = VK_FALSE;
    rasterizationState.rasterizerDiscardEnable = VK_FALSE;
    rasterizationState.polygonMode = ToVulkan(state.fillMode);
    rasterizationState.cullMode = ToVulkan(state.cullMode);
    // Fixed rather than taken from the render state, so what cullMode removes depends on clockwise
    // triangles being the front faces.
    rasterizationState.frontFace = vk::FrontFace::eClockwise;
    rasterizationState.depthBiasEnable = state.depthBiasEnabled;
    rasterizationState.depthBiasConstantFactor = state.constantDepthBias;
    rasterizationState.depthBiasSlopeFactor = state.depthBiasSlopeFactor;
    rasterizationState.depthBiasClamp = 0.0f;
    rasterizationState.lineWidth = 1.0f;

    depthStencilState.depthTestEnable = state.depthTestEnabled;
    depthStencilState.depthWriteEnable = state.depthWriteEnabled;
    depthStencilState.depthCompareOp = ToVulkan(state.depthTestFunc);
    depthStencilState.depthBoundsTestEnable = VK_FALSE;
    depthStencilState.stencilTestEnable = state.stencilTestEnabled;
    // One stencil state serves both faces; RenderState is read for a single set of operations and
    // masks.
    vk::StencilOpState const stencil(ToVulkan(state.stencilFailOp), ToVulkan(state.stencilPassOp),
                                     ToVulkan(state.stencilDepthFailOp), ToVulkan(state.stencilTestFunc),
                                     state.stencilCompareMask, state.stencilWriteMask, state.stencilReference);
    depthStencilState.front = stencil;
    depthStencilState.back = stencil;
    depthStencilState.minDepthBounds = 0.0f;
    depthStencilState.maxDepthBounds = 0.0f;

    using Channel = vk::ColorComponentFlagBits;
    // Starts with no channel, so a state with all four masks off writes no colour at all.
    vk::ColorComponentFlags writeMask;
    if (state.colorWriteMask0)
        writeMask |= Channel::eR;
    if (state.colorWriteMask1)
        writeMask |= Channel::eG;
    if (state.colorWriteMask2)
        writeMask |= Channel::eB;
    if (state.colorWriteMask3)
        writeMask |= Channel::eA;
    vk::PipelineColorBlendAttachmentState const blend(
        state.blendEnabled, ToVulkanSourceFactor(state.sourceColorFactor), ToVulkanTargetFactor(state.targetColorFactor),
        ToVulkan(state.colorBlendEquation), ToVulkanSourceFactor(state.sourceAlphaFactor),
        ToVulkanTargetFactor(state.targetAlphaFactor), ToVulkan(state.alphaBlendEquation), writeMask);
    assert(numColorAttachments <= kMaxColorAttachments && "more colour attachments than a pipeline takes");
    // Each attachment gets the same blend state, which Vulkan demands anyway unless the device's
    // independentBlend feature is on. The clamp keeps the static_vector within its capacity where
    // the assert is compiled out.
    colorBlendAttachments.assign(std::min<uint64_t>(numColorAttachments, kMaxColorAttachments), blend);
    // Count and pointer are refreshed together after the list is refilled. A count of 0, as for a
    // depth-only pass, is valid.
    colorBlendState.attachmentCount = static_cast<uint32_t>(colorBlendAttachments.size());
    colorBlendState.pAttachments = colorBlendAttachments.data();
}

// Changes nothing in the factory, so a failed call can be repeated. The layout is made first
// because the pipeline's create-info needs its handle.
std::unique_ptr<VulkanPipeline> PipelineFactory::CreateForGraphics(VulkanRenderPass const& renderPass,
                                                                   VulkanPipelineCache* cache) const {
    Logger& logger = Logger::Instance();
    if (shaderError) {
        logger.Print(LogLevel::Error, "Cannot create graphics pipeline, there was an error setting a shader.");
        return nullptr;
    }
    vk::DispatchLoaderDynamic const& d = device.GetDispatcher();
    vk::PipelineLayoutCreateInfo const layoutInfo({}, descriptorSetLayouts, pushConstantRanges);
    vk::PipelineLayout layout;
    vk::Result result = device.device.createPipelineLayout(&layoutInfo, nullptr, &layout, d);
    if (result != vk::Result::eSuccess) {
        logger.Print(LogLevel::Error, "Graphics pipeline layout creation failed, error: ", vk::to_string(result));
        return nullptr;
    }

    // Placeholders: viewport and scissor are set while recording.
    vk::Viewport const viewport(0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 1.0f);
    vk::Rect2D const scissor({0, 0}, {0, 0});
    vk::PipelineViewportStateCreateInfo const viewportState({}, viewport, scissor);
    // With both states dynamic, Vulkan ignores the placeholder values but still takes the counts,
    // one viewport and one scissor, from the viewport state.
    vk::DynamicState const dynamicStates[] = {vk::DynamicState::eViewport, vk::DynamicState::eScissor};
    vk::PipelineDynamicStateCreateInfo const dynamicState({}, dynamicStates);
    // The null after the input assembly is the tessellation state, so patch topologies aren't
    // supported here. The last two arguments mean that the pipeline derives from no other.
    vk::GraphicsPipelineCreateInfo const info({}, shaderStages, &vertexInputState, &inputAssemblyState, nullptr,
                                              &viewportState, &rasterizationState, &multisampleState,
                                              &depthStencilState, &colorBlendState, &dynamicState, layout,
                                              renderPass.renderPass, 0, nullptr, -1);
    // Vulkan accepts a null cache handle and then compiles without a cache.
    vk::PipelineCache const pipelineCache = cache != nullptr ? cache->cache : vk::PipelineCache();
    vk::Pipeline pipeline;
    result = device.device.createGraphicsPipelines(pipelineCache, 1, &info, nullptr, &pipeline, d);
    if (result != vk::Result::eSuccess) {
        logger.Print(LogLevel::Error, "Graphics pipeline creation failed, error: ", vk::to_string(result));
        // No VulkanPipeline holds the layout yet, so it has to be destroyed here or it would leak.
        device.device.destroyPipelineLayout(layout, nullptr, d);
        return nullptr;
    }
    return std::make_unique<VulkanPipeline>(device, layout, pipeline);
}

}  // namespace kesh
