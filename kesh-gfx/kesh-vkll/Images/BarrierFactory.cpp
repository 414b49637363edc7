/*
 * Builds image barriers from two table lookups: the old layout picks what to wait for, the new
 * layout picks what has to wait. CreateReadBarrier() and CreateWriteBarrier() each know their own
 * set of layouts, and a layout outside it gets the logged fallback for that side alone.
 * MakeBarrier() then joins both sides into one barrier over the whole image. Nothing is recorded
 * here; the caller puts the barrier into a command buffer.
 */
#include "kesh-gfx/kesh-vkll/Images/BarrierFactory.h"

#include "kesh-core/Logging/Logger.h"
#include "kesh-gfx/kesh-vkll/Images/VulkanImage.h"

namespace kesh {

namespace {

using Stage = vk::PipelineStageFlagBits2;
using Access = vk::AccessFlagBits2;

// The stages taken to have used an image in a shader before a read barrier.
constexpr vk::PipelineStageFlags2 kShaderStages = Stage::eVertexShader | Stage::eFragmentShader | Stage::eComputeShader;

// One half of a barrier: the stages it concerns and the memory accesses made in them.
struct Side {
    vk::PipelineStageFlags2 stages;
    vk::AccessFlags2 access;
};

// The all-commands fallback of a side outside the tables, after its warning.
Side Conservative(vk::ImageLayout oldLayout, vk::ImageLayout newLayout, char const* purpose) {
    // Runs once for each unknown side, so a transition unknown on both sides is logged twice.
    Logger::Instance().Print(LogLevel::Warning, "Unknown layout transition requested. From ", vk::to_string(oldLayout),
                             " to ", vk::to_string(newLayout), " for ", purpose,
                             ". Using conservative synchronization.");
    return {Stage::eAllCommands, {}};
}

vk::ImageMemoryBarrier2 MakeBarrier(VulkanImage const& image, vk::ImageLayout oldLayout, vk::ImageLayout newLayout,
                                    Side source, Side destination) {
    // Covers every mip level and layer, so all of them must be in `oldLayout` when the barrier
    // runs. The aspect follows the format, as a depth image has no colour aspect.
    vk::ImageSubresourceRange const everything(ImageFormat::GetAspectFlags(image.GetFormat().format), 0,
                                               VK_REMAINING_MIP_LEVELS, 0, VK_REMAINING_ARRAY_LAYERS);
    return vk::ImageMemoryBarrier2(source.stages, source.access, destination.stages, destination.access, oldLayout,
                                   newLayout, VK_QUEUE_FAMILY_IGNORED, VK_QUEUE_FAMILY_IGNORED, image.GetImage(),
                                   everything);
}

bool IsDepthFormat(vk::Format format) {
    // Tests the depth bit rather than comparing for equality, so a combined depth and stencil
    // format counts as depth.
    return static_cast<bool>(ImageFormat::GetAspectFlags(format) & vk::ImageAspectFlagBits::eDepth);
}

}  // namespace

// For example, a colour attachment about to be sampled in the fragment shader waits for colour
// attachment writes, and the fragment stage's shader reads wait for the barrier.
vk::ImageMemoryBarrier2 BarrierFactory::CreateReadBarrier(VulkanImage const& image, vk::ImageLayout oldLayout,
                                                          vk::ImageLayout newLayout,
                                                          vk::Flags<vk::PipelineStageFlagBits2> readStages) {
    constexpr char const* kPurpose = "reading";
    Side source;
    switch (oldLayout) {
        case vk::ImageLayout::eGeneral:
            // In the general layout the image is taken to have been written by shaders.
            source = {kShaderStages, Access::eShaderWrite};
            break;
        case vk::ImageLayout::eColorAttachmentOptimal:
            source = {Stage::eColorAttachmentOutput, Access::eColorAttachmentWrite};
            break;
        case vk::ImageLayout::eDepthStencilAttachmentOptimal:
            // Depth writes finish in the late fragment tests: waiting for the early tests alone
            // would let a shader read depth that is still being written.
            source = {Stage::eLateFragmentTests, Access::eDepthStencilAttachmentWrite};
            break;
        case vk::ImageLayout::eShaderReadOnlyOptimal:
            // Earlier reads leave nothing to flush, but a layout change acts like a write, so they
            // have to finish first.
            source = {kShaderStages, Access::eShaderRead};
            break;
        case vk::ImageLayout::eTransferSrcOptimal:
            source = {Stage::eTransfer, Access::eTransferRead};
            break;
        default:
            // Undefined and transfer destination, among others, end up here.
            source = Conservative(oldLayout, newLayout, kPurpose);
            break;
    }
    Side destination;
    switch (newLayout) {
        case vk::ImageLayout::eShaderReadOnlyOptimal:
            // `readStages` counts only for this layout; a transfer source is read by the transfer
            // stage whatever the caller passes.
            destination = {readStages, Access::eShaderRead};
            break;
        case vk::ImageLayout::eTransferSrcOptimal:
            destination = {Stage::eTransfer, Access::eTransferRead};
            break;
        default:
            destination = Conservative(oldLayout, newLayout, kPurpose);
            break;
    }
    return MakeBarrier(image, oldLayout, newLayout, source, destination);
}

vk::ImageMemoryBarrier2 BarrierFactory::CreateWriteBarrier(VulkanImage const& image, vk::ImageLayout oldLayout,
                                                           vk::ImageLayout newLayout,
                                                           vk::Flags<vk::PipelineStageFlagBits2> stages,
                                                           bool readAccess) {
    constexpr char const* kPurpose = "writing";
    Side source;
    switch (oldLayout) {
        case vk::ImageLayout::eUndefined:
            // The old contents are dropped, so there is nothing to wait for.
            source = {{}, {}};
            break;
        case vk::ImageLayout::eShaderReadOnlyOptimal:
            // Graphics work that still samples the image must finish before it is overwritten.
            source = {Stage::eAllGraphics, Access::eShaderRead};
            break;
        default:
            // An image that was last an attachment comes here, even when it becomes the same
            // attachment again.
            source = Conservative(oldLayout, newLayout, kPurpose);
            break;
    }
    // An attachment layout is accepted only for a matching format: a depth image sent to the
    // colour attachment layout gets the fallback below, and so does a colour image sent to the
    // depth one.
    bool const depth = IsDepthFormat(image.GetFormat().format);
    Side destination;
    if (newLayout == vk::ImageLayout::eGeneral)
        destination = {stages, readAccess ? Access::eShaderRead : Access::eShaderWrite};
    else if (newLayout == vk::ImageLayout::eDepthStencilAttachmentOptimal && depth)
        destination = {stages, readAccess ? Access::eDepthStencilAttachmentRead : Access::eDepthStencilAttachmentWrite};
    else if (newLayout == vk::ImageLayout::eColorAttachmentOptimal && !depth)
        destination = {stages, readAccess ? Access::eColorAttachmentRead : Access::eColorAttachmentWrite};
    else
        destination = Conservative(oldLayout, newLayout, kPurpose);
    return MakeBarrier(image, oldLayout, newLayout, source, destination);
}

}  // namespace kesh
