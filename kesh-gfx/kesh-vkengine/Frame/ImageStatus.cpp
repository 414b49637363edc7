/*
 * Looks up and resets the frame graph's image records, where the kind decides which members count.
 * The handle getters switch on it and answer with a shared empty handle when the kind has none of
 * that type; GetImage resolves through them, except for an external output. Both Assign methods
 * call Release before they set the new kind.
 */
#include "kesh-gfx/kesh-vkengine/Frame/ImageStatus.h"

#include "kesh-gfx/kesh-vkengine/ImageManager.h"
#include "kesh-gfx/kesh-vkll/Device/VulkanSemaphore.h"
#include "kesh-gfx/kesh-vkll/Images/VulkanImage.h"

namespace kesh {

namespace {

// Assigning a copy of these lets go of a handle without the fresh counter that an empty
// handle of its own would allocate.
ImageHandle const& EmptyImageHandle() {
    // Built on the first call and shared from then on, which also lets the getters return it by
    // reference.
    static ImageHandle const empty;
    return empty;
}

StorageImageHandle const& EmptyStorageImageHandle() {
    static StorageImageHandle const empty;
    return empty;
}

}  // namespace

// Defaulted here, where VulkanSemaphore is a complete type: the unique_ptr member needs that to
// delete it, and the header only declares the class.
ExternalOutputImage::ExternalOutputImage() = default;
ExternalOutputImage::ExternalOutputImage(ExternalOutputImage&&) = default;
ExternalOutputImage& ExternalOutputImage::operator=(ExternalOutputImage&&) = default;
ExternalOutputImage::~ExternalOutputImage() = default;

ImageHandle const& ImageStatus::GetImageHandle() const {
    // Every kind is listed and there is no default, so a compiler can warn when a new kind is left
    // out.
    switch (kind) {
    case ImageStatusKind::InputImage:
        return inputImage;
    case ImageStatusKind::InternalAttachment:
        return attachment.image;
    case ImageStatusKind::InputStorageImage:
    case ImageStatusKind::InternalStorageImage:
    case ImageStatusKind::ExternalOutput:
        break;
    }
    return EmptyImageHandle();
}

StorageImageHandle const& ImageStatus::GetStorageImageHandle() const {
    switch (kind) {
    case ImageStatusKind::InputStorageImage:
        return inputStorageImage;
    case ImageStatusKind::InternalStorageImage:
        return storageImage;
    case ImageStatusKind::InputImage:
    case ImageStatusKind::InternalAttachment:
    case ImageStatusKind::ExternalOutput:
        break;
    }
    return EmptyStorageImageHandle();
}

VulkanImage const* ImageStatus::GetImage(ImageManager const& imageManager) const {
    switch (kind) {
    case ImageStatusKind::InputImage:
    case ImageStatusKind::InternalAttachment:
        return imageManager.FindImageForHandle(GetImageHandle());
    case ImageStatusKind::InputStorageImage:
    case ImageStatusKind::InternalStorageImage:
        return imageManager.FindImageForHandle(GetStorageImageHandle());
    // An external output has no handle, so the image manager isn't asked.
    case ImageStatusKind::ExternalOutput:
        return external.image;
    }
    return nullptr;
}

void ImageStatus::AssignInternalAttachment(ImageFormat const& format) {
    // Without this, a reused record would keep its former image and GetImage would return that for
    // the new attachment.
    Release();
    kind = ImageStatusKind::InternalAttachment;
    currentLayout = vk::ImageLayout::eUndefined;
    attachment.format = format;
}

void ImageStatus::AssignExternalOutput(ExternalOutputImage&& output) {
    Release();
    kind = ImageStatusKind::ExternalOutput;
    currentLayout = vk::ImageLayout::eUndefined;
    external = std::move(output);
}

// Kind, layouts and formats keep their old values, so the record means nothing until it is
// assigned again.
void ImageStatus::Release() {
    inputImage = EmptyImageHandle();
    inputStorageImage = EmptyStorageImageHandle();
    attachment.image = EmptyImageHandle();
    storageImage = EmptyStorageImageHandle();
    // Destroys the semaphore, so GPU work that uses it must have finished.
    external.releaseAcquireSemaphore.reset();
    external.image = nullptr;
    external.signalSemaphore = nullptr;
}

}  // namespace kesh
