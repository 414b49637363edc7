/*
 * Builds an image in two steps, first the Vulkan image with its memory through the device's
 * allocator, then the views on it, and takes everything down in the destructor. The image handle
 * must exist before the views, so either the first step or the wrapping constructor precedes
 * CreateImageViews. A step that fails returns false and leaves the cleanup to the destructor,
 * which tests the handles themselves instead of asking whether a step finished. A wrapped image
 * goes around the allocator both when made and when destroyed.
 */
#include "kesh-gfx/kesh-vkll/Images/VulkanImage.h"

#include "kesh-core/Logging/Logger.h"
#include "kesh-gfx/kesh-vkll/Device/VulkanLogicalDevice.h"
#include "kesh-gfx/kesh-vkll/Images/VkImageFactory.h"

namespace kesh {

VulkanImage::VulkanImage(VulkanLogicalDevice const& owner, ImageFormat const& imageFormat,
                         vk::SampleCountFlagBits sampleCount)
    : device(owner), format(imageFormat), samples(sampleCount) {}

VulkanImage::VulkanImage(VulkanLogicalDevice const& owner, ImageFormat const& imageFormat, vk::Image wrapped,
                         vk::ImageUsageFlags wrappedUsage)
    : device(owner),
      format(imageFormat),
      samples(vk::SampleCountFlagBits::e1),
      image(wrapped),
      usage(wrappedUsage),
      external(true) {}

VulkanImage::~VulkanImage() {
    vk::DispatchLoaderDynamic const& d = device.GetDispatcher();
    // Every view that exists, also after a failed CreateImageViews, so none outlives the
    // image.
    if (view)
        device.device.destroyImageView(view, nullptr, d);
    for (vk::ImageView mipView : mipViews)
        device.device.destroyImageView(mipView, nullptr, d);
    // The wrapping constructor leaves both ownership flags false, so for a wrapped image neither
    // the handle nor any memory is released here. Returning early keeps the handle away from the
    // allocator, which did not make it.
    if (external) {
        if (ownsImage && image)
            device.device.destroyImage(image, nullptr, d);
        if (ownsMemory && memory.memory)
            device.device.freeMemory(memory.memory, nullptr, d);
        return;
    }
    // Nothing to do when CreateImageAndBindNewMemory was not called or failed, since image and
    // allocation then still have their default values.
    if (image || allocation.IsValid())
        device.allocator->DestroyImage(image, allocation);
}

vk::ImageViewType VulkanImage::GetViewType(ImageDimension dimension) {
    switch (dimension) {
        case ImageDimension::Image1D:
            return vk::ImageViewType::e1D;
        case ImageDimension::Image2D:
            return vk::ImageViewType::e2D;
        case ImageDimension::Image2DArray:
            return vk::ImageViewType::e2DArray;
        case ImageDimension::Cubemap:
            return vk::ImageViewType::eCube;
        case ImageDimension::CubemapArray:
            return vk::ImageViewType::eCubeArray;
    }
    // Reached only by a value outside the enumerators.
    return vk::ImageViewType::e2D;
}

bool VulkanImage::CreateImageAndBindNewMemory(vk::ImageUsageFlags imageUsage) {
    std::optional<AnonymousStructureChain<vk::ImageCreateInfo>> chain =
        VkImageFactory::BuildImageCreateInfo(device, format, samples, imageUsage);
    if (!chain)
        return false;
    VulkanAllocationRequest request;
    request.preferredFlags = vk::MemoryPropertyFlagBits::eDeviceLocal;
    // Results go into locals first, so a failure leaves the members empty and the destructor has
    // no half-made image to release.
    vk::Image created;
    VulkanMemoryAllocation createdAllocation;
    vk::Result const result = device.allocator->CreateImage(*chain->Link(), request, created, createdAllocation);
    if (result != vk::Result::eSuccess) {
        Logger::Instance().Print(LogLevel::Error, "Failed creating new vulkan image, error: ", vk::to_string(result));
        return false;
    }
    image = created;
    usage = imageUsage;
    ownsImage = true;
    allocation = createdAllocation;
    memory = device.allocator->DescribeMemory(allocation);
    ownsMemory = true;
    return true;
}

// The layer count is left to Vulkan, so the same range fits a plain image and a cube map of six
// layers.
vk::Result VulkanImage::CreateView(uint32_t baseLevel, uint32_t levelCount, vk::ImageView& created) const {
    vk::ImageViewCreateInfo const info({}, image, GetViewType(format.dimension), format.format, vk::ComponentMapping(),
                                       vk::ImageSubresourceRange(ImageFormat::GetAspectFlags(format.format), baseLevel,
                                                                 levelCount, 0, VK_REMAINING_ARRAY_LAYERS));
    // This overload hands the error back as a result code, which the callers log.
    vk::Result const result = device.device.createImageView(&info, nullptr, &created, device.GetDispatcher());
    // Vulkan promises nothing about the output handle after an error, and the destructor would
    // destroy any view that is not null.
    if (result != vk::Result::eSuccess)
        created = nullptr;
    return result;
}

bool VulkanImage::CreateImageViews() {
    Logger& logger = Logger::Instance();
    // Written straight into the member, so the destructor finds it even when a mip view fails
    // later.
    vk::Result result = CreateView(0, VK_REMAINING_MIP_LEVELS, view);
    if (result != vk::Result::eSuccess) {
        logger.Print(LogLevel::Error, "Failed creating new image with format '", format.ToString(),
                     "', view creation failed: ", vk::to_string(result));
        return false;
    }
    uint32_t const levels = format.GetMipLevelCount();
    // An 8x8 image with mips has levels 0 to 3. If level 2 fails, mipViews holds two views, and
    // index and level still agree.
    for (uint32_t level = 0; level < levels; ++level) {
        vk::ImageView mipView;
        result = CreateView(level, 1, mipView);
        if (result != vk::Result::eSuccess) {
            logger.Print(LogLevel::Error, "Failed creating new image with format '", format.ToString(), "', mipview ",
                         level, " creation failed: ", vk::to_string(result));
            return false;
        }
        mipViews.push_back(mipView);
    }
    viewsCreated = true;
    return true;
}

}  // namespace kesh
