#pragma once

#include "kesh-gfx/kesh-vkll/Utils/AnonymousStructureChain.h"
#include "kesh-gfx/kesh-vkll/Utils/ImageFormat.h"

#include <vulkan/vulkan.hpp>

#include <optional>

namespace kesh {

class VulkanLogicalDevice;

// Turns an ImageFormat into an image create-info after checking it against the device.
class VkImageFactory {
public:
    // An optimally tiled, exclusive image starting undefined: 1D for Image1D, 2D for every
    // other kind (cube maps cube-compatible), depth 1, at least one layer, the format's mip
    // count. Empty, after one error line, when its memory exceeds maxMemoryAllocationSize,
    // when the device can't make the format for that usage, or when the extent, levels,
    // layers, samples or size exceed what the device allows for it.
    static std::optional<AnonymousStructureChain<vk::ImageCreateInfo>> BuildImageCreateInfo(
        VulkanLogicalDevice const& device, ImageFormat const& format, vk::SampleCountFlagBits samples,
        vk::ImageUsageFlags usage);

    // Whether an image would carry the Metal texture export on a platform that exports
    // Metal objects: a single-level 2D image of at most one layer in a colour format.
    static bool ExportsMetalTexture(ImageFormat const& format);
};

}  // namespace kesh
