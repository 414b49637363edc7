/*
 * Turns an image format, a sample count and a usage into a Vulkan create info, after checking that
 * the device can make such an image. The memory footprint is held against the device's allocation
 * limit first; then the driver is asked for its limits on this exact combination. The first check
 * that fails logs an error and returns an empty result. No image is created here.
 */
#include "kesh-gfx/kesh-vkll/Images/VkImageFactory.h"

#include "kesh-core/Logging/Logger.h"
#include "kesh-gfx/kesh-vkll/Device/VulkanLogicalDevice.h"
#include "kesh-gfx/kesh-vkll/Device/VulkanPhysicalDevice.h"

#include <algorithm>

namespace kesh {

std::optional<AnonymousStructureChain<vk::ImageCreateInfo>> VkImageFactory::BuildImageCreateInfo(
    VulkanLogicalDevice const& device, ImageFormat const& format, vk::SampleCountFlagBits samples,
    vk::ImageUsageFlags usage) {
    Logger& logger = Logger::Instance();
    bool const cube = format.dimension == ImageDimension::Cubemap || format.dimension == ImageDimension::CubemapArray;
    vk::ImageCreateInfo info;
    // Vulkan allows cube views only on images made with this flag.
    info.flags = cube ? vk::ImageCreateFlagBits::eCubeCompatible : vk::ImageCreateFlags();
    // Cubemaps and arrays are 2D images with several layers, so only 1D needs its own type.
    info.imageType = format.dimension == ImageDimension::Image1D ? vk::ImageType::e1D : vk::ImageType::e2D;
    info.format = format.format;
    // Vulkan wants at least 1 in each direction, so a height of 0 becomes 1.
    info.extent = vk::Extent3D(format.width, std::max(1u, format.height), 1);
    info.mipLevels = format.GetMipLevelCount();
    // A layer count of 0 stands for a single layer.
    info.arrayLayers = static_cast<uint32_t>(std::max<uint64_t>(1, format.layers));
    info.samples = samples;
    info.tiling = vk::ImageTiling::eOptimal;
    info.usage = usage;
    info.sharingMode = vk::SharingMode::eExclusive;
    info.initialLayout = vk::ImageLayout::eUndefined;

    // Computed from the format, as there is no image yet to ask for its requirements; checked
    // against two limits below.
    uint64_t const size = format.CalculateMemorySize(true, false);
    uint64_t const maximum = device.physicalDevice->maintenance3Properties.maxMemoryAllocationSize;
    if (size > maximum) {
        logger.Print(LogLevel::Error, "Cannot create images with memory footprint of ", size,
                     ". Maximum supported size is ", maximum, ".");
        return std::nullopt;
    }

    // The limits hold only for this mix of format, type, tiling, usage and flags, so a change to
    // one of these in `info` has to come before this line.
    vk::PhysicalDeviceImageFormatInfo2 const query(info.format, info.imageType, info.tiling, info.usage, info.flags);
    vk::ImageFormatProperties2 properties;
    vk::Result const result =
        device.physicalDevice->handle.getImageFormatProperties2(&query, &properties, device.GetDispatcher());
    if (result != vk::Result::eSuccess) {
        logger.Print(LogLevel::Error, "Cannot create image with format '", format.ToString(),
                     "'. Error: ", vk::to_string(result));
        return std::nullopt;
    }

    vk::ImageFormatProperties const& limits = properties.imageFormatProperties;
    // `text` starts by closing the quote opened before the format's name. The std::nullopt
    // returned converts to the function's empty result.
    auto const refuse = [&](char const* text, uint64_t limit) {
        logger.Print(LogLevel::Error, "Image with format '", format.ToString(), text, limit);
        return std::nullopt;
    };
    // Limits are inclusive: a maximum width of 4096 accepts 4096 and refuses 4097.
    if (limits.maxExtent.width < info.extent.width)
        return refuse("' is supported, but not at this width. Maximum width: ", limits.maxExtent.width);
    if (limits.maxExtent.height < info.extent.height)
        return refuse("' is supported, but not at this height. Maximum height: ", limits.maxExtent.height);
    if (limits.maxExtent.depth < info.extent.depth)
        return refuse("' is supported, but not at this depth. Maximum depth: ", limits.maxExtent.depth);
    if (limits.maxMipLevels < info.mipLevels)
        return refuse("' is supported, but not with this amount of mipLevels. Maximum mipLevels: ", limits.maxMipLevels);
    if (limits.maxArrayLayers < info.arrayLayers)
        return refuse("' is supported, but not with this amount of arrayLayers. Maximum arrayLayers: ",
                      limits.maxArrayLayers);
    // `sampleCounts` is a bit mask: 5 allows 1 and 4 samples and refuses 2. The message prints the
    // mask as a number.
    if (!(limits.sampleCounts & samples))
        return refuse("' is supported, but not with this amount of samples. Supported sample counts: ",
                      static_cast<uint32_t>(limits.sampleCounts));
    if (limits.maxResourceSize < size)
        return refuse("' is supported, but not at this memory footprint. Maximum supported size is ",
                      limits.maxResourceSize);

    AnonymousStructureChain<vk::ImageCreateInfo> chain(info);
#if defined(VK_USE_PLATFORM_METAL_EXT)
    // Asks for the image's Metal texture to be exportable, which has to be requested when the
    // image is created.
    if (ExportsMetalTexture(format)) {
        vk::ExportMetalObjectCreateInfoEXT const exportTexture(vk::ExportMetalObjectTypeFlagBitsEXT::eMetalTexture);
        chain.AddStruct(exportTexture);
    }
#endif
    return chain;
}

bool VkImageFactory::ExportsMetalTexture(ImageFormat const& format) {
    // Layer counts 0 and 1 both pass, as both make one layer. The aspect must be exactly colour,
    // which leaves out depth and stencil formats.
    return format.dimension == ImageDimension::Image2D && format.GetMipLevelCount() == 1 && format.layers <= 1 &&
           ImageFormat::GetAspectFlags(format.format) == vk::ImageAspectFlagBits::eColor;
}

}  // namespace kesh
