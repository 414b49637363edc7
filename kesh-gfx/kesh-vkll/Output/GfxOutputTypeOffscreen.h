#pragma once

#include "kesh-gfx/kesh-vkll/Output/GfxOutput.h"

#include <boost/container/small_vector.hpp>
#include <vulkan/vulkan.hpp>

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

namespace kesh {

class VulkanImage;
class VulkanLogicalDevice;

// The description of an offscreen output; every field may be changed before creation.
class GfxOutputCreateInfoOffscreen : public GfxOutputCreateInfo {
public:
    std::unique_ptr<GfxOutput> CreateOutput(VulkanLogicalDevice const& device) const override;

    GfxOutputTypeID outputType;
    uint16_t width = 0;
    uint16_t height = 0;
    vk::Format format = vk::Format::eB8G8R8A8Unorm;
    // Images handed out in turn, as a swapchain does.
    uint32_t imageCount = 2;
};

// A kind of output with images of its own and no window: one create-info of the size it
// was made with each time it is asked. For rendering that no window shows, and for the
// engine's tests, which need no X server for it.
class GfxOutputTypeOffscreen : public GfxOutputType {
public:
    GfxOutputTypeOffscreen(uint16_t outputWidth, uint16_t outputHeight) : width(outputWidth), height(outputHeight) {}

    std::vector<std::unique_ptr<GfxOutputCreateInfo>> EnumerateOutputs(GfxOutputTypeID self) override;

private:
    uint16_t width;
    uint16_t height;
};

// An output that renders into its own images in turn, each left in TransferSrcOptimal for
// whoever reads it back. Nothing waits for its images, so it hands out no ready semaphore.
// The image acquired stays the frame's until it is released with `present`, as with a
// swapchain. The counts may be read from any thread.
class GfxOutputOffscreen : public GfxOutput {
public:
    // Null, after the image's error line, when an image can't be made.
    static std::unique_ptr<GfxOutputOffscreen> Create(VulkanLogicalDevice const& device,
                                                      GfxOutputCreateInfoOffscreen const& info);
    ~GfxOutputOffscreen() override;

    std::optional<GfxOutputImage> AcquireImage() override;
    void ReleaseImage(bool present) override;
    uint16_t GetWidth() const override { return width; }
    uint16_t GetHeight() const override { return height; }

    VulkanImage const& GetImage(size_t index) const { return *images[index]; }
    size_t GetImageCount() const { return images.size(); }
    // Releases with and without `present`.
    uint64_t GetPresentedCount() const { return presented.load(std::memory_order_relaxed); }
    uint64_t GetKeptCount() const { return kept.load(std::memory_order_relaxed); }

private:
    static constexpr uint32_t kNoImage = 0xFFFFFFFF;

    GfxOutputOffscreen(VulkanLogicalDevice const& device, GfxOutputCreateInfoOffscreen const& info);

    VulkanLogicalDevice const& device;
    uint16_t width;
    uint16_t height;
    boost::container::small_vector<std::unique_ptr<VulkanImage>, 3> images;
    // Render thread only.
    uint32_t heldImage = kNoImage;
    uint32_t nextImage = 0;
    std::atomic<uint64_t> presented{0};
    std::atomic<uint64_t> kept{0};
};

}  // namespace kesh
