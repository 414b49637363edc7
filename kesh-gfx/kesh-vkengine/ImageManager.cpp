/*
 * Creates, reuses and frees the renderer's images, and hands out samplers that are all made up
 * front. The three creation methods pick a usage and a sample count, then share one procedure that
 * takes a matching cold image or makes a new one and files it in a handle table. An image stays in
 * its table until RecycleGarbage finds it unreferenced, then waits in a cold list until a creation
 * takes it back or CollectGarbage destroys it. The manager is registered as a bin with
 * groundsKeeper from its constructor to its destructor, so the garbage steps can run at any time
 * between the two.
 */
#include "kesh-gfx/kesh-vkengine/ImageManager.h"

#include "kesh-core/Logging/Logger.h"
#include "kesh-core/Logging/ScopedLog.h"
#include "kesh-core/Threading/ScopedLock.h"
#include "kesh-gfx/kesh-vkengine/GroundsKeeper.h"
#include "kesh-gfx/kesh-vkengine/MemoryText.h"
#include "kesh-gfx/kesh-vkll/Device/VulkanInstance.h"
#include "kesh-gfx/kesh-vkll/Device/VulkanLogicalDevice.h"
#include "kesh-gfx/kesh-vkll/Device/VulkanPhysicalDevice.h"
#include "kesh-gfx/kesh-vkll/Images/VulkanImage.h"
#include "kesh-gfx/kesh-vkll/Samplers/VulkanSampler.h"

#include <algorithm>
#include <array>

namespace kesh {
namespace {

using ImageUsage = vk::ImageUsageFlagBits;

// The formats whose images are depth (and stencil) attachments.
constexpr std::array<vk::Format, 5> kDepthFormats{vk::Format::eD16Unorm, vk::Format::eD32Sfloat,
                                                  vk::Format::eD16UnormS8Uint, vk::Format::eD24UnormS8Uint,
                                                  vk::Format::eD32SfloatS8Uint};

bool IsDepthFormat(vk::Format format) {
    return std::find(kDepthFormats.begin(), kDepthFormats.end(), format) != kDepthFormats.end();
}

// Adds to the caller's totals instead of setting them, so one pair of totals can sum several
// tables, as GetStats does for sampled and storage images.
template <typename Table>
void AddImages(Table const& table, uint64_t& count, uint64_t& bytes) {
    for (auto const& [id, entry] : table.GetEntries()) {
        ++count;
        // The size is worked out from the format, not asked of the device.
        bytes += entry.object->GetFormat().CalculateMemorySize(true, false);
    }
}

void AddImages(std::vector<std::unique_ptr<VulkanImage>> const& list, uint64_t& count, uint64_t& bytes) {
    for (std::unique_ptr<VulkanImage> const& image : list) {
        ++count;
        bytes += image->GetFormat().CalculateMemorySize(true, false);
    }
}

void AddImages(std::set<VulkanImage const*> const& set, uint64_t& count, uint64_t& bytes) {
    for (VulkanImage const* image : set) {
        ++count;
        bytes += image->GetFormat().CalculateMemorySize(true, false);
    }
}

// Destroys the list's images, last first.
void DestroyAll(std::vector<std::unique_ptr<VulkanImage>>& list) {
    // Popping one by one fixes the order of destruction, which clear() leaves open.
    while (!list.empty())
        list.pop_back();
}

}  // namespace

// With a single hot image of 4194304 bytes the first two lines end in "1" and "4.0", and the
// remaining four in "0" or "0.0".
String ImageManager::Stats::ToString() const {
    return String("Num Hot Images: ") + String(numHotImages) + "\nHot Image Memory (MB): " +
           FormatMegabytes(hotImageMemory) + "\nNum Wrapper Images: " + String(numWrapperImages) +
           "\nWrapper Image Memory (MB): " + FormatMegabytes(wrapperImageMemory) +
           "\nNum Cold Images: " + String(numColdImages) + "\nCold Image Memory (MB): " +
           FormatMegabytes(coldImageMemory);
}

ImageManager::ImageManager(VulkanLogicalDevice const& owner, GroundsKeeper& keeper)
    : device(owner), groundsKeeper(keeper) {
    groundsKeeper.AddBin(*this);
}

ImageManager::~ImageManager() {
    // Unregistering comes first, so that no garbage step reaches the tables and lists while the
    // members are being destroyed.
    groundsKeeper.RemoveBin(*this);
}

std::unique_ptr<ImageManager> ImageManager::Create(VulkanLogicalDevice const& device, GroundsKeeper& groundsKeeper) {
    Logger& logger = Logger::Instance();
    ScopedLog scope(logger, LogLevel::Info, "Creating new ImageManager");
    uint32_t const samplerLimit = device.physicalDevice->properties.properties.limits.maxSamplerAllocationCount;
    uint64_t const needed = SamplerState::kNumPermutations;
    // Checked before anything is made. A limit equal to the number of permutations is enough; one
    // less fails.
    if (samplerLimit < needed) {
        scope.Close(LogLevel::Error, "ImageManager creation failed, this device only supports ", samplerLimit,
                    " samplers but we need ", needed, ".");
        return nullptr;
    }
    // The constructor is private, so std::make_unique can't be used. From here on each return of
    // null destroys the half-filled manager, which also removes it from groundsKeeper.
    std::unique_ptr<ImageManager> manager(new ImageManager(device, groundsKeeper));
    logger.Print(LogLevel::Info, "Precreating ", needed, " samplers");
    for (SamplerState const& state : SamplerState::GetAllSamplerPermutations()) {
        std::unique_ptr<VulkanSampler> sampler = VulkanSampler::Create(device, state);
        if (sampler == nullptr)
            return nullptr;
        // The state is the key that FindSampler looks up, so a sampler is found only by a state
        // equal to one of the permutations.
        manager->samplers.emplace(state, std::move(sampler));
    }
    scope.Close(LogLevel::Info, "Successfully created ImageManager");
    return manager;
}

vk::ImageUsageFlags ImageManager::GetSampledImageUsage(VulkanLogicalDevice const& device, ImageFormat const& format) {
    // Depth formats are settled first and get no transfer or sampled usage.
    if (IsDepthFormat(format.format))
        return ImageUsage::eDepthStencilAttachment;
    if (ImageFormat::UsesTextureCompression(format.format)) {
        vk::ImageUsageFlags usage = ImageUsage::eTransferDst | ImageUsage::eSampled;
        if (format.mips) {
            // Building the mip chain blits from level to level with linear filtering.
            VulkanPhysicalDevice const& physical = *device.physicalDevice;
            vk::FormatProperties properties;
            physical.handle.getFormatProperties(format.format, &properties, physical.instance->dispatcher);
            vk::FormatFeatureFlags const needed = vk::FormatFeatureFlagBits::eBlitSrc |
                                                  vk::FormatFeatureFlagBits::eBlitDst |
                                                  vk::FormatFeatureFlagBits::eSampledImageFilterLinear;
            // All three features have to be present, so the masked value is compared with the
            // whole mask and not with zero. A format that can be a blit source and destination but
            // not be filtered linearly keeps only transfer destination and sampled usage.
            if ((properties.optimalTilingFeatures & needed) == needed)
                usage |= ImageUsage::eTransferSrc;
        }
        return usage;
    }
    return ImageUsage::eTransferSrc | ImageUsage::eTransferDst | ImageUsage::eSampled | ImageUsage::eColorAttachment;
}

std::unique_ptr<VulkanImage> ImageManager::MakeImage(ImageFormat const& format, vk::SampleCountFlagBits samples,
                                                     vk::ImageUsageFlags usage) const {
    auto image = std::make_unique<VulkanImage>(device, format, samples);
    // The views need an image with bound memory, so the order matters, and a failed first step
    // skips the second. On failure the partly built image is destroyed on return.
    if (!image->CreateImageAndBindNewMemory(usage) || !image->CreateImageViews())
        return nullptr;
    return image;
}

template <typename HandleType>
HandleType ImageManager::CreateOfKind(HandleTable<HandleType, VulkanImage>& table, ImageList& cold,
                                      ImageFormat const& format, vk::SampleCountFlagBits samples,
                                      vk::ImageUsageFlags usage, char const* retryWarning) {
    auto makeHandle = [](uint64_t id) { return HandleType(id); };
    {
        // Search, removal and issue happen under one hold of the lock, so two threads can't take
        // the same cold image.
        ScopedLock const locked(lock);
        auto const match = std::find_if(cold.begin(), cold.end(), [&](std::unique_ptr<VulkanImage> const& image) {
            // Usage isn't compared: within one kind it follows from the format and the device, so
            // equal formats have equal usage. A change that lets usage vary for one format has to
            // add it here.
            return image->GetFormat() == format && image->GetSamples() == samples;
        });
        if (match != cold.end()) {
            std::unique_ptr<VulkanImage> reused = std::move(*match);
            // The move has left a null entry behind. It must go before the lock is released,
            // because the searches and GetStats dereference each entry.
            cold.erase(match);
            return table.Issue(std::move(reused), makeHandle);
        }
    }
    // The lock is free from here until the image is issued, so other threads can go on while the
    // device allocates.
    std::unique_ptr<VulkanImage> created = MakeImage(format, samples, usage);
    if (created == nullptr) {
        Logger& logger = Logger::Instance();
        if (logger.IsEnabled(LogLevel::Warning))
            logger.Print(LogLevel::Warning, retryWarning);
        // Called without the lock, since RecycleGarbage and CollectGarbage take it themselves. The
        // cold list isn't searched again afterwards; the second attempt makes a new image.
        groundsKeeper.ReclaimMemory();
        created = MakeImage(format, samples, usage);
        if (created == nullptr)
            return HandleType();
    }
    ScopedLock const locked(lock);
    return table.Issue(std::move(created), makeHandle);
}

ImageHandle ImageManager::CreateImage(ImageFormat const& format) {
    return CreateOfKind(images, coldImages, format, vk::SampleCountFlagBits::e1, GetSampledImageUsage(device, format),
                        "Image allocation failed, retrying after memory reclamation step.");
}

StorageImageHandle ImageManager::CreateStorageImage(ImageFormat const& format) {
    vk::ImageUsageFlags const usage =
        ImageUsage::eTransferSrc | ImageUsage::eTransferDst | ImageUsage::eSampled | ImageUsage::eStorage;
    return CreateOfKind(storageImages, coldStorageImages, format, vk::SampleCountFlagBits::e1, usage,
                        "Storage image allocation failed, retrying after memory reclamation step.");
}

MSAAImageHandle ImageManager::CreateMSAAImage(ImageFormat const& format, vk::SampleCountFlagBits samples) {
    // Vulkan lets transient attachment usage be combined only with attachment usages, so transfer,
    // sampled or storage bits can't be added here.
    vk::ImageUsageFlags const usage =
        ImageUsage::eTransientAttachment |
        (IsDepthFormat(format.format) ? ImageUsage::eDepthStencilAttachment : ImageUsage::eColorAttachment);
    return CreateOfKind(msaaImages, coldMSAAImages, format, samples, usage,
                        "MSAA Image allocation failed, retrying after memory reclamation step.");
}

VulkanImage* ImageManager::FindImageForHandle(ImageHandle const& handle) const {
    // The lock covers only the lookup. The pointer outlives it because RecycleGarbage removes only
    // entries that no handle refers to.
    ScopedLock const locked(lock);
    return images.Find(handle);
}

VulkanImage* ImageManager::FindImageForHandle(StorageImageHandle const& handle) const {
    ScopedLock const locked(lock);
    return storageImages.Find(handle);
}

VulkanImage* ImageManager::FindImageForHandle(MSAAImageHandle const& handle) const {
    ScopedLock const locked(lock);
    return msaaImages.Find(handle);
}

ImageHandle ImageManager::FindHandleForImage(VulkanImage const& image) const {
    ScopedLock const locked(lock);
    // The table is keyed by ID, so finding an image by its address takes a walk over all live
    // sampled images.
    for (auto const& [id, entry] : images.GetEntries()) {
        if (entry.object.get() == &image)
            return entry.key;
    }
    return ImageHandle();
}

VulkanSampler const* ImageManager::FindSampler(SamplerState const& state) const {
    auto const found = samplers.find(state);
    if (found != samplers.end())
        return found->second.get();
    Logger::Instance().Print(LogLevel::Error, "Failed retreiving sampler with config \"", state.ToString(), "\"");
    return nullptr;
}

ImageManager::Stats ImageManager::GetStats() const {
    // Held for the whole count, so an image on its way from a table to a cold list is neither
    // missed nor counted twice.
    ScopedLock const locked(lock);
    Stats stats;
    AddImages(images, stats.numHotImages, stats.hotImageMemory);
    AddImages(storageImages, stats.numHotImages, stats.hotImageMemory);
    // The wrapper sets point at images that the tables own, so a live wrapper counts as hot and as
    // a wrapper.
    AddImages(wrapperImages, stats.numWrapperImages, stats.wrapperImageMemory);
    AddImages(wrapperStorageImages, stats.numWrapperImages, stats.wrapperImageMemory);
    AddImages(coldImages, stats.numColdImages, stats.coldImageMemory);
    AddImages(coldStorageImages, stats.numColdImages, stats.coldImageMemory);
    return stats;
}

void ImageManager::RecycleGarbage() {
    ScopedLock const locked(lock);
    // A wrapper's image is destroyed rather than kept.
    auto releaseTo = [](std::set<VulkanImage const*>* wrappers, ImageList& cold) {
        return [wrappers, &cold](std::unique_ptr<VulkanImage> image) {
            // The erase both tests for a wrapper and forgets it. A pointer left in the set could
            // match a later image at the same address, which would then be destroyed instead of
            // kept. Returning early destroys the image with the parameter that owns it.
            if (wrappers != nullptr && wrappers->erase(image.get()) != 0)
                return;
            cold.push_back(std::move(image));
        };
    };
    images.ReleaseUnreferenced(releaseTo(&wrapperImages, coldImages));
    storageImages.ReleaseUnreferenced(releaseTo(&wrapperStorageImages, coldStorageImages));
    // Multisampled images have no wrapper set, so each released one goes cold.
    msaaImages.ReleaseUnreferenced(releaseTo(nullptr, coldMSAAImages));
}

void ImageManager::CollectGarbage() {
    // Images whose handles went away after the last RecycleGarbage are still in the tables and
    // aren't freed here.
    ScopedLock const locked(lock);
    DestroyAll(coldImages);
    DestroyAll(coldStorageImages);
    DestroyAll(coldMSAAImages);
}

}  // namespace kesh
