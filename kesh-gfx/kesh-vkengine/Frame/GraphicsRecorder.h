#pragma once

#include "kesh-core/ArrayProxy.h"
#include "kesh-core/Math/Vector.h"

#include <vulkan/vulkan.hpp>

#include <cstdint>
#include <optional>

namespace kesh {

class VulkanCommandBuffer;
class VulkanFramebuffer;
class VulkanPipeline;
class VulkanRenderPass;

// Records render-pass commands into one command buffer: begins a pass with its clear values,
// binds pipelines with a viewport and scissor over the render area, binds vertex buffers and
// clears attachments inside the active pass. Remembers the active pass, the bound pipeline
// and the render area for the drawing code above it. The task that begins a pass ends it and
// calls ClearActiveRenderPass. Used by the one thread that records the command buffer.
class GraphicsRecorder {
public:
    // A pass begins with at most this many clear values: its colour attachments, their
    // multisampled copies and the depth-stencil value (twice when multisampled).
    static constexpr size_t kMaxClearValues = 16;

    explicit GraphicsRecorder(VulkanCommandBuffer& commandBuffer) : commands(&commandBuffer) {}

    // Begins the render pass over the whole framebuffer. The colour values are taken in
    // colour-attachment order, padded with zeros or cut to the framebuffer's colour attachment
    // count; without a depth-stencil value the depth-stencil attachment clears to depth 1.0 and
    // stencil 0. Above one sample every value is repeated for the multisampled attachments.
    // False, with an error line and nothing recorded, when that makes more than
    // kMaxClearValues values.
    bool BeginPass(VulkanRenderPass const& renderPass, VulkanFramebuffer const& framebuffer,
                   ArrayProxy<vk::ClearValue const> colorValues, std::optional<vk::ClearValue> depthStencilValue);
    // Binds the pipeline at the graphics bind point, and sets viewport 0 and scissor 0 to the
    // render area.
    void BindPipeline(VulkanPipeline const& pipeline);
    // The two lists are equally long.
    void BindVertexBuffers(uint32_t firstBinding, ArrayProxy<vk::Buffer const> buffers,
                           ArrayProxy<uint64_t const> offsets);
    // Clears the rectangle (in framebuffer pixels) of every colour attachment to `color`, and
    // of the depth-stencil attachment to the values given; an absent value is not cleared.
    // Records nothing, after an error line, outside an active pass, for a colour without
    // colour attachments, for depth or stencil without a depth-stencil attachment and for a
    // stencil value on a depth-only attachment; records nothing when no value is given.
    void Clear(int32_t x, int32_t y, uint32_t width, uint32_t height, std::optional<Vector4f> color,
               std::optional<float> depth, std::optional<uint32_t> stencil);

    // Called by whoever ends the render pass.
    void ClearActiveRenderPass() { activeRenderPass = nullptr; }

    VulkanCommandBuffer& GetCommandBuffer() const { return *commands; }
    // Null outside a render pass.
    VulkanRenderPass const* GetActiveRenderPass() const { return activeRenderPass; }
    // Whether the active pass has a depth-stencil attachment with a stencil aspect; false
    // outside a pass.
    bool HasStencilAttachment() const;
    // Null until a pipeline is bound.
    VulkanPipeline const* GetBoundPipeline() const { return boundPipeline; }
    vk::Rect2D const& GetRenderArea() const { return renderArea; }

private:
    VulkanCommandBuffer* commands;
    VulkanRenderPass const* activeRenderPass = nullptr;
    VulkanPipeline const* boundPipeline = nullptr;
    vk::Rect2D renderArea;
};

}  // namespace kesh
