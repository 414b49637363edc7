#pragma once

#include "kesh-gfx/kesh-vkll/Utils/RenderPassLayout.h"

#include <boost/container/small_vector.hpp>
#include <vulkan/vulkan.hpp>

#include <memory>
#include <optional>

namespace kesh {

class VulkanLogicalDevice;

// How a multisampled depth-stencil attachment is resolved.
struct DepthStencilResolveModes {
    bool operator==(DepthStencilResolveModes const& other) const = default;

    vk::ResolveModeFlagBits depth = vk::ResolveModeFlagBits::eNone;
    vk::ResolveModeFlagBits stencil = vk::ResolveModeFlagBits::eNone;
};

// The first that the device supports of: sample zero for both; sample zero for depth with
// average for stencil (independent resolve); sample zero for depth alone (independent resolve
// to none); average for both; average for depth alone; none for both.
DepthStencilResolveModes ChooseDepthStencilResolveModes(vk::PhysicalDeviceDepthStencilResolveProperties const& properties);

// A single-subpass render pass made from a RenderPassLayout. Above one sample it renders into
// multisampled attachments of its own, always cleared and never stored, and resolves them
// into the layout's attachments; it has no subpass dependencies (passes transition their
// images with barriers). Made on any thread; destroyed when no command buffer uses it.
class VulkanRenderPass {
public:
    // The attachments in the order colour, multisampled colour, depth-stencil, multisampled
    // depth-stencil (the multisampled ones only above one sample). Empty, after an error line,
    // for a load operation of eNoneEXT or when the driver refuses.
    static std::unique_ptr<VulkanRenderPass> Create(VulkanLogicalDevice const& device, RenderPassLayout const& layout);

    ~VulkanRenderPass();
    VulkanRenderPass(VulkanRenderPass const&) = delete;
    VulkanRenderPass& operator=(VulkanRenderPass const&) = delete;

    VulkanLogicalDevice const& device;
    vk::SampleCountFlagBits numMultiSamples;
    boost::container::small_vector<RenderPassLayout::Attachment, 2> colorAttachments;
    std::optional<RenderPassLayout::Attachment> depthStencilAttachment;
    vk::RenderPass renderPass;

private:
    VulkanRenderPass(VulkanLogicalDevice const& owner, RenderPassLayout const& layout);
};

}  // namespace kesh
