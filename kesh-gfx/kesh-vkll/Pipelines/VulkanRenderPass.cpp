/*
 * Turns a RenderPassLayout into a Vulkan render pass with one graphics subpass. Create lists the
 * attachment descriptions, builds references into that list by index, and then fills in the
 * subpass and makes the object. The references are plain indices and a framebuffer has to supply
 * its views in the same order, so the order in which descriptions are pushed can't change here
 * alone. Above one sample the subpass draws into the multisampled entries and resolves into the
 * single-sampled ones.
 */
#include "kesh-gfx/kesh-vkll/Pipelines/VulkanRenderPass.h"

#include "kesh-core/Logging/Logger.h"
#include "kesh-gfx/kesh-vkll/Device/VulkanLogicalDevice.h"
#include "kesh-gfx/kesh-vkll/Device/VulkanPhysicalDevice.h"

#include <algorithm>
#include <vector>

namespace kesh {

namespace {

using Attachment = RenderPassLayout::Attachment;

// A single-sampled attachment: stored; loaded contents are expected in the layout the
// previous pass left them in.
vk::AttachmentDescription2 DescribeResult(Attachment const& attachment, vk::AttachmentLoadOp stencilLoadOp,
                                          vk::AttachmentStoreOp stencilStoreOp) {
    // Starting from eUndefined lets the driver drop the old contents, which does no harm when they
    // are cleared or ignored but would lose the pixels that eLoad needs. An attachment loaded with
    // postPassLayout eShaderReadOnlyOptimal thus both starts and ends the pass in that layout.
    vk::ImageLayout const initialLayout = attachment.loadOp == vk::AttachmentLoadOp::eLoad ? attachment.postPassLayout
                                                                                            : vk::ImageLayout::eUndefined;
    return vk::AttachmentDescription2({}, attachment.format, vk::SampleCountFlagBits::e1, attachment.loadOp,
                                      vk::AttachmentStoreOp::eStore, stencilLoadOp, stencilStoreOp, initialLayout,
                                      attachment.postPassLayout);
}

// A multisampled attachment: only rendered into and resolved, never stored.
vk::AttachmentDescription2 DescribeMultisampled(vk::Format format, vk::SampleCountFlagBits samples,
                                                vk::AttachmentLoadOp loadOp, vk::AttachmentLoadOp stencilLoadOp,
                                                vk::ImageLayout finalLayout) {
    return vk::AttachmentDescription2({}, format, samples, loadOp, vk::AttachmentStoreOp::eDontCare, stencilLoadOp,
                                      vk::AttachmentStoreOp::eDontCare, vk::ImageLayout::eUndefined, finalLayout);
}

}  // namespace

// Tries the pairs from most to least wanted and returns the first that fits. Two different modes
// need independentResolve, and a mode paired with eNone needs independentResolveNone. For example,
// with sample zero and average for depth, only average for stencil, and independentResolveNone
// alone, the first two tests fail and the third gives {eSampleZero, eNone}, although average for
// both would have been possible too.
DepthStencilResolveModes ChooseDepthStencilResolveModes(vk::PhysicalDeviceDepthStencilResolveProperties const& properties) {
    using Mode = vk::ResolveModeFlagBits;
    bool const depthZero = bool(properties.supportedDepthResolveModes & Mode::eSampleZero);
    bool const depthAverage = bool(properties.supportedDepthResolveModes & Mode::eAverage);
    bool const stencilZero = bool(properties.supportedStencilResolveModes & Mode::eSampleZero);
    bool const stencilAverage = bool(properties.supportedStencilResolveModes & Mode::eAverage);
    bool const independent = properties.independentResolve == VK_TRUE;
    bool const independentNone = properties.independentResolveNone == VK_TRUE;
    if (depthZero && stencilZero)
        return {Mode::eSampleZero, Mode::eSampleZero};
    if (depthZero && stencilAverage && independent)
        return {Mode::eSampleZero, Mode::eAverage};
    if (depthZero && independentNone)
        return {Mode::eSampleZero, Mode::eNone};
    if (depthAverage && stencilAverage)
        return {Mode::eAverage, Mode::eAverage};
    if (depthAverage && independentNone)
        return {Mode::eAverage, Mode::eNone};
    return {Mode::eNone, Mode::eNone};
}

// Copies the layout's description only; renderPass stays null until Create has the driver fill it
// in.
VulkanRenderPass::VulkanRenderPass(VulkanLogicalDevice const& owner, RenderPassLayout const& layout)
    : device(owner),
      numMultiSamples(layout.numMultiSamples),
      colorAttachments(layout.colorAttachments),
      depthStencilAttachment(layout.depthStencilAttachment) {}

std::unique_ptr<VulkanRenderPass> VulkanRenderPass::Create(VulkanLogicalDevice const& device,
                                                           RenderPassLayout const& layout) {
    Logger& logger = Logger::Instance();
    auto const refusesLoadOp = [](Attachment const& attachment) {
        return attachment.loadOp == vk::AttachmentLoadOp::eNoneEXT;
    };
    // Tested before anything is made, so a refusal has nothing to undo.
    if (std::any_of(layout.colorAttachments.begin(), layout.colorAttachments.end(), refusesLoadOp) ||
        (layout.depthStencilAttachment && refusesLoadOp(*layout.depthStencilAttachment))) {
        logger.Print(LogLevel::Error, "Cannot create render pass, LoadOp NoneEXT is not supported.");
        return nullptr;
    }

    bool const multisampled = layout.numMultiSamples != vk::SampleCountFlagBits::e1;
    uint32_t const colorCount = static_cast<uint32_t>(layout.colorAttachments.size());
    // With two colours, four samples and a depth-stencil attachment the list becomes: 0 and 1 the
    // colour results, 2 and 3 the multisampled colours, 4 the depth-stencil result, 5 its
    // multisampled counterpart. With one sample it is 0 and 1 for the colours and 2 for the
    // depth-stencil.
    std::vector<vk::AttachmentDescription2> descriptions;
    for (Attachment const& color : layout.colorAttachments)
        descriptions.push_back(DescribeResult(color, vk::AttachmentLoadOp::eDontCare, vk::AttachmentStoreOp::eDontCare));
    if (multisampled) {
        for (Attachment const& color : layout.colorAttachments)
            descriptions.push_back(DescribeMultisampled(color.format, layout.numMultiSamples, vk::AttachmentLoadOp::eClear,
                                                        vk::AttachmentLoadOp::eDontCare,
                                                        vk::ImageLayout::eColorAttachmentOptimal));
    }
    std::optional<uint32_t> depthStencilIndex;
    std::optional<uint32_t> multisampledDepthStencilIndex;
    if (layout.depthStencilAttachment) {
        Attachment const& depthStencil = *layout.depthStencilAttachment;
        // The list's size before the push is the index the new entry gets, so it has to be read
        // first.
        depthStencilIndex = static_cast<uint32_t>(descriptions.size());
        descriptions.push_back(DescribeResult(depthStencil, depthStencil.loadOp, vk::AttachmentStoreOp::eStore));
        if (multisampled) {
            multisampledDepthStencilIndex = static_cast<uint32_t>(descriptions.size());
            descriptions.push_back(DescribeMultisampled(depthStencil.format, layout.numMultiSamples, depthStencil.loadOp,
                                                        depthStencil.loadOp,
                                                        vk::ImageLayout::eDepthStencilAttachmentOptimal));
        }
    }

    // Rendered into: the multisampled attachments when there are any; resolved into: the
    // single-sampled ones.
    uint32_t const firstRendered = multisampled ? colorCount : 0;
    std::vector<vk::AttachmentReference2> colorReferences;
    std::vector<vk::AttachmentReference2> resolveReferences;
    // With two colours above one sample the colour references are 2 and 3 and the resolve
    // references 0 and 1. Vulkan pairs the two lists by position, so both must grow in step; with
    // one sample the resolve list stays empty and nothing is resolved.
    for (uint32_t i = 0; i < colorCount; ++i) {
        colorReferences.emplace_back(firstRendered + i, vk::ImageLayout::eColorAttachmentOptimal);
        if (multisampled)
            resolveReferences.emplace_back(i, vk::ImageLayout::eColorAttachmentOptimal);
    }
    // Empty when the layout has no depth-stencil attachment. The reference below then holds
    // VK_ATTACHMENT_UNUSED, and the subpass is given a null pointer in its place.
    std::optional<uint32_t> const renderedDepthStencil = multisampled ? multisampledDepthStencilIndex : depthStencilIndex;
    vk::AttachmentReference2 const depthStencilReference(renderedDepthStencil.value_or(VK_ATTACHMENT_UNUSED),
                                                         vk::ImageLayout::eDepthStencilAttachmentOptimal);

    // Both are declared outside the branch because the subpass points to the first and the first
    // may point to the second; they must live until createRenderPass2 has returned.
    vk::SubpassDescriptionDepthStencilResolve depthStencilResolve;
    vk::AttachmentReference2 depthStencilResolveReference;
    if (multisampled && depthStencilIndex) {
        DepthStencilResolveModes const modes =
            ChooseDepthStencilResolveModes(device.physicalDevice->depthStencilResolveProperties);
        depthStencilResolveReference = vk::AttachmentReference2(*depthStencilIndex,
                                                                vk::ImageLayout::eDepthStencilAttachmentOptimal);
        depthStencilResolve.depthResolveMode = modes.depth;
        depthStencilResolve.stencilResolveMode = modes.stencil;
        depthStencilResolve.pDepthStencilResolveAttachment = &depthStencilResolveReference;
    }

    vk::SubpassDescription2 subpass({}, vk::PipelineBindPoint::eGraphics, 0, {}, colorReferences, resolveReferences,
                                    renderedDepthStencil ? &depthStencilReference : nullptr, {});
    // Chained in every case. Without a multisampled depth-stencil attachment the structure keeps
    // its null attachment pointer, which means no depth-stencil resolve.
    subpass.pNext = &depthStencilResolve;
    vk::RenderPassCreateInfo2 const info({}, descriptions, subpass, {}, {});

    // Made before the driver call, so that a handle the driver returns has an owner from the
    // start.
    std::unique_ptr<VulkanRenderPass> created(new VulkanRenderPass(device, layout));
    vk::Result const result = device.device.createRenderPass2(&info, nullptr, &created->renderPass, device.GetDispatcher());
    if (result != vk::Result::eSuccess) {
        // The destructor runs on this return and must find no handle to destroy.
        created->renderPass = nullptr;
        logger.Print(LogLevel::Error, "Failed creating render pass with ", descriptions.size(),
                     " attachments, error: ", vk::to_string(result));
        return nullptr;
    }
    return created;
}

VulkanRenderPass::~VulkanRenderPass() {
    if (renderPass)
        device.device.destroyRenderPass(renderPass, nullptr, device.GetDispatcher());
}

}  // namespace kesh
