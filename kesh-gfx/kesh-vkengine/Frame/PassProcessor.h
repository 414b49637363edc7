#pragma once

#include "kesh-core/ArrayProxy.h"
#include "kesh-gfx/kesh-vkengine/Frame/GfxManagers.h"
#include "kesh-gfx/kesh-vkengine/Frame/GraphicsRecorder.h"
#include "kesh-gfx/kesh-vkengine/Frame/StreamedRegion.h"
#include "kesh-gfx/kesh-vkengine/Handle.h"

#include <vulkan/vulkan.hpp>

#include <cstdint>
#include <optional>
#include <variant>

namespace kesh {

class HandleCollection;
struct RenderState;
class ShaderProgram;
struct SpecializationConstants;
class TransientAllocator;
class UniformBindings;
class VulkanCommandBuffer;
class VulkanLogicalDevice;
class VulkanPipeline;
struct ResidentPassResources;
struct VertexStreamFormat;

// A rectangle given by two corners, in framebuffer pixels.
struct PassRect {
    bool operator==(PassRect const& other) const = default;

    int32_t x0 = 0;
    int32_t y0 = 0;
    int32_t x1 = 0;
    int32_t y1 = 0;
};

// One element of a vertex-buffer bind: a device-local vertex buffer of the buffer manager or a
// region of the frame's streamed memory, and a byte offset added to the buffer's own.
struct VertexBufferBinding {
    std::variant<VertexHandle, StreamedVertices> buffer;
    uint64_t offset = 0;
};

// What a pass sees of the task that records it: the frame's allocator and managers, the
// command buffer, the images bound to its inputs and storage outputs, and the pass record's
// handle collection, into which every resource a draw uses goes (once per identifier), so that
// it outlives the frame's GPU work. Owns nothing; used by the recording thread only.
class PassProcessor {
public:
    PassProcessor(TransientAllocator& allocator, VulkanCommandBuffer& commandBuffer, GfxManagers const& managers,
                  ResidentPassResources const& inputs, ResidentPassResources const& outputs,
                  HandleCollection& resources);

    TransientAllocator& GetTransientAllocator() const { return *allocator; }
    VulkanCommandBuffer& GetCommandBuffer() const { return *commandBuffer; }
    GfxManagers const& GetManagers() const { return managers; }
    ResidentPassResources const& GetInputs() const { return *inputs; }
    ResidentPassResources const& GetOutputs() const { return *outputs; }
    HandleCollection& GetResources() const { return *resources; }
    // The device the command buffer records for.
    VulkanLogicalDevice const& GetDevice() const;
    // Null until SetupPipeline found the program, and the pipeline until it succeeded.
    ShaderProgram const* GetCurrentProgram() const { return currentProgram; }
    VulkanPipeline const* GetCurrentPipeline() const { return currentPipeline; }

    // Allocates one descriptor set per set of the current program from the frame's allocator,
    // writes into each the bindings the program declares (at most eight per set) and binds
    // them all for the current pipeline; the resources written are kept in the pass record.
    // False, after an error line and with nothing bound, when no pipeline is set up, the
    // used sets differ from the program's, a variably sized binding overflows, a set can't be
    // allocated, a declared binding holds an empty list, or a manager doesn't know a handle,
    // region or sampler state; sets allocated and handles kept until then stay so until the
    // frame is recycled. A program without sets, with all bindings empty, binds nothing and
    // returns true.
    bool BindUniforms(UniformBindings const& uniforms);

protected:
    // Appends the handle to the list of its kind unless one with its identifier is there.
    template <typename HandleType>
    static void Keep(std::vector<HandleType>& list, HandleType const& handle);
    // Flushes the region's bytes for the device and keeps its page; null when the buffer
    // manager doesn't know it.
    vk::Buffer ResolveStreamed(SoftHandle const& handle, uint64_t offset, uint64_t size);

    TransientAllocator* allocator;
    VulkanCommandBuffer* commandBuffer;
    GfxManagers managers;
    ResidentPassResources const* inputs;
    ResidentPassResources const* outputs;
    HandleCollection* resources;
    ShaderProgram const* currentProgram = nullptr;
    VulkanPipeline const* currentPipeline = nullptr;

private:
    // Writes the content of binding `declared.binding` of set `setNumber` into `set` as one
    // descriptor update. False after an error line.
    bool WriteUniformBinding(vk::DescriptorSet set, unsigned long setNumber,
                             vk::DescriptorSetLayoutBinding const& declared, UniformBindings const& uniforms);
};

// The processor of PreRender and PostRender, outside the render pass. A memory barrier that
// PreRender fills is recorded before the render pass begins.
class PassProcessorNoPipeline : public PassProcessor {
public:
    using PassProcessor::PassProcessor;

    bool HasMemoryBarrier() const { return memoryBarrier != vk::MemoryBarrier2(); }

    vk::MemoryBarrier2 memoryBarrier;
};

// The processor of Render, inside the render pass: sets up pipelines, binds vertex and index
// data and draws.
class PassProcessorGfx : public PassProcessor {
public:
    // The viewport starts as the whole framebuffer, with no scissor rectangle.
    PassProcessorGfx(TransientAllocator& allocator, VulkanCommandBuffer& commandBuffer, GfxManagers const& managers,
                     ResidentPassResources const& inputs, ResidentPassResources const& outputs,
                     HandleCollection& resources, float uiScale, uint32_t framebufferWidth,
                     uint32_t framebufferHeight);

    // Finds or creates the pipeline of the program for the active render pass and binds it,
    // with the processor's viewport and scissor. False, after an error line, when the shader
    // manager doesn't know the program or the pipeline manager has no pipeline.
    bool SetupPipeline(ProgramHandle const& program, SpecializationConstants const& constants,
                       ArrayProxy<VertexStreamFormat const> vertexStreams, RenderState const& renderState);
    // One streamed region at binding 0.
    bool BindVertexBuffer(StreamedVertices const& vertices);
    // False, after an error line and with nothing bound, when the buffer manager doesn't know
    // a buffer; the bindings resolved before it stay kept.
    bool BindVertexBuffers(unsigned long firstBinding, ArrayProxy<VertexBufferBinding const> bindings);
    bool BindIndexBuffer(StreamedIndices const& indices, vk::IndexType indexType);
    // Not the Vulkan order: the first index comes second and the instance count fourth.
    void DrawIndexed(unsigned long indexCount, unsigned long firstIndex, int vertexOffset, unsigned long instanceCount,
                     unsigned long firstInstance);
    // A draw without index buffer, from vertex 0 and instance 0.
    void Draw(unsigned long vertexCount, unsigned long instanceCount);
    // Writes `size` bytes from offset 0 of the push constants, for every stage, with the
    // layout of the pipeline set up last. Recording without a pipeline set up is a
    // programming error.
    void PushConstants(void const* data, uint32_t size);

    GraphicsRecorder& GetRecorder() { return recorder; }
    float GetUIScale() const { return uiScale; }
    PassRect const& GetViewport() const { return viewport; }
    // Applies to pipelines set up from now on.
    void SetScissor(std::optional<PassRect> const& rect) { scissor = rect; }
    std::optional<PassRect> const& GetScissor() const { return scissor; }

private:
    friend class ScopedViewport;

    void RecordViewport() const;

    GraphicsRecorder recorder;
    float uiScale = 1.0f;
    PassRect viewport;
    std::optional<PassRect> scissor;
};

// Draws into a sub-rectangle of the output while it lives: the processor's viewport is the
// rectangle, recorded at once when a program is current, and the previous one comes back
// (recorded the same way) at the end of the scope.
class ScopedViewport {
public:
    ScopedViewport(PassProcessorGfx& processor, PassRect const& rect);
    ~ScopedViewport();
    ScopedViewport(ScopedViewport const&) = delete;
    ScopedViewport& operator=(ScopedViewport const&) = delete;

private:
    PassProcessorGfx& processor;
    bool active = false;
    PassRect saved;
};

}  // namespace kesh
