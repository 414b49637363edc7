#pragma once

#include "kesh-gfx/kesh-vkll/Utils/RenderPassLayout.h"

#include <boost/container/static_vector.hpp>
#include <vulkan/vulkan.hpp>

#include <cstdint>
#include <memory>

namespace kesh {

class VulkanLogicalDevice;
class VulkanRenderPass;

// The images of one execution of a pass, with the RenderPassLayout they make up. The frame
// graph fills one per pass and frame. A plain value; any thread.
struct FramebufferLayout {
    static constexpr size_t kMaxColorAttachments = 16;
    using ViewList = boost::container::static_vector<vk::ImageView, kMaxColorAttachments>;

    // Appends the colour attachment {format, postPassLayout, loadOp} to the render-pass layout,
    // `view` to the views and `multisampleView` to the multisample views. Refused, with an
    // error line and nothing changed, when `multisampleView` is given on a single-sampled
    // layout or missing on a multisampled one, or when the lists are full.
    bool AddColorImage(vk::ImageView view, vk::Format format, vk::ImageLayout postPassLayout,
                       vk::AttachmentLoadOp loadOp, vk::ImageView multisampleView);

    uint32_t width = 0;
    uint32_t height = 0;
    // 0 and 1 both mean one layer.
    uint32_t layers = 0;
    // The same as the render-pass layout's sample count.
    vk::SampleCountFlagBits samples = vk::SampleCountFlagBits::e1;
    RenderPassLayout renderPassLayout;
    // The images that hold the pass's result, one per colour attachment.
    ViewList views;
    // Above one sample: the images rendered into and resolved into `views`; otherwise empty.
    ViewList multisampleViews;
    vk::ImageView depthStencilView;
    // Above one sample: the depth-stencil image rendered into and resolved into depthStencilView.
    vk::ImageView depthStencilMultisampleView;
};

// A framebuffer made for a VulkanRenderPass from a FramebufferLayout. The frame graph's
// transient allocator makes them each frame.
class VulkanFramebuffer {
public:
    // The views in the render pass's attachment order: views, multisample views (above one
    // sample), then the depth-stencil view and its multisample view (above one sample) when
    // the layout has a depth-stencil attachment or a depth-stencil view is set. Empty, after an
    // error line, when the driver refuses.
    static std::unique_ptr<VulkanFramebuffer> Create(VulkanLogicalDevice const& device, VulkanRenderPass const& renderPass,
                                                     FramebufferLayout const& layout);

    ~VulkanFramebuffer();
    VulkanFramebuffer(VulkanFramebuffer const&) = delete;
    VulkanFramebuffer& operator=(VulkanFramebuffer const&) = delete;

    VulkanLogicalDevice const& device;
    FramebufferLayout layout;
    vk::Framebuffer framebuffer;

private:
    VulkanFramebuffer(VulkanLogicalDevice const& owner, FramebufferLayout const& madeFrom)
        : device(owner), layout(madeFrom) {}
};

}  // namespace kesh
