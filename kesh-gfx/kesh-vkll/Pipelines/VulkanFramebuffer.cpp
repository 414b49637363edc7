/*
 * Collects the image views of a framebuffer and creates it for a given render pass. AddColorImage
 * records each colour image twice, as an attachment description for the render pass and as a view
 * for the framebuffer, so the two lists keep the same order. Create then lays out the views in one
 * array, whose order has to match the attachments of the render pass it is given.
 */
#include "kesh-gfx/kesh-vkll/Pipelines/VulkanFramebuffer.h"

#include "kesh-core/Logging/Logger.h"
#include "kesh-gfx/kesh-vkll/Device/VulkanLogicalDevice.h"
#include "kesh-gfx/kesh-vkll/Pipelines/VulkanRenderPass.h"

#include <algorithm>

namespace kesh {

bool FramebufferLayout::AddColorImage(vk::ImageView view, vk::Format format, vk::ImageLayout postPassLayout,
                                      vk::AttachmentLoadOp loadOp, vk::ImageView multisampleView) {
    bool const multisampled = samples != vk::SampleCountFlagBits::e1;
    // A multisample view must be given exactly when the layout has more than one sample. Both
    // checks come before any list is changed, so a refused image leaves the layout as it was.
    if (multisampled != bool(multisampleView)) {
        Logger::Instance().Print(LogLevel::Error, "Cannot add color image to framebuffer, a multisample view ",
                                 multisampled ? "is missing for " : "was given for ", vk::to_string(samples),
                                 " samples.");
        return false;
    }
    if (views.size() == kMaxColorAttachments) {
        Logger::Instance().Print(LogLevel::Error, "Cannot add color image to framebuffer, it has ",
                                 kMaxColorAttachments, " already.");
        return false;
    }
    renderPassLayout.colorAttachments.push_back({format, postPassLayout, loadOp});
    views.push_back(view);
    // Filled only for multisampled layouts, where entry i belongs to entry i of views.
    if (multisampled)
        multisampleViews.push_back(multisampleView);
    return true;
}

std::unique_ptr<VulkanFramebuffer> VulkanFramebuffer::Create(VulkanLogicalDevice const& device,
                                                             VulkanRenderPass const& renderPass,
                                                             FramebufferLayout const& layout) {
    bool const multisampled = layout.samples != vk::SampleCountFlagBits::e1;
    // Room for a view and a multisample view per colour image, plus the same pair for
    // depth-stencil.
    boost::container::static_vector<vk::ImageView, 2 * FramebufferLayout::kMaxColorAttachments + 2> attachments;
    attachments.insert(attachments.end(), layout.views.begin(), layout.views.end());
    if (multisampled)
        attachments.insert(attachments.end(), layout.multisampleViews.begin(), layout.multisampleViews.end());
    // Vulkan matches views to attachments by index. Two colour images with depth at 4 samples give
    // six entries: both colour views, both multisample colour views, the depth view and its
    // multisample view.
    if (layout.renderPassLayout.depthStencilAttachment || layout.depthStencilView) {
        attachments.push_back(layout.depthStencilView);
        if (multisampled)
            attachments.push_back(layout.depthStencilMultisampleView);
    }

    // Vulkan requires at least one layer, so a layer count of 0 becomes 1.
    vk::FramebufferCreateInfo const info({}, renderPass.renderPass, static_cast<uint32_t>(attachments.size()),
                                         attachments.data(), layout.width, layout.height,
                                         std::max(layout.layers, 1u));
    std::unique_ptr<VulkanFramebuffer> created(new VulkanFramebuffer(device, layout));
    vk::Result const result = device.device.createFramebuffer(&info, nullptr, &created->framebuffer, device.GetDispatcher());
    if (result != vk::Result::eSuccess) {
        // Keeps the destructor from destroying a handle that the failed call didn't make.
        created->framebuffer = nullptr;
        Logger::Instance().Print(LogLevel::Error, "Failed creating framebuffer with ", attachments.size(),
                                 " attachments, error: ", vk::to_string(result));
        return nullptr;
    }
    return created;
}

VulkanFramebuffer::~VulkanFramebuffer() {
    if (framebuffer)
        device.device.destroyFramebuffer(framebuffer, nullptr, device.GetDispatcher());
}

}  // namespace kesh
