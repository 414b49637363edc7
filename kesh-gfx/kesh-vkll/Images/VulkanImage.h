#pragma once

#include "kesh-gfx/kesh-vkll/Memory/VulkanMemoryAllocator.h"
#include "kesh-gfx/kesh-vkll/Utils/ImageFormat.h"

#include <boost/container/small_vector.hpp>
#include <vulkan/vulkan.hpp>

namespace kesh {

class VulkanLogicalDevice;

// The renderer's image: a vk::Image described by an ImageFormat, its memory, a view over
// the whole image and one view per mip level. Either made here (an image of its own, in
// device-local memory where there is such) or wrapping an image that belongs to someone
// else (a swapchain's), so that barriers, framebuffers and descriptor sets see every image
// alike. No lock of its own: its owner guards it.
class VulkanImage {
public:
    using MipViews = boost::container::small_vector<vk::ImageView, 16>;

    // An image of its own, still empty: the owner calls CreateImageAndBindNewMemory, then
    // CreateImageViews, and destroys the object when either fails.
    VulkanImage(VulkanLogicalDevice const& device, ImageFormat const& format, vk::SampleCountFlagBits samples);
    // Wraps `image`, made by its real owner with `usage`, who destroys it: only
    // CreateImageViews is called, and destruction destroys the views alone. Single-sampled.
    VulkanImage(VulkanLogicalDevice const& device, ImageFormat const& format, vk::Image image, vk::ImageUsageFlags usage);

    // Destroys every view that was made, then the image and its memory when they are this
    // object's.
    virtual ~VulkanImage();
    VulkanImage(VulkanImage const&) = delete;
    VulkanImage& operator=(VulkanImage const&) = delete;

    // False, after one error line, when the device can't make the image (VkImageFactory
    // says why) or its memory can't be had ("Failed creating new vulkan image, error:
    // <result>"); nothing is kept then. The usage is kept once the image exists.
    bool CreateImageAndBindNewMemory(vk::ImageUsageFlags usage);
    // The whole view, then one view per mip level (one for an image without mips), each in
    // the format's aspect over every layer. False, after one error line, at the first view
    // that fails; the views made until then are destroyed with the object.
    bool CreateImageViews();

    VulkanLogicalDevice const& GetDevice() const { return device; }
    ImageFormat const& GetFormat() const { return format; }
    vk::SampleCountFlagBits GetSamples() const { return samples; }
    // What the image was made for (a copy's source, an attachment, ...); empty before it exists.
    vk::ImageUsageFlags GetUsage() const { return usage; }
    vk::Image GetImage() const { return image; }
    vk::ImageView GetView() const { return view; }
    MipViews const& GetMipViews() const { return mipViews; }
    VulkanMemoryRecord const& GetMemory() const { return memory; }
    // Where the memory lies; empty for a wrapped image.
    VulkanMemoryAllocation const& GetAllocation() const { return allocation; }
    bool AreViewsCreated() const { return viewsCreated; }

    // 1D, 2D, 2D array, cube or cube array, by the format's dimension.
    static vk::ImageViewType GetViewType(ImageDimension dimension);

private:
    // One view of `levelCount` levels from `baseLevel`; null after the driver's error.
    vk::Result CreateView(uint32_t baseLevel, uint32_t levelCount, vk::ImageView& created) const;

    VulkanLogicalDevice const& device;
    ImageFormat format;
    vk::SampleCountFlagBits samples;
    vk::Image image;
    vk::ImageUsageFlags usage;
    bool ownsImage = false;
    VulkanMemoryRecord memory;
    bool ownsMemory = false;
    // Not made through the allocator: destroyed by the two ownership flags alone.
    bool external = false;
    VulkanMemoryAllocation allocation;
    vk::ImageView view;
    MipViews mipViews;
    bool viewsCreated = false;
};

}  // namespace kesh
