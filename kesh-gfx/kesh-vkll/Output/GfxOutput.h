#pragma once

#include "kesh-gfx/kesh-vkll/Utils/SlotMap.h"

#include <vulkan/vulkan.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace kesh {

class VulkanImage;
class VulkanLogicalDevice;
class VulkanSemaphore;

struct GfxOutputTag;
struct GfxOutputTypeTag;
// The key of a live output in the output manager; {0, 0} names none.
using GfxOutputID = SlotKey<GfxOutputTag>;
// The key of a registered output type; {0, 0} names none.
using GfxOutputTypeID = SlotKey<GfxOutputTypeTag>;

// Hashes the index, then the generation, into a seed that starts at 0, each step
// seed ^= value + 0x9e3779b9 + (seed << 6) + (seed >> 2).
struct GfxOutputIDHash {
    size_t operator()(GfxOutputID const& id) const {
        uint64_t seed = 0;
        for (uint64_t const value : {id.index, id.generation})
            seed ^= value + 0x9e3779b9u + (seed << 6) + (seed >> 2);
        return static_cast<size_t>(seed);
    }
};

// What one output contributes to a frame.
struct GfxOutputImage {
    VulkanImage const* image = nullptr;
    // Signalled by the renderer when it has written the image; presentation waits on it.
    // Null when nothing waits for the image (offscreen outputs).
    VulkanSemaphore const* readySemaphore = nullptr;
    // The layout the image must have when the frame ends.
    vk::ImageLayout finalLayout = vk::ImageLayout::eUndefined;
    // The queue family that takes the image after rendering.
    uint64_t consumerQueueFamily = 0;
    // The output's content scale.
    float scale = 1.0f;
    // Showing the image waits for the display to take it (FIFO presentation), which paces
    // whoever renders into the output.
    bool pacedByPresentation = false;
};

// The images of one frame: entry i of `ids` delivered entry i of `images`.
struct GfxFrameOutputImages {
    void AddOutputImage(GfxOutputID const& id, GfxOutputImage const& image) {
        ids.push_back(id);
        images.push_back(image);
    }

    std::vector<GfxOutputID> ids;
    std::vector<GfxOutputImage> images;
};

// A live output: something the renderer draws into every frame. The output manager calls
// AcquireImage and ReleaseImage on the render thread under its read lock; the destructor
// runs on the main thread.
class GfxOutput {
public:
    virtual ~GfxOutput() = default;
    // The image to render into this frame; empty when the output has none this frame.
    virtual std::optional<GfxOutputImage> AcquireImage() = 0;
    // Once after rendering for every image AcquireImage returned in the frame: `present`
    // when the frame was rendered and the image is to be shown.
    virtual void ReleaseImage(bool present) = 0;
    // The size in pixels.
    virtual uint16_t GetWidth() const = 0;
    virtual uint16_t GetHeight() const = 0;
};

// The description of one output that can be made; callers may change its settings before
// they hand it to the manager.
class GfxOutputCreateInfo {
public:
    virtual ~GfxOutputCreateInfo() = default;
    // The new output, or null when it can't be made.
    virtual std::unique_ptr<GfxOutput> CreateOutput(VulkanLogicalDevice const& device) const = 0;
};

// A kind of output.
class GfxOutputType {
public:
    virtual ~GfxOutputType() = default;
    // One create-info for each output of this kind that can be made now; `self` is the ID
    // the type was registered with, for the create-infos to record.
    virtual std::vector<std::unique_ptr<GfxOutputCreateInfo>> EnumerateOutputs(GfxOutputTypeID self) = 0;
};

// Short-lived objects of the caller that look at one output (GfxOutputManager::VisitOutput).
class GfxOutputManagerVisitor {
public:
    virtual void Visit(GfxOutput& output) = 0;

protected:
    ~GfxOutputManagerVisitor() = default;
};

}  // namespace kesh
