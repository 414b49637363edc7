#pragma once

#include "kesh-core/String.h"
#include "kesh-core/Threading/CriticalSection.h"
#include "kesh-gfx/kesh-vkengine/GarbageBin.h"
#include "kesh-gfx/kesh-vkengine/Handle.h"
#include "kesh-gfx/kesh-vkengine/HandleTable.h"
#include "kesh-gfx/kesh-vkll/Samplers/ISamplerSource.h"
#include "kesh-gfx/kesh-vkll/Utils/ImageFormat.h"
#include "kesh-gfx/kesh-vkll/Utils/SamplerState.h"

#include <vulkan/vulkan.hpp>

#include <cstdint>
#include <memory>
#include <set>
#include <unordered_map>
#include <vector>

namespace kesh {

class GroundsKeeper;
class VulkanImage;
class VulkanLogicalDevice;
class VulkanSampler;

// Every image the renderer makes for itself, behind three handle kinds (sampled, storage and
// multisampled images, each with its own IDs from 1), and one sampler per sampler state.
// Images whose handles are all gone go cold in RecycleGarbage and are reused by the next
// request of the same kind and exactly equal format (and sample count), oldest first;
// CollectGarbage frees the cold ones. Any thread: one lock guards the tables, held only for
// the cold-list search and the insertion, never while an image is made; the samplers never
// change after Create and are found without it.
class ImageManager final : private GarbageBin, public ISamplerSource {
public:
    // Multisampled images are counted nowhere.
    struct Stats {
        uint64_t numHotImages = 0;
        uint64_t hotImageMemory = 0;
        uint64_t numWrapperImages = 0;
        uint64_t wrapperImageMemory = 0;
        uint64_t numColdImages = 0;
        uint64_t coldImageMemory = 0;

        // Six lines ("Num Hot Images: <n>", "Hot Image Memory (MB): <MB>", ...), no newline
        // after the last.
        String ToString() const;
    };

    // One sampler per sampler state, all made here, logged under "Creating new ImageManager".
    // Null, after an error line, when the device allows fewer samplers than there are states,
    // or when a sampler can't be made.
    static std::unique_ptr<ImageManager> Create(VulkanLogicalDevice const& device, GroundsKeeper& groundsKeeper);

    // Unregisters, then destroys every image, live or cold, and every sampler.
    ~ImageManager();
    ImageManager(ImageManager const&) = delete;
    ImageManager& operator=(ImageManager const&) = delete;

    // A cold image of an equal format, else a new one (made once more after the memory
    // reclamation step when the first attempt fails); the empty handle when both fail.
    ImageHandle CreateImage(ImageFormat const& format);
    StorageImageHandle CreateStorageImage(ImageFormat const& format);
    MSAAImageHandle CreateMSAAImage(ImageFormat const& format, vk::SampleCountFlagBits samples);

    // The image behind a live handle; null otherwise. Valid while the handle is held.
    VulkanImage* FindImageForHandle(ImageHandle const& handle) const;
    VulkanImage* FindImageForHandle(StorageImageHandle const& handle) const;
    VulkanImage* FindImageForHandle(MSAAImageHandle const& handle) const;
    // A new reference to the handle of a live sampled image; the empty handle for any other.
    ImageHandle FindHandleForImage(VulkanImage const& image) const;

    // Null, after "Failed retreiving sampler with config "<state>"", for a state without a
    // sampler.
    VulkanSampler const* FindSampler(SamplerState const& state) const override;

    Stats GetStats() const;

    // Usage of a new sampled image of the format: depth-stencil attachment for the five depth
    // formats; transfer destination and sampled for compressed formats, with transfer source
    // when a mip chain is asked for and the device can blit and filter the format; transfer
    // source and destination, sampled and colour attachment for every other format.
    static vk::ImageUsageFlags GetSampledImageUsage(VulkanLogicalDevice const& device, ImageFormat const& format);

private:
    using ImageList = std::vector<std::unique_ptr<VulkanImage>>;

    ImageManager(VulkanLogicalDevice const& device, GroundsKeeper& groundsKeeper);

    // Sampled, storage and multisampled images in that order: an image whose handles are
    // gone goes cold, or is destroyed when it is a wrapper.
    void RecycleGarbage() override;
    // Destroys every cold image; live ones stay.
    void CollectGarbage() override;

    // The shared procedure of the three creations.
    template <typename HandleType>
    HandleType CreateOfKind(HandleTable<HandleType, VulkanImage>& table, ImageList& cold, ImageFormat const& format,
                            vk::SampleCountFlagBits samples, vk::ImageUsageFlags usage, char const* retryWarning);
    // A new image with its memory and views, or null; no lock held.
    std::unique_ptr<VulkanImage> MakeImage(ImageFormat const& format, vk::SampleCountFlagBits samples,
                                           vk::ImageUsageFlags usage) const;

    VulkanLogicalDevice const& device;
    GroundsKeeper& groundsKeeper;
    CriticalSection lock;

    HandleTable<ImageHandle, VulkanImage> images;
    std::set<VulkanImage const*> wrapperImages;
    ImageList coldImages;

    HandleTable<StorageImageHandle, VulkanImage> storageImages;
    std::set<VulkanImage const*> wrapperStorageImages;
    ImageList coldStorageImages;

    HandleTable<MSAAImageHandle, VulkanImage> msaaImages;
    ImageList coldMSAAImages;

    // Filled by Create, never changed afterwards.
    std::unordered_map<SamplerState, std::unique_ptr<VulkanSampler>> samplers;
};

}  // namespace kesh
