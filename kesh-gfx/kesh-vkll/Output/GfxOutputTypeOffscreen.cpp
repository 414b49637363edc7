/*
 * Renders into a fixed ring of images that no window shows, for reading back or sampling. Create
 * allocates the images up front, and AcquireImage hands them out in turn. ReleaseImage decides
 * whether the ring moves on: a presented image frees the slot, an unpresented one stays held and
 * is handed out again.
 */
#include "kesh-gfx/kesh-vkll/Output/GfxOutputTypeOffscreen.h"

#include "kesh-gfx/kesh-vkll/Device/VulkanLogicalDevice.h"
#include "kesh-gfx/kesh-vkll/Device/VulkanPhysicalDevice.h"
#include "kesh-gfx/kesh-vkll/Images/VulkanImage.h"
#include "kesh-gfx/kesh-vkll/Utils/ImageFormat.h"

namespace kesh {

std::unique_ptr<GfxOutput> GfxOutputCreateInfoOffscreen::CreateOutput(VulkanLogicalDevice const& device) const {
    return GfxOutputOffscreen::Create(device, *this);
}

std::vector<std::unique_ptr<GfxOutputCreateInfo>> GfxOutputTypeOffscreen::EnumerateOutputs(GfxOutputTypeID self) {
    auto info = std::make_unique<GfxOutputCreateInfoOffscreen>();
    info->outputType = self;
    info->width = width;
    info->height = height;
    std::vector<std::unique_ptr<GfxOutputCreateInfo>> infos;
    infos.push_back(std::move(info));
    return infos;
}

GfxOutputOffscreen::GfxOutputOffscreen(VulkanLogicalDevice const& owner, GfxOutputCreateInfoOffscreen const& info)
    : device(owner), width(info.width), height(info.height) {}

// Destroying the images through their unique_ptr needs the complete VulkanImage type, which this
// file includes.
GfxOutputOffscreen::~GfxOutputOffscreen() = default;

std::unique_ptr<GfxOutputOffscreen> GfxOutputOffscreen::Create(VulkanLogicalDevice const& device,
                                                               GfxOutputCreateInfoOffscreen const& info) {
    std::unique_ptr<GfxOutputOffscreen> created(new GfxOutputOffscreen(device, info));
    ImageFormat format;
    format.dimension = ImageDimension::Image2D;
    format.width = info.width;
    format.height = info.height;
    format.format = info.format;
    // Rendered into or filled like a swapchain image, then read back or sampled.
    vk::ImageUsageFlags const usage = vk::ImageUsageFlagBits::eColorAttachment | vk::ImageUsageFlagBits::eTransferDst |
                                      vk::ImageUsageFlagBits::eTransferSrc | vk::ImageUsageFlagBits::eSampled;
    // A failure part way returns null, and `created` frees the images made so far.
    for (uint32_t i = 0; i < info.imageCount; ++i) {
        auto image = std::make_unique<VulkanImage>(device, format, vk::SampleCountFlagBits::e1);
        if (!image->CreateImageAndBindNewMemory(usage) || !image->CreateImageViews())
            return nullptr;
        created->images.push_back(std::move(image));
    }
    // An imageCount of 0 ends here, which also keeps AcquireImage's modulo from dividing by zero.
    if (created->images.empty())
        return nullptr;
    return created;
}

std::optional<GfxOutputImage> GfxOutputOffscreen::AcquireImage() {
    // With three images, index 2 is followed by 0. An image still held from an unpresented frame
    // is returned again and nextImage stays put.
    if (heldImage == kNoImage) {
        heldImage = nextImage;
        nextImage = (nextImage + 1) % static_cast<uint32_t>(images.size());
    }
    GfxOutputImage image;
    image.image = images[heldImage].get();
    // The frame leaves the image ready as a copy source. The semaphore stays null, as no
    // presentation waits for it.
    image.finalLayout = vk::ImageLayout::eTransferSrcOptimal;
    image.consumerQueueFamily = device.physicalDevice->graphicsQueueFamily.value_or(0);
    return image;
}

void GfxOutputOffscreen::ReleaseImage(bool present) {
    if (!present) {
        // Relaxed order makes the count itself atomic but orders no other memory, so a reader
        // can't conclude from it that other writes are visible.
        kept.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    heldImage = kNoImage;
    presented.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace kesh
