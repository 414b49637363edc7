/*
 * Turns a pass's resource handles into Vulkan commands on one command buffer. SetupPipeline fixes
 * the current program and pipeline; BindUniforms then takes set layouts from the program and the
 * pipeline layout from the pipeline, while the vertex, index, push-constant and draw methods
 * record what follows. Handles are looked up in the managers, and those that get used are added to
 * the shared HandleCollection, which holds them past recording. Streamed regions are also flushed
 * when they are bound, so their bytes have to be written by then. ScopedViewport swaps the
 * graphics processor's viewport for a scope and shares the same recording path as SetupPipeline.
 */
#include "kesh-gfx/kesh-vkengine/Frame/PassProcessor.h"

#include "kesh-core/Logging/Logger.h"
#include "kesh-gfx/kesh-vkengine/BufferManager.h"
#include "kesh-gfx/kesh-vkengine/Frame/TransientAllocator.h"
#include "kesh-gfx/kesh-vkengine/Frame/UniformBindings.h"
#include "kesh-gfx/kesh-vkengine/HandleCollection.h"
#include "kesh-gfx/kesh-vkengine/ImageManager.h"
#include "kesh-gfx/kesh-vkengine/PipelineManager.h"
#include "kesh-gfx/kesh-vkengine/Shaders/ShaderManager.h"
#include "kesh-gfx/kesh-vkengine/Shaders/ShaderProgram.h"
#include "kesh-gfx/kesh-vkll/Buffers/VulkanAccelerationStructure.h"
#include "kesh-gfx/kesh-vkll/Buffers/VulkanHardwareBuffer.h"
#include "kesh-gfx/kesh-vkll/Buffers/VulkanSoftwareBuffer.h"
#include "kesh-gfx/kesh-vkll/Device/VulkanCommandBuffer.h"
#include "kesh-gfx/kesh-vkll/Device/VulkanCommandPool.h"
#include "kesh-gfx/kesh-vkll/Device/VulkanLogicalDevice.h"
#include "kesh-gfx/kesh-vkll/Images/VulkanImage.h"
#include "kesh-gfx/kesh-vkll/Memory/VulkanMemoryAllocator.h"
#include "kesh-gfx/kesh-vkll/Pipelines/VulkanPipeline.h"
#include "kesh-gfx/kesh-vkll/Pipelines/VulkanRenderPass.h"
#include "kesh-gfx/kesh-vkll/Samplers/VulkanSampler.h"

#include <boost/container/small_vector.hpp>

#include <cassert>

namespace kesh {

namespace {

// Converts corners to origin and size: {100, 50, 500, 350} becomes origin (100, 50), 400 wide and
// 300 high, with depth from 0 to 1. The second corner is exclusive and must lie right of and below
// the first, since Vulkan requires a width above zero and the height is meant to be positive here.
vk::Viewport MakeViewport(PassRect const& rect) {
    return vk::Viewport(static_cast<float>(rect.x0), static_cast<float>(rect.y0), static_cast<float>(rect.x1 - rect.x0),
                        static_cast<float>(rect.y1 - rect.y0), 0.0f, 1.0f);
}

}  // namespace

// Stores addresses of its arguments, so they must outlive the processor; only the GfxManagers
// struct is copied. Program and pipeline start out null, which makes BindUniforms refuse until a
// pipeline is set up.
PassProcessor::PassProcessor(TransientAllocator& frameAllocator, VulkanCommandBuffer& commands,
                             GfxManagers const& gfxManagers, ResidentPassResources const& inputImages,
                             ResidentPassResources const& outputImages, HandleCollection& passResources)
    : allocator(&frameAllocator),
      commandBuffer(&commands),
      managers(gfxManagers),
      inputs(&inputImages),
      outputs(&outputImages),
      resources(&passResources) {}

// Searches the list from the front, so the cost grows with the number of distinct handles a pass
// uses. The template body lives in this source file, so it can be instantiated implicitly only
// from here.
template <typename HandleType>
void PassProcessor::Keep(std::vector<HandleType>& list, HandleType const& handle) {
    for (HandleType const& kept : list) {
        // Only the identifier counts, not the offset: two uniform handles with the same identifier
        // and offsets 0 and 256 leave one entry, which is enough to hold the buffer.
        if (kept.GetID() == handle.GetID())
            return;
    }
    list.push_back(handle);
}

VulkanLogicalDevice const& PassProcessor::GetDevice() const { return commandBuffer->GetPool().device; }

// Shared by uniform, storage, vertex and index binding. The returned buffer is the whole one
// behind the handle, so callers still have to apply the region's offset themselves.
vk::Buffer PassProcessor::ResolveStreamed(SoftHandle const& handle, uint64_t offset, uint64_t size) {
    VulkanSoftwareBuffer const* buffer = managers.bufferManager->FindBufferForHandle(handle);
    if (buffer == nullptr)
        return {};
    // Host writes to memory that isn't coherent become visible to the device only after a flush.
    // This one covers the bytes written so far, so a region must be filled before it is bound. Two
    // regions of one buffer are flushed separately, but the buffer is kept once.
    commandBuffer->GetPool().device.allocator->Flush(buffer->GetAllocation(), offset, size);
    Keep(resources->softHandles, handle);
    return buffer->GetBuffer();
}

// Works in two stages: each set is allocated and fully written in the loop, and a single bind
// follows at the end. An early return therefore leaves the command buffer as it was, with the
// previously bound sets still in effect.
bool PassProcessor::BindUniforms(UniformBindings const& uniforms) {
    Logger& logger = Logger::Instance();
    // A failed SetupPipeline may leave the previous pipeline without its program.
    if (currentPipeline == nullptr || currentProgram == nullptr) {
        logger.Print(LogLevel::Error, "Failed binding uniforms, no pipeline was successfully set up previously.");
        return false;
    }
    size_t const numSets = currentProgram->setCreateInfos.size();
    // The counts must match exactly: a program with two sets rejects uniforms that use one set as
    // well as uniforms that use three.
    if (uniforms.GetNumUsedSets() != numSets) {
        logger.Print(LogLevel::Error, "Failed binding uniforms, uniforms for some set(s) are missing.");
        return false;
    }
    boost::container::small_vector<vk::DescriptorSet, UniformBindings::kNumSets> sets;
    for (unsigned long setNumber = 0; setNumber < numSets; ++setNumber) {
        // The pool is asked only for what the bindings hold, not for the layout's maxima.
        VulkanDescriptorSet::CreateInfo info = currentProgram->setCreateInfos[setNumber];
        // The create info is a copy, so narrowing its sizes for this bind doesn't change the
        // program's own record, which later binds start from.
        info.sizes = *uniforms.CalculateSetSizes(setNumber);
        if (info.variableDescriptorCount) {
            // The layout's maximum goes in and the count for this bind comes out. An empty result
            // means that the bindings don't fit, and ends the bind before a set is allocated for
            // this set number.
            info.variableDescriptorCount =
                uniforms.CalculateVariableDescriptorCount(setNumber, *info.variableDescriptorCount);
            if (!info.variableDescriptorCount)
                return false;
        }
        VulkanDescriptorSet const* set = allocator->CreateDescriptorSet(info);
        if (set == nullptr) {
            logger.Print(LogLevel::Error, "Failed binding uniforms, descriptor set could not be created.");
            return false;
        }
        // The program's declarations drive the loop, so content placed at a binding that the
        // program doesn't declare is never written.
        for (vk::DescriptorSetLayoutBinding const& declared : currentProgram->setBindings[setNumber]) {
            // The first test keeps the index within the range UniformBindings can hold; the second
            // skips bindings that no shader stage reads.
            if (declared.binding >= UniformBindings::kNumBindings || !declared.stageFlags)
                continue;
            if (!WriteUniformBinding(set->set, setNumber, declared, uniforms))
                return false;
        }
        // No set number is skipped without returning, so the position in the list equals the set
        // number. The bind below relies on this when it starts at set 0.
        sets.push_back(set->set);
    }
    // A bind carries at least one set.
    if (sets.empty())
        return true;
    commandBuffer->GetHandle().bindDescriptorSets(vk::PipelineBindPoint::eGraphics, currentPipeline->layout, 0,
                                                  static_cast<uint32_t>(sets.size()), sets.data(), 0, nullptr,
                                                  commandBuffer->GetPool().device.GetDispatcher());
    return true;
}

// The kind of content held by the uniforms selects the descriptor type; the declared type is
// consulted only for storage images. Each case resolves its elements into one of the local arrays,
// and a single update at the end writes them from array element 0 upwards.
bool PassProcessor::WriteUniformBinding(vk::DescriptorSet set, unsigned long setNumber,
                                        vk::DescriptorSetLayoutBinding const& declared,
                                        UniformBindings const& uniforms) {
    using Kind = UniformBindings::Kind;
    UniformBindings::Binding const& binding = uniforms.GetBinding(setNumber, declared.binding);
    Kind const kind = UniformBindings::GetKind(binding);
    // A binding without content is accepted and its descriptor stays unwritten. That differs from
    // a list with no elements, which is an error below.
    if (kind == Kind::Empty)
        return true;
    Logger& logger = Logger::Instance();
    size_t const length = UniformBindings::GetLength(binding);
    // A descriptor write carries at least one descriptor.
    if (length == 0) {
        logger.Print(LogLevel::Error, "Failed binding uniforms, binding ", declared.binding, " of set ", setNumber,
                     " holds no elements.");
        return false;
    }
    // Lets a case log and leave in one statement. Sampler lookups return false directly instead,
    // because the image manager has already logged.
    auto fail = [&logger](char const* message) {
        logger.Print(LogLevel::Error, message);
        return false;
    };
    ImageManager const& imageManager = *managers.imageManager;
    BufferManager const& bufferManager = *managers.bufferManager;
    // These arrays and structureWrite are declared outside the switch because the write refers to
    // them by pointer until the update call returns.
    boost::container::small_vector<vk::DescriptorImageInfo, 4> images;
    boost::container::small_vector<vk::DescriptorBufferInfo, 4> buffers;
    boost::container::small_vector<vk::AccelerationStructureKHR, 4> structures;
    vk::WriteDescriptorSetAccelerationStructureKHR structureWrite;
    vk::WriteDescriptorSet write(set, declared.binding, 0, static_cast<uint32_t>(length));
    // The descriptor only states the layout. No transition is recorded here, so the image must
    // already be in this layout when the draw executes.
    constexpr vk::ImageLayout kReadOnly = vk::ImageLayout::eShaderReadOnlyOptimal;

    switch (kind) {
    // Already returned above. With no default label, a compiler can still warn about a kind that
    // has no case.
    case Kind::Empty:
        return true;
    case Kind::CombinedImageSamplers:
        write.descriptorType = vk::DescriptorType::eCombinedImageSampler;
        for (CombinedImageSampler const& element : std::get<UniformBindings::List<CombinedImageSampler>>(binding)) {
            VulkanImage const* image = std::visit(
                [&](auto const& handle) -> VulkanImage const* {
                    // The choice has to be made at compile time: the two handle types go into
                    // lists of different element types, so a plain if would not compile.
                    if constexpr (std::is_same_v<std::decay_t<decltype(handle)>, ImageHandle>)
                        Keep(resources->imageHandles, handle);
                    else
                        Keep(resources->storageImageHandles, handle);
                    return imageManager.FindImageForHandle(handle);
                },
                element.image);
            if (image == nullptr)
                return fail("Failed binding uniforms, image was not found in ImageManager.");
            // The image manager logs the state it has no sampler for.
            VulkanSampler const* sampler = imageManager.FindSampler(element.sampler);
            if (sampler == nullptr)
                return false;
            // Sampler and view share one descriptor, so both lookups must succeed before an entry
            // is added.
            images.emplace_back(sampler->GetHandle(), image->GetView(), kReadOnly);
        }
        break;
    case Kind::SampledImages:
        write.descriptorType = vk::DescriptorType::eSampledImage;
        for (ImageHandle const& handle : std::get<UniformBindings::List<ImageHandle>>(binding)) {
            VulkanImage const* image = imageManager.FindImageForHandle(handle);
            if (image == nullptr)
                return fail("Failed binding uniforms, image was not found in ImageManager.");
            // Kept like every other image, so that it outlives the frame's GPU work.
            Keep(resources->imageHandles, handle);
            images.emplace_back(vk::Sampler(), image->GetView(), kReadOnly);
        }
        break;
    case Kind::Samplers:
        write.descriptorType = vk::DescriptorType::eSampler;
        for (SamplerState const& state : std::get<UniformBindings::List<SamplerState>>(binding)) {
            VulkanSampler const* sampler = imageManager.FindSampler(state);
            if (sampler == nullptr)
                return false;
            // Vulkan reads only the sampler for this descriptor type, so the view and the layout
            // can stay empty. A sampler state has no handle to keep.
            images.emplace_back(sampler->GetHandle(), vk::ImageView(), vk::ImageLayout::eUndefined);
        }
        break;
    case Kind::UniformBuffers:
        write.descriptorType = vk::DescriptorType::eUniformBuffer;
        for (UniformHandle const& handle : std::get<UniformBindings::List<UniformHandle>>(binding)) {
            VulkanHardwareBuffer const* buffer = bufferManager.FindBufferForHandle(handle);
            if (buffer == nullptr)
                return fail("Failed binding uniforms, ubo was not found in BufferManager.");
            Keep(resources->uniformHandles, handle);
            // The range runs from the offset to the end of the buffer: offset 256 in a 1024-byte
            // buffer exposes 768 bytes. The offset must meet the device's alignment for uniform
            // buffer descriptors.
            buffers.emplace_back(buffer->GetBuffer(), handle.offset, VK_WHOLE_SIZE);
        }
        break;
    case Kind::StreamedUniformRegions:
        write.descriptorType = vk::DescriptorType::eUniformBuffer;
        for (StreamedUniforms const& region : std::get<UniformBindings::List<StreamedUniforms>>(binding)) {
            vk::Buffer const buffer = ResolveStreamed(region.handle, region.offset, region.size);
            if (!buffer)
                return fail("Failed binding streamed uniforms, buffer was not found in BufferManager.");
            // The range is the region's own size rather than the rest of the buffer, since other
            // regions may share that buffer.
            buffers.emplace_back(buffer, region.offset, region.size);
        }
        break;
    case Kind::StorageBuffers:
        write.descriptorType = vk::DescriptorType::eStorageBuffer;
        for (StorageBufferHandle const& handle : std::get<UniformBindings::List<StorageBufferHandle>>(binding)) {
            VulkanHardwareBuffer const* buffer = bufferManager.FindBufferForHandle(handle);
            if (buffer == nullptr)
                return fail("Failed binding uniforms, storage buffer was not found in BufferManager.");
            Keep(resources->storageBufferHandles, handle);
            buffers.emplace_back(buffer->GetBuffer(), handle.offset, VK_WHOLE_SIZE);
        }
        break;
    case Kind::StreamedStorageRegions:
        write.descriptorType = vk::DescriptorType::eStorageBuffer;
        for (StreamedStorage const& region : std::get<UniformBindings::List<StreamedStorage>>(binding)) {
            vk::Buffer const buffer = ResolveStreamed(region.handle, region.offset, region.size);
            if (!buffer)
                return fail("Failed binding streamed storage, buffer was not found in BufferManager.");
            // The explicit size also sets the length a shader sees for a runtime-sized array: a
            // 4096-byte region holding nothing but 16-byte elements reports 256 of them.
            buffers.emplace_back(buffer, region.offset, region.size);
        }
        break;
    case Kind::StorageImages: {
        // A shader may read a storage image as a sampled one.
        bool const sampled = declared.descriptorType == vk::DescriptorType::eSampledImage;
        write.descriptorType = sampled ? vk::DescriptorType::eSampledImage : vk::DescriptorType::eStorageImage;
        for (StorageImageHandle const& handle : std::get<UniformBindings::List<StorageImageHandle>>(binding)) {
            VulkanImage const* image = imageManager.FindImageForHandle(handle);
            if (image == nullptr)
                return fail("Failed binding uniforms, storage image was not found in ImageManager.");
            Keep(resources->storageImageHandles, handle);
            // The layout follows the descriptor type: read-only when the shader samples the image,
            // general when it accesses it as a storage image. The image has to be in the matching
            // layout at draw time.
            images.emplace_back(vk::Sampler(), image->GetView(), sampled ? kReadOnly : vk::ImageLayout::eGeneral);
        }
        break;
    }
    case Kind::AccelerationStructures:
        write.descriptorType = vk::DescriptorType::eAccelerationStructureKHR;
        for (TLASHandle const& handle : std::get<UniformBindings::List<TLASHandle>>(binding)) {
            VulkanAccelerationStructure const* structure = bufferManager.FindBufferForHandle(handle);
            if (structure == nullptr)
                return fail("Failed binding uniforms, TLAS was not found in BufferManager.");
            Keep(resources->tlasHandles, handle);
            structures.push_back(structure->GetHandle());
        }
        // Acceleration structures have no pointer in the write itself; Vulkan takes them from this
        // chained structure, whose count must equal the write's descriptor count. Both come from
        // the same list.
        structureWrite.accelerationStructureCount = static_cast<uint32_t>(structures.size());
        structureWrite.pAccelerationStructures = structures.data();
        write.pNext = &structureWrite;
        break;
    }
    // Pointers are taken only now because the arrays move their storage when they grow past four
    // elements; a pointer taken before the loop would dangle at the fifth. At most one of the two
    // arrays is filled, and for acceleration structures neither is.
    write.pImageInfo = images.empty() ? nullptr : images.data();
    write.pBufferInfo = buffers.empty() ? nullptr : buffers.data();
    VulkanLogicalDevice const& device = commandBuffer->GetPool().device;
    // Runs before the set is bound. Updating a set after it was bound would invalidate the command
    // buffer unless its layout allows updates after binding.
    device.device.updateDescriptorSets(1, &write, 0, nullptr, device.GetDispatcher());
    return true;
}

// The recorder works on the same command buffer as the base class, so commands issued through it
// and those recorded directly land in call order.
PassProcessorGfx::PassProcessorGfx(TransientAllocator& frameAllocator, VulkanCommandBuffer& commands,
                                   GfxManagers const& gfxManagers, ResidentPassResources const& inputImages,
                                   ResidentPassResources const& outputImages, HandleCollection& passResources,
                                   float scale, uint32_t framebufferWidth, uint32_t framebufferHeight)
    : PassProcessor(frameAllocator, commands, gfxManagers, inputImages, outputImages, passResources),
      recorder(commands),
      uiScale(scale),
      viewport{0, 0, static_cast<int32_t>(framebufferWidth), static_cast<int32_t>(framebufferHeight)} {}

// Has to run before BindUniforms and PushConstants, which both use the pipeline layout chosen
// here. The result depends on the active render pass, so call it after that pass has begun.
bool PassProcessorGfx::SetupPipeline(ProgramHandle const& program, SpecializationConstants const& constants,
                                     ArrayProxy<VertexStreamFormat const> vertexStreams,
                                     RenderState const& renderState) {
    // Without an active render pass there are no attachments to match. This return writes no error
    // line and leaves the current program and pipeline unchanged.
    VulkanRenderPass const* renderPass = recorder.GetActiveRenderPass();
    if (renderPass == nullptr)
        return false;
    Logger& logger = Logger::Instance();
    // Overwritten before the check, so an unknown program clears the current one. BindUniforms
    // then refuses, even though the previous pipeline pointer is still set.
    currentProgram = managers.shaderManager->FindProgramForHandle(program);
    if (currentProgram == nullptr) {
        logger.Print(LogLevel::Error, "Failed setting up RenderPass's pipeline, shader was not found in the ShaderManager.");
        return false;
    }
    // A pipeline can be used only in a render pass it is compatible with, so the sample count and
    // attachments are taken from the active one and become part of the lookup.
    RenderPassLayout layout;
    layout.numMultiSamples = renderPass->numMultiSamples;
    layout.colorAttachments = renderPass->colorAttachments;
    layout.depthStencilAttachment = renderPass->depthStencilAttachment;
    // A failure here stores null while the new program stays current, which also makes
    // BindUniforms refuse.
    currentPipeline =
        managers.pipelineManager->FindOrCreatePipeline(layout, program, constants, vertexStreams, renderState);
    if (currentPipeline == nullptr) {
        logger.Print(LogLevel::Error,
                     "Failed setting up RenderPass's pipeline, it could not be found or created by the PipelineManager.");
        return false;
    }
    Keep(resources->programHandles, program);
    recorder.BindPipeline(*currentPipeline);
    // A ScopedViewport opened while no program was current recorded nothing; its rectangle reaches
    // the command buffer here.
    RecordViewport();
    if (scissor) {
        // Corners {10, 20, 110, 70} become offset (10, 20) and extent 100 by 50. They must be in
        // order, because a negative difference would wrap to a huge unsigned extent.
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

// Resolves the whole list into two parallel arrays before recording; entry i goes to vertex
// binding firstBinding + i. An empty list returns false without an error line, whereas
// BindUniforms treats having no sets as success.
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
            // Both offsets are in bytes and add up: a handle at 4096 with a binding offset of 64
            // starts reading at 4160. Streamed regions below are treated the same way.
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

// The region's offset becomes the base for later draws and must be a multiple of the index size.
// With 16-bit indices at offset 4096, a first index of 6 reads from byte 4108.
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

// Reorders the arguments for Vulkan: DrawIndexed(6, 12, 0, 3, 0) draws 6 indices from index 12 in
// 3 instances. The unsigned long values are narrowed, so they must fit in 32 bits.
void PassProcessorGfx::DrawIndexed(unsigned long indexCount, unsigned long firstIndex, int vertexOffset,
                                   unsigned long instanceCount, unsigned long firstInstance) {
    commandBuffer->GetHandle().drawIndexed(static_cast<uint32_t>(indexCount), static_cast<uint32_t>(instanceCount),
                                           static_cast<uint32_t>(firstIndex), vertexOffset,
                                           static_cast<uint32_t>(firstInstance),
                                           commandBuffer->GetPool().device.GetDispatcher());
}

void PassProcessorGfx::Draw(unsigned long vertexCount, unsigned long instanceCount) {
    commandBuffer->GetHandle().draw(static_cast<uint32_t>(vertexCount), static_cast<uint32_t>(instanceCount), 0, 0,
                                    commandBuffer->GetPool().device.GetDispatcher());
}

// Vulkan copies the bytes while recording, so the caller may reuse the data as soon as this
// returns. The size must be a nonzero multiple of four and fit the range the layout declares.
void PassProcessorGfx::PushConstants(void const* data, uint32_t size) {
    assert(currentPipeline != nullptr && "push constants need a pipeline set up");
    // The program declares its push-constant range for every stage.
    commandBuffer->GetHandle().pushConstants(currentPipeline->layout, vk::ShaderStageFlagBits::eAll, 0, size, data,
                                             commandBuffer->GetPool().device.GetDispatcher());
}

// Saves the current rectangle before replacing it, so scopes nest: an inner one brings back the
// outer one's rectangle, and the outer one brings back what preceded both. The processor must
// outlive this object.
ScopedViewport::ScopedViewport(PassProcessorGfx& gfx, PassRect const& rect) : processor(gfx) {
    saved = processor.viewport;
    processor.viewport = rect;
    active = true;
    // With no program current the rectangle is only stored, and the next successful SetupPipeline
    // records it.
    if (processor.currentProgram != nullptr)
        processor.RecordViewport();
}

ScopedViewport::~ScopedViewport() {
    if (!active)
        return;
    active = false;
    // Restored before recording, because RecordViewport reads the processor's member. Draws
    // recorded inside the scope keep the rectangle that was in effect when they were recorded.
    processor.viewport = saved;
    if (processor.currentProgram != nullptr)
        processor.RecordViewport();
}

}  // namespace kesh
