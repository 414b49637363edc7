#include "kesh-gfx/kesh-vkengine/Frame/PassProcessor.h"

#include "kesh-core/Logging/Logger.h"
#include "kesh-gfx/kesh-vkengine/BufferManager.h"
#include "kesh-gfx/kesh-vkengine/HandleCollection.h"
#include "kesh-gfx/kesh-vkengine/PipelineManager.h"
#include "kesh-gfx/kesh-vkengine/Shaders/ShaderManager.h"
#include "kesh-gfx/kesh-vkll/Buffers/VulkanHardwareBuffer.h"
#include "kesh-gfx/kesh-vkll/Buffers/VulkanSoftwareBuffer.h"
#include "kesh-gfx/kesh-vkll/Device/VulkanCommandBuffer.h"
#include "kesh-gfx/kesh-vkll/Device/VulkanCommandPool.h"
#include "kesh-gfx/kesh-vkll/Device/VulkanLogicalDevice.h"
#include "kesh-gfx/kesh-vkll/Memory/VulkanMemoryAllocator.h"
#include "kesh-gfx/kesh-vkll/Pipelines/VulkanPipeline.h"
#include "kesh-gfx/kesh-vkll/Pipelines/VulkanRenderPass.h"

#include <boost/container/small_vector.hpp>

namespace kesh {

namespace {

vk::Viewport MakeViewport(PassRect const& rect) {
    return vk::Viewport(static_cast<float>(rect.x0), static_cast<float>(rect.y0), static_cast<float>(rect.x1 - rect.x0),
                        static_cast<float>(rect.y1 - rect.y0), 0.0f, 1.0f);
}

}  // namespace

PassProcessor::PassProcessor(TransientAllocator& frameAllocator, VulkanCommandBuffer& commands,
                             GfxManagers const& gfxManagers, ResidentPassResources const& inputImages,
                             ResidentPassResources const& outputImages, HandleCollection& passResources)
    : allocator(&frameAllocator),
      commandBuffer(&commands),
      managers(gfxManagers),
      inputs(&inputImages),
      outputs(&outputImages),
      resources(&passResources) {}

template <typename HandleType>
void PassProcessor::Keep(std::vector<HandleType>& list, HandleType const& handle) {
    for (HandleType const& kept : list) {
        if (kept.GetID() == handle.GetID())
            return;
    }
    list.push_back(handle);
}

PassProcessorGfx::PassProcessorGfx(TransientAllocator& frameAllocator, VulkanCommandBuffer& commands,
                                   GfxManagers const& gfxManagers, ResidentPassResources const& inputImages,
                                   ResidentPassResources const& outputImages, HandleCollection& passResources,
                                   float scale, uint32_t framebufferWidth, uint32_t framebufferHeight)
    : PassProcessor(frameAllocator, commands, gfxManagers, inputImages, outputImages, passResources),
      recorder(commands),
      uiScale(scale),
      viewport{0, 0, static_cast<int32_t>(framebufferWidth), static_cast<int32_t>(framebufferHeight)} {}

bool PassProcessorGfx::SetupPipeline(ProgramHandle const& program, SpecializationConstants const& constants,
                                     ArrayProxy<VertexStreamFormat const> vertexStreams,
                                     RenderState const& renderState) {
    VulkanRenderPass const* renderPass = recorder.GetActiveRenderPass();
    if (renderPass == nullptr)
        return false;
    Logger& logger = Logger::Instance();
    currentProgram = managers.shaderManager->FindProgramForHandle(program);
    if (currentProgram == nullptr) {
        logger.Print(LogLevel::Error, "Failed setting up RenderPass's pipeline, shader was not found in the ShaderManager.");
        return false;
    }
    RenderPassLayout layout;
    layout.numMultiSamples = renderPass->numMultiSamples;
    layout.colorAttachments = renderPass->colorAttachments;
    layout.depthStencilAttachment = renderPass->depthStencilAttachment;
    currentPipeline =
        managers.pipelineManager->FindOrCreatePipeline(layout, program, constants, vertexStreams, renderState);
    if (currentPipeline == nullptr) {
        logger.Print(LogLevel::Error,
                     "Failed setting up RenderPass's pipeline, it could not be found or created by the PipelineManager.");
        return false;
    }
    Keep(resources->programHandles, program);
    recorder.BindPipeline(*currentPipeline);
    RecordViewport();
    if (scissor) {
        vk::Rect2D const rect({scissor->x0, scissor->y0}, {static_cast<uint32_t>(scissor->x1 - scissor->x0),
                                                           static_cast<uint32_t>(scissor->y1 - scissor->y0)});
        commandBuffer->GetHandle().setScissor(0, 1, &rect, commandBuffer->GetPool().device.GetDispatcher());
    }
    return true;
}

void PassProcessorGfx::RecordViewport() const {
    vk::Viewport const recorded = MakeViewport(viewport);
    commandBuffer->GetHandle().setViewport(0, 1, &recorded, commandBuffer->GetPool().device.GetDispatcher());
}

bool PassProcessorGfx::BindVertexBuffer(StreamedVertices const& vertices) {
    VertexBufferBinding const binding{vertices, 0};
    return BindVertexBuffers(0, ArrayProxy<VertexBufferBinding const>(&binding, 1));
}

vk::Buffer PassProcessorGfx::ResolveStreamed(SoftHandle const& handle, uint64_t offset, uint64_t size) {
    VulkanSoftwareBuffer const* buffer = managers.bufferManager->FindBufferForHandle(handle);
    if (buffer == nullptr)
        return {};
    commandBuffer->GetPool().device.allocator->Flush(buffer->GetAllocation(), offset, size);
    Keep(resources->softHandles, handle);
    return buffer->GetBuffer();
}

bool PassProcessorGfx::BindVertexBuffers(unsigned long firstBinding, ArrayProxy<VertexBufferBinding const> bindings) {
    boost::container::small_vector<vk::Buffer, 8> buffers;
    boost::container::small_vector<uint64_t, 8> offsets;
    for (VertexBufferBinding const& binding : bindings) {
        if (auto const* hardware = std::get_if<VertexHandle>(&binding.buffer)) {
            VulkanHardwareBuffer const* buffer = managers.bufferManager->FindBufferForHandle(*hardware);
            if (buffer == nullptr) {
                Logger::Instance().Print(LogLevel::Error,
                                         "Failed binding hardware vertex buffer, buffer was not found in the BufferManager.");
                return false;
            }
            Keep(resources->vertexHandles, *hardware);
            buffers.push_back(buffer->GetBuffer());
            offsets.push_back(hardware->offset + binding.offset);
        } else {
            StreamedVertices const& region = std::get<StreamedVertices>(binding.buffer);
            vk::Buffer const buffer = ResolveStreamed(region.handle, region.offset, region.size);
            if (!buffer) {
                Logger::Instance().Print(LogLevel::Error,
                                         "Failed binding streaming vertex buffer, buffer was not found in the BufferManager.");
                return false;
            }
            buffers.push_back(buffer);
            offsets.push_back(region.offset + binding.offset);
        }
    }
    // A bind carries at least one buffer.
    if (buffers.empty())
        return false;
    recorder.BindVertexBuffers(static_cast<uint32_t>(firstBinding),
                               ArrayProxy<vk::Buffer const>(buffers.data(), buffers.size()),
                               ArrayProxy<uint64_t const>(offsets.data(), offsets.size()));
    return true;
}

bool PassProcessorGfx::BindIndexBuffer(StreamedIndices const& indices, vk::IndexType indexType) {
    vk::Buffer const buffer = ResolveStreamed(indices.handle, indices.offset, indices.size);
    if (!buffer) {
        Logger::Instance().Print(LogLevel::Error,
                                 "Failed binding streaming index buffer, buffer was not found in the BufferManager.");
        return false;
    }
    commandBuffer->GetHandle().bindIndexBuffer(buffer, indices.offset, indexType,
                                               commandBuffer->GetPool().device.GetDispatcher());
    return true;
}

void PassProcessorGfx::DrawIndexed(unsigned long indexCount, unsigned long firstIndex, int vertexOffset,
                                   unsigned long instanceCount, unsigned long firstInstance) {
    commandBuffer->GetHandle().drawIndexed(static_cast<uint32_t>(indexCount), static_cast<uint32_t>(instanceCount),
                                           static_cast<uint32_t>(firstIndex), vertexOffset,
                                           static_cast<uint32_t>(firstInstance),
                                           commandBuffer->GetPool().device.GetDispatcher());
}

ScopedViewport::ScopedViewport(PassProcessorGfx& gfx, PassRect const& rect) : processor(gfx) {
    saved = processor.viewport;
    processor.viewport = rect;
    active = true;
    if (processor.currentProgram != nullptr)
        processor.RecordViewport();
}

ScopedViewport::~ScopedViewport() {
    if (!active)
        return;
    active = false;
    processor.viewport = saved;
    if (processor.currentProgram != nullptr)
        processor.RecordViewport();
}

}  // namespace kesh
