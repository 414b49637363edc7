#pragma once

#include "kesh-gfx/kesh-vkengine/Handle.h"
#include "kesh-gfx/kesh-vkll/Utils/ImageFormat.h"

#include <vulkan/vulkan.hpp>

#include <cstdint>
#include <memory>

namespace kesh {

class ImageManager;
class VulkanImage;
class VulkanSemaphore;

// An image that lives only inside the frame graph. Its image is created when a pass first
// writes it.
struct InternalAttachment {
    ImageFormat format;
    ImageHandle image;
};

// An image that leaves the frame, such as a swap-chain image. Move-only: it owns the
// semaphore that links the graphics queue's release of the image to the transfer queue's
// acquire, present only when the image goes to a transfer family other than the graphics one.
struct ExternalOutputImage {
    // Borrowed; its owner keeps it alive until the frame has been recycled.
    VulkanImage const* image = nullptr;
    // Signalled by the frame's last submission once the image is ready; may be null.
    VulkanSemaphore const* signalSemaphore = nullptr;
    // Undefined, ShaderReadOnlyOptimal, TransferSrcOptimal or PresentSrcKHR.
    vk::ImageLayout finalLayout = vk::ImageLayout::eUndefined;
    uint64_t consumerQueueFamily = 0;
    std::unique_ptr<VulkanSemaphore> releaseAcquireSemaphore;

    ExternalOutputImage();
    ExternalOutputImage(ExternalOutputImage&&);
    ExternalOutputImage& operator=(ExternalOutputImage&&);
    ~ExternalOutputImage();
};

enum class ImageStatusKind : uint32_t {
    InputImage = 0,
    InputStorageImage = 1,
    InternalAttachment = 2,
    InternalStorageImage = 3,
    ExternalOutput = 4,
};

// The frame graph's record of one image. Every member exists side by side; the kind says
// which are in use. The graph keeps its records from frame to frame and resets them in place,
// so that a frame reused over and over makes no heap allocation.
struct ImageStatus {
    // The handle of an input image or an internal attachment; an empty handle for the others.
    ImageHandle const& GetImageHandle() const;
    // The handle of an input storage image or an internal storage image; an empty handle for
    // the others.
    StorageImageHandle const& GetStorageImageHandle() const;
    // The image: an external output's own, the others' through the image manager; null when
    // the handle resolves to nothing (an attachment no pass has written yet).
    VulkanImage const* GetImage(ImageManager const& imageManager) const;

    // Becomes an internal attachment of the format with no image yet, or the external output
    // (taken over), in the Undefined layout.
    void AssignInternalAttachment(ImageFormat const& format);
    void AssignExternalOutput(ExternalOutputImage&& output);
    // Lets go of every handle and of the release/acquire semaphore without allocating.
    void Release();

    ImageStatusKind kind = ImageStatusKind::InternalAttachment;
    // The layout the image is in where the recording has got to.
    vk::ImageLayout currentLayout = vk::ImageLayout::eUndefined;
    ImageHandle inputImage;
    vk::ImageLayout inputRestoreLayout = vk::ImageLayout::eUndefined;
    StorageImageHandle inputStorageImage;
    vk::ImageLayout inputStorageRestoreLayout = vk::ImageLayout::eUndefined;
    InternalAttachment attachment;
    ImageFormat storageFormat;
    StorageImageHandle storageImage;
    ExternalOutputImage external;
};

}  // namespace kesh
