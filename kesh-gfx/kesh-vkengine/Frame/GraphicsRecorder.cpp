/*
 * Records the start of a render pass, pipeline and vertex buffer binding and attachment clears
 * into one command buffer, through the device's dispatch table. BeginPass comes first: it stores
 * the render area, which BindPipeline turns into viewport and scissor, and the active pass, which
 * Clear and HasStencilAttachment consult. The pass and the pipeline are kept as bare addresses, so
 * both must outlive their use here. Requests that don't fit the active pass are logged and record
 * nothing.
 */
#include "kesh-gfx/kesh-vkengine/Frame/GraphicsRecorder.h"

#include "kesh-core/Logging/Logger.h"
#include "kesh-gfx/kesh-vkll/Device/VulkanCommandBuffer.h"
#include "kesh-gfx/kesh-vkll/Device/VulkanCommandPool.h"
#include "kesh-gfx/kesh-vkll/Device/VulkanLogicalDevice.h"
#include "kesh-gfx/kesh-vkll/Pipelines/VulkanFramebuffer.h"
#include "kesh-gfx/kesh-vkll/Pipelines/VulkanPipeline.h"
#include "kesh-gfx/kesh-vkll/Pipelines/VulkanRenderPass.h"
#include "kesh-gfx/kesh-vkll/Utils/ImageFormat.h"

#include <boost/container/static_vector.hpp>

#include <algorithm>

namespace kesh {

namespace {

// Only the combined depth-stencil formats count; a depth-only format and eS8Uint both give false.
bool HasStencil(vk::Format format) {
    return format == vk::Format::eD16UnormS8Uint || format == vk::Format::eD24UnormS8Uint ||
           format == vk::Format::eD32SfloatS8Uint;
}

}  // namespace

bool GraphicsRecorder::BeginPass(VulkanRenderPass const& renderPass, VulkanFramebuffer const& framebuffer,
                                 ArrayProxy<vk::ClearValue const> colorValues,
                                 std::optional<vk::ClearValue> depthStencilValue) {
    FramebufferLayout const& layout = framebuffer.layout;
    bool const multisampled = renderPass.numMultiSamples != vk::SampleCountFlagBits::e1;
    // Either sign is enough: an attachment declared in the layout or a view present in the
    // framebuffer.
    bool const hasDepthStencil = layout.renderPassLayout.depthStencilAttachment || layout.depthStencilView;
    size_t const colorCount = layout.views.size();
    size_t const depthStencilCount = hasDepthStencil ? 1 : 0;
    // The attachment order of render passes and framebuffers: colour, multisampled colour,
    // depth-stencil, multisampled depth-stencil.
    size_t const total = (colorCount + depthStencilCount) * (multisampled ? 2 : 1);
    // Seven colours and a depth-stencil, multisampled, make (7 + 1) * 2 = 16 values and just fit;
    // an eighth colour makes 18 and is refused. The test has to come before the list is filled,
    // because its capacity is fixed.
    if (total > kMaxClearValues) {
        Logger::Instance().Print(LogLevel::Error, "Cannot begin RenderPass with ", total,
                                 " clear values, at most ", kMaxClearValues, " are supported.");
        return false;
    }

    boost::container::static_vector<vk::ClearValue, kMaxClearValues> clears;
    // Vulkan matches clear values to attachments by index, so a missing colour value must still
    // take up its place or the later ones would shift.
    for (size_t i = 0; i < colorCount; ++i)
        clears.push_back(i < colorValues.size() ? colorValues[i] : vk::ClearValue());
    if (multisampled)
        clears.insert(clears.end(), clears.begin(), clears.begin() + colorCount);
    // The depth-stencil value goes in after both colour groups. Two colours and a depth-stencil at
    // four samples give c0, c1, c0, c1, d, d.
    if (hasDepthStencil) {
        vk::ClearValue const value = depthStencilValue.value_or(vk::ClearDepthStencilValue(1.0f, 0));
        clears.push_back(value);
        if (multisampled)
            clears.push_back(value);
    }

    // Members change only from here on, so a refused pass leaves the previous render area and
    // active pass as they were.
    renderArea = vk::Rect2D({0, 0}, {layout.width, layout.height});
    vk::RenderPassBeginInfo const begin(renderPass.renderPass, framebuffer.framebuffer, renderArea,
                                        static_cast<uint32_t>(clears.size()), clears.data());
    // Inline contents mean that the pass's commands are recorded straight into this command
    // buffer, not into secondary ones.
    vk::SubpassBeginInfo const subpass(vk::SubpassContents::eInline);
    commands->GetHandle().beginRenderPass2(&begin, &subpass, commands->GetPool().device.GetDispatcher());
    activeRenderPass = &renderPass;
    return true;
}

void GraphicsRecorder::BindPipeline(VulkanPipeline const& pipeline) {
    vk::DispatchLoaderDynamic const& d = commands->GetPool().device.GetDispatcher();
    vk::CommandBuffer const commandBuffer = commands->GetHandle();
    commandBuffer.bindPipeline(vk::PipelineBindPoint::eGraphics, pipeline.pipeline, d);
    // The render area is empty until a pass has begun, so a pipeline is bound after BeginPass;
    // otherwise the viewport would have zero width and height.
    vk::Viewport const viewport(float(renderArea.offset.x), float(renderArea.offset.y), float(renderArea.extent.width),
                                float(renderArea.extent.height), 0.0f, 1.0f);
    // Viewport and scissor set on the command buffer take effect for pipelines that declare them
    // as dynamic state.
    commandBuffer.setViewport(0, 1, &viewport, d);
    commandBuffer.setScissor(0, 1, &renderArea, d);
    boundPipeline = &pipeline;
}

void GraphicsRecorder::BindVertexBuffers(uint32_t firstBinding, ArrayProxy<vk::Buffer const> buffers,
                                         ArrayProxy<uint64_t const> offsets) {
    // The count comes from `buffers` alone, so a shorter `offsets` list would be read past its
    // end.
    commands->GetHandle().bindVertexBuffers(firstBinding, static_cast<uint32_t>(buffers.size()), buffers.data(),
                                            offsets.data(), commands->GetPool().device.GetDispatcher());
}

bool GraphicsRecorder::HasStencilAttachment() const {
    // The tests run from left to right: the pass must exist before its attachment is looked at,
    // and the attachment before its format.
    return activeRenderPass != nullptr && activeRenderPass->depthStencilAttachment &&
           HasStencil(activeRenderPass->depthStencilAttachment->format);
}

void GraphicsRecorder::Clear(int32_t x, int32_t y, uint32_t width, uint32_t height, std::optional<Vector4f> color,
                             std::optional<float> depth, std::optional<uint32_t> stencil) {
    // Vulkan allows clearing attachments by command only inside a render pass instance.
    if (activeRenderPass == nullptr) {
        Logger::Instance().Print(LogLevel::Error, "Cannot clear attachments outside of an active RenderPass.");
        return;
    }
    VulkanRenderPass const& pass = *activeRenderPass;
    // Room for one entry per colour attachment and a single one that covers depth and stencil
    // together.
    boost::container::static_vector<vk::ClearAttachment, FramebufferLayout::kMaxColorAttachments + 1> clears;
    if (color) {
        // A refusal drops the whole call: a depth value passed along with this colour isn't
        // cleared either.
        if (pass.colorAttachments.empty()) {
            Logger::Instance().Print(LogLevel::Error, "Cannot clear color inside a RenderPass that doesn't output color.");
            return;
        }
        vk::ClearValue const value(vk::ClearColorValue(std::array<float, 4>{color->x, color->y, color->z, color->w}));
        // The cap keeps the last slot of the fixed-size list free for the depth-stencil entry.
        size_t const count = std::min(pass.colorAttachments.size(), FramebufferLayout::kMaxColorAttachments);
        for (size_t i = 0; i < count; ++i)
            clears.push_back({ImageFormat::GetAspectFlags(pass.colorAttachments[i].format), uint32_t(i), value});
    }
    if (depth || stencil) {
        if (!pass.depthStencilAttachment) {
            Logger::Instance().Print(LogLevel::Error,
                                     "Cannot clear depth/stencil inside a RenderPass that doesn't use a depthstencil buffer.");
            return;
        }
        // Checked before anything is recorded, so a bad stencil request also cancels the colour
        // entries gathered above.
        if (stencil && !HasStencil(pass.depthStencilAttachment->format)) {
            Logger::Instance().Print(LogLevel::Error, "Cannot clear stencil inside a RenderPass with a depth only buffer.");
            return;
        }
        vk::ImageAspectFlags aspect;
        if (depth)
            aspect |= vk::ImageAspectFlagBits::eDepth;
        if (stencil)
            aspect |= vk::ImageAspectFlagBits::eStencil;
        // The zeros for absent values are placeholders, since the aspect mask decides what is
        // cleared. Depth 0.5 without a stencil gives the depth aspect with {0.5, 0}, and the
        // stencil contents stay.
        vk::ClearValue const value(vk::ClearDepthStencilValue(depth.value_or(0.0f), stencil.value_or(0)));
        // Vulkan ignores the colour attachment index for an entry without the colour aspect.
        clears.push_back({aspect, uint32_t(pass.colorAttachments.size()), value});
    }
    // A clear command must name at least one attachment.
    if (clears.empty())
        return;
    // Base layer 0 and a count of 1 restrict the clear to the first layer. The rectangle must lie
    // inside the render area, a Vulkan rule that is left to the caller.
    vk::ClearRect const rect(vk::Rect2D({x, y}, {width, height}), 0, 1);
    commands->GetHandle().clearAttachments(static_cast<uint32_t>(clears.size()), clears.data(), 1, &rect,
                                           commands->GetPool().device.GetDispatcher());
}

}  // namespace kesh
