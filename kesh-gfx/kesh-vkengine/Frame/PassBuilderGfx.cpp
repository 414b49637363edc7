/*
 * Turns the image declarations of a pass's Build into entries of its pass record. Outputs are
 * checked against the extent of the first one, appended in call order and given clear values by
 * image id; inputs are only looked up and appended. The first output must therefore come before a
 * depth-stencil output, which takes its extent from it. A refused declaration leaves the pass
 * record unchanged.
 */
#include "kesh-gfx/kesh-vkengine/Frame/PassBuilderGfx.h"

#include "kesh-core/Logging/Logger.h"
#include "kesh-gfx/kesh-vkengine/Frame/FrameGraph.h"
#include "kesh-gfx/kesh-vkengine/Frame/PassInfo.h"
#include "kesh-gfx/kesh-vkll/Device/VulkanLogicalDevice.h"
#include "kesh-gfx/kesh-vkll/Device/VulkanPhysicalDevice.h"
#include "kesh-gfx/kesh-vkll/Utils/ImageFormat.h"

#include <algorithm>

namespace kesh {

FrameGraphImage PassBuilderGfx::CreateOutput(ImageFormat const& format, vk::ClearValue const& clearValue,
                                             vk::PipelineStageFlags2 stages, vk::ImageLayout layout) {
    // Checked before registering, so a format with the wrong extent doesn't use up an entry in the
    // graph.
    if (!MatchesFirstOutput(format))
        return {};
    FrameGraphImage const image = frameGraph.RegisterInternalAttachment(format);
    if (!image.IsValid())
        return {};
    passInfo.outputs.push_back({image, stages, layout, {}});
    passInfoGfx.AddClearValue(image.id, clearValue);
    return image;
}

void PassBuilderGfx::UseOutput(FrameGraphImage image, std::optional<vk::ClearValue> clearValue,
                               vk::PipelineStageFlags2 stages, vk::ImageLayout layout) {
    std::optional<ImageFormat> const format = frameGraph.FindImageFormat(image.id);
    // An image without a known format is dropped with no message from here; a differing extent is
    // logged by MatchesFirstOutput.
    if (!format || !MatchesFirstOutput(*format))
        return;
    passInfo.outputs.push_back({image, stages, layout, {}});
    if (clearValue)
        passInfoGfx.AddClearValue(image.id, *clearValue);
}

FrameGraphImage PassBuilderGfx::CreateDepthStencilOutput(bool highPrecision, vk::ClearValue const& clearValue) {
    if (passInfo.outputs.empty()) {
        Logger::Instance().Print(LogLevel::Error, "Cannot create a depth-stencil output for pass '", passInfo.name.Get(),
                                 "' before its first output.");
        return {};
    }
    std::optional<ImageFormat> const first = frameGraph.FindImageFormat(passInfo.outputs.front().image.id);
    if (!first)
        return {};
    // The first output's format goes in as the model, and CreateOutput checks the resulting extent
    // against that output again.
    ImageFormat const depthStencil =
        frameGraph.GetDevice().physicalDevice->GetOptimalDepthStencilFormat(*first, highPrecision);
    // The stage and layout must suit the kind of format. Late fragment tests are the last stage
    // that touches a depth attachment; a format that isn't a depth format is attached as a colour
    // output.
    if (ImageFormat::IsDepthFormat(depthStencil.format)) {
        return CreateOutput(depthStencil, clearValue, vk::PipelineStageFlagBits2::eLateFragmentTests,
                            vk::ImageLayout::eDepthStencilAttachmentOptimal);
    }
    return CreateOutput(depthStencil, clearValue, vk::PipelineStageFlagBits2::eColorAttachmentOutput,
                        vk::ImageLayout::eColorAttachmentOptimal);
}

void PassBuilderGfx::UseInput(FrameGraphImage image, vk::PipelineStageFlags2 stages, vk::ImageLayout layout) {
    // Only the image's presence in the graph is tested, not its kind or whether a pass has written
    // it.
    if (frameGraph.FindImageStatus(image.id) == nullptr) {
        Logger::Instance().Print(LogLevel::Error, "Cannot use an unknown FrameGraph image as an input of pass '",
                                 passInfo.name.Get(), "'.");
        return;
    }
    passInfo.inputs.push_back({image, stages, layout});
}

void PassBuilderGfx::SetSampleCount(uint32_t samples) {
    // A power of two has a single bit set, so clearing its lowest bit leaves zero: 8 & 7 is 0 and
    // passes, 12 & 11 is 8 and fails. Zero needs its own test because it would pass the bit test.
    bool const powerOfTwo = samples != 0 && (samples & (samples - 1)) == 0;
    if (!powerOfTwo || samples > 64) {
        Logger::Instance().Print(LogLevel::Error, "Cannot render pass '", passInfo.name.Get(), "' with ", samples,
                                 " samples, the count must be a power of two from 1 to 64.");
        return;
    }
    passInfoGfx.sampleCount = samples;
}

// Compares width, height and layers only. Pixel formats may differ, which lets a depth format
// follow a colour one. After a 1920x1080 output, 960x540 is refused.
bool PassBuilderGfx::MatchesFirstOutput(ImageFormat const& format) const {
    if (passInfo.outputs.empty())
        return true;
    // If the first output's format can't be found there is nothing to compare with, and the new
    // output is accepted.
    std::optional<ImageFormat> const first = frameGraph.FindImageFormat(passInfo.outputs.front().image.id);
    if (!first)
        return true;
    // 0 and 1 both mean one layer.
    if (first->width == format.width && first->height == format.height &&
        std::max<uint64_t>(first->layers, 1) == std::max<uint64_t>(format.layers, 1))
        return true;
    Logger::Instance().Print(LogLevel::Error, "Cannot add an output of ", format.ToString(), " to pass '",
                             passInfo.name.Get(), "', whose first output is ", first->ToString(), ".");
    return false;
}

}  // namespace kesh
