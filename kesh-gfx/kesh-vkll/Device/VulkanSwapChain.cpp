/*
 * Builds the swapchain of an X11 window and runs its cycle of acquiring and presenting images.
 * Create works in steps that rely on earlier ones: surface, present family, capabilities, format,
 * present mode and extent, then the swapchain, its image wrappers and its synchronization objects.
 * AcquireImage hands out an image with the semaphore that rendering must signal, and ReleaseImage
 * presents the image once that semaphore is signalled. heldImage ties the two together: it holds
 * the index of an image that was acquired but not yet given to Present.
 */
#include "kesh-gfx/kesh-vkll/Device/VulkanSwapChain.h"

#include "kesh-core/Check.h"
#include "kesh-core/Logging/Logger.h"
#include "kesh-core/Logging/ScopedLog.h"
#include "kesh-gfx/kesh-vkll/Device/VulkanEnumeration.h"
#include "kesh-gfx/kesh-vkll/Device/VulkanFence.h"
#include "kesh-gfx/kesh-vkll/Device/VulkanInstance.h"
#include "kesh-gfx/kesh-vkll/Device/VulkanLogicalDevice.h"
#include "kesh-gfx/kesh-vkll/Device/VulkanPhysicalDevice.h"
#include "kesh-gfx/kesh-vkll/Device/VulkanQueueFamily.h"
#include "kesh-gfx/kesh-vkll/Device/VulkanSemaphore.h"
#include "kesh-gfx/kesh-vkll/Images/VulkanImage.h"
#include "kesh-gfx/kesh-vkll/Utils/ImageFormat.h"

// Xlib and the Xlib surface's declarations come after Vulkan-Hpp, whose names its macros
// would replace; this file uses none of those macros.
#include <X11/Xlib.h>
#include <vulkan/vulkan_xlib.h>
#undef None
#undef Bool
#undef Status
#undef Success
#undef Always
#undef True
#undef False

#include <algorithm>
#include <vector>

namespace kesh {

namespace {

// Tried after the caller's own formats, which also means that the candidate list is never empty.
constexpr vk::SurfaceFormatKHR kFallbackFormat{vk::Format::eB8G8R8A8Unorm, vk::ColorSpaceKHR::eSrgbNonlinear};

}  // namespace

std::unique_ptr<VulkanSwapChain> VulkanSwapChain::Create(Logger& logger, VulkanLogicalDevice const& device,
                                                         PresentMode presentMode,
                                                         ArrayProxy<vk::SurfaceFormatKHR const> preferred,
                                                         NativeSurface const& window) {
    ScopedLog scope(logger, LogLevel::Info, "Creating swapchain");
    // The destructor of a half-made swapchain destroys what exists, the surface included.
    std::unique_ptr<VulkanSwapChain> created(new VulkanSwapChain(device));
    if (!created->CreateSurface(logger, window))
        return nullptr;

    VulkanPhysicalDevice const& physical = *device.physicalDevice;
    vk::DispatchLoaderDynamic const& d = device.GetDispatcher();
    // Whether a queue family can present depends on the surface, so this can be asked only once
    // the surface exists.
    std::optional<size_t> const family = physical.FindPresentQueueFamilyIndex(created->surface);
    if (!family) {
        logger.Print(LogLevel::Error, "The selected gpu does not support presenting to this window, cannot create swapchain.");
        return nullptr;
    }
    created->presentQueueFamily = *family;

    // The capabilities stay in the object because the extent, the image count, the transform and
    // the image usage are all derived from them further on.
    vk::Result result = physical.handle.getSurfaceCapabilitiesKHR(created->surface, &created->capabilities, d);
    if (result != vk::Result::eSuccess) {
        logger.Print(LogLevel::Error, "Failed querying for surface capibilities, cannot create swapchain. Error: ",
                     vk::to_string(result));
        return nullptr;
    }

    {
        ScopedLog choosing(logger, LogLevel::Info, "Choosing swapchain surface format");
        std::vector<vk::SurfaceFormatKHR> supported;
        // Vulkan lists such data through a count and an array pointer. The lambda binds the
        // surface and the dispatcher and leaves those two to FetchAll.
        result = VulkanEnumeration::FetchAll(supported, [&](uint32_t* count, vk::SurfaceFormatKHR* formats) {
            return physical.handle.getSurfaceFormatsKHR(created->surface, count, formats, d);
        });
        if (result != vk::Result::eSuccess) {
            logger.Print(LogLevel::Error,
                         "Failed querying for supported surface formats, cannot create swapchain. Error: ",
                         vk::to_string(result));
            return nullptr;
        }
        std::optional<vk::SurfaceFormatKHR> const format = ChooseSurfaceFormat(logger, choosing, preferred, supported);
        if (!format)
            return nullptr;
        created->surfaceFormat = *format;
    }

    {
        ScopedLog choosing(logger, LogLevel::Info, "Choosing swapchain present mode");
        std::vector<vk::PresentModeKHR> supported;
        result = VulkanEnumeration::FetchAll(supported, [&](uint32_t* count, vk::PresentModeKHR* modes) {
            return physical.handle.getSurfacePresentModesKHR(created->surface, count, modes, d);
        });
        if (result != vk::Result::eSuccess) {
            logger.Print(LogLevel::Error,
                         "Failed querying for supported surface present modes, cannot create swapchain. Error: ",
                         vk::to_string(result));
            return nullptr;
        }
        std::optional<vk::PresentModeKHR> const mode = ChoosePresentMode(logger, choosing, presentMode, supported);
        if (!mode)
            return nullptr;
        created->presentMode = *mode;
    }

    std::optional<vk::Extent2D> const extent = ChooseExtent(logger, created->capabilities);
    if (!extent)
        return nullptr;
    created->extent = *extent;

    // The order counts: the wrappers need the swapchain's images, and the semaphores are counted
    // by the wrappers. The first step that fails keeps the later ones from running.
    if (!created->CreateSwapchain(logger, ChooseImageCount(created->capabilities)) || !created->WrapImages(logger) ||
        !created->CreateSynchronization(logger))
        return nullptr;
    scope.Close(LogLevel::Info, "Successfully created swapchain");
    return created;
}

VulkanSwapChain::VulkanSwapChain(VulkanLogicalDevice const& owner) : device(&owner) {}

VulkanSwapChain::~VulkanSwapChain() {
    // The GPU may still be using the images and semaphores, and Vulkan forbids destroying them
    // while it does.
    device->WaitIdle();
    acquireFence.reset();
    readySemaphores.clear();
    // The wrappers go before the swapchain, which owns the images behind them, and the swapchain
    // goes before its surface, as Vulkan demands. In a half-made object the containers may be
    // empty and the handles null, so each step copes with having nothing to destroy.
    images.clear();
    vk::DispatchLoaderDynamic const& d = device->GetDispatcher();
    if (swapchain != VK_NULL_HANDLE)
        d.vkDestroySwapchainKHR(device->device, swapchain, nullptr);
    if (surface != VK_NULL_HANDLE)
        d.vkDestroySurfaceKHR(device->physicalDevice->instance->instance, surface, nullptr);
}

bool VulkanSwapChain::CreateSurface(Logger& logger, NativeSurface const& window) {
    VulkanInstance const& instance = *device->physicalDevice->instance;
    // The instance's dispatcher is built without the platform's surface commands, so that
    // no other file sees Xlib; the one command needed here is looked up by name.
    auto const createSurface = reinterpret_cast<PFN_vkCreateXlibSurfaceKHR>(
        instance.dispatcher.vkGetInstanceProcAddr(instance.instance, "vkCreateXlibSurfaceKHR"));
    // Stands when the lookup finds no command, so a missing surface extension takes the same error
    // path as a refused creation.
    VkResult result = VK_ERROR_EXTENSION_NOT_PRESENT;
    if (createSurface != nullptr) {
        VkXlibSurfaceCreateInfoKHR info{};
        info.sType = VK_STRUCTURE_TYPE_XLIB_SURFACE_CREATE_INFO_KHR;
        info.dpy = window.display;
        info.window = window.window;
        result = createSurface(instance.instance, &info, nullptr, &surface);
    }
    if (result != VK_SUCCESS) {
        // Null tells the destructor that there is no surface to destroy.
        surface = VK_NULL_HANDLE;
        logger.Print(LogLevel::Error, "Failed creating X11 window surface handle, error: ",
                     vk::to_string(static_cast<vk::Result>(result)));
        return false;
    }
    return true;
}

// Reads the surface, capabilities, format, extent and present mode from the members, so Create
// must have filled them all before. The count passed on is a minimum: the driver may make more
// images, which is why WrapImages asks for the real list.
bool VulkanSwapChain::CreateSwapchain(Logger& logger, uint32_t imageCount) {
    VkSwapchainCreateInfoKHR info{};
    info.sType = VK_STRUCTURE_TYPE_SWAPCHAIN_CREATE_INFO_KHR;
    info.surface = surface;
    info.minImageCount = imageCount;
    info.imageFormat = static_cast<VkFormat>(surfaceFormat.format);
    info.imageColorSpace = static_cast<VkColorSpaceKHR>(surfaceFormat.colorSpace);
    info.imageExtent = extent;
    info.imageArrayLayers = 1;
    // Kept in a member because WrapImages must describe the images with the same usage they were
    // created with.
    imageUsage = ChooseImageUsage(capabilities);
    info.imageUsage = static_cast<VkImageUsageFlags>(imageUsage);
    // In exclusive mode an image belongs to one queue family at a time, so use on another family
    // needs an ownership transfer to keep its contents.
    info.imageSharingMode = VK_SHARING_MODE_EXCLUSIVE;
    // Passing the surface's current transform means that the presentation engine applies no
    // further rotation or mirroring.
    info.preTransform = static_cast<VkSurfaceTransformFlagBitsKHR>(capabilities.currentTransform);
    info.compositeAlpha = VK_COMPOSITE_ALPHA_OPAQUE_BIT_KHR;
    info.presentMode = static_cast<VkPresentModeKHR>(presentMode);
    // Lets the presentation engine drop pixels that other windows cover, so the contents of hidden
    // areas can't be relied on.
    info.clipped = VK_TRUE;
    info.oldSwapchain = VK_NULL_HANDLE;
    VkResult const result = device->GetDispatcher().vkCreateSwapchainKHR(device->device, &info, nullptr, &swapchain);
    if (result != VK_SUCCESS) {
        // As with the surface, null keeps the destructor from destroying a swapchain that was
        // never made.
        swapchain = VK_NULL_HANDLE;
        logger.Print(LogLevel::Error, "Swapchain creation failed. Error: ", vk::to_string(static_cast<vk::Result>(result)));
        return false;
    }
    return true;
}

bool VulkanSwapChain::WrapImages(Logger& logger) {
    vk::DispatchLoaderDynamic const& d = device->GetDispatcher();
    std::vector<VkImage> handles;
    vk::Result const result = VulkanEnumeration::FetchAll(handles, [&](uint32_t* count, VkImage* out) {
        return static_cast<vk::Result>(d.vkGetSwapchainImagesKHR(device->device, swapchain, count, out));
    });
    if (result != vk::Result::eSuccess) {
        logger.Print(LogLevel::Error, "Failed retreiving swapchain images.");
        return false;
    }
    ImageFormat format;
    format.dimension = ImageDimension::Image2D;
    format.width = extent.width;
    format.height = extent.height;
    format.format = surfaceFormat.format;
    // Vulkan's image index is the position in this list. The wrappers keep that order, so an
    // acquired index can be used directly on `images` and `readySemaphores`.
    images.resize(handles.size());
    for (size_t i = 0; i < handles.size(); ++i) {
        images[i] = std::make_unique<VulkanImage>(*device, format, vk::Image(handles[i]), imageUsage);
        // A failure leaves the remaining entries null; Create then discards the whole object.
        if (!images[i]->CreateImageViews()) {
            logger.Print(LogLevel::Error, "Failed creating swap chain image wrapper.");
            return false;
        }
    }
    return true;
}

bool VulkanSwapChain::CreateSynchronization(Logger& logger) {
    // One semaphore per image, not per frame: a present may still be waiting on an image's
    // semaphore until that same image is acquired again.
    readySemaphores.resize(images.size());
    for (std::unique_ptr<VulkanSemaphore>& semaphore : readySemaphores) {
        semaphore = VulkanSemaphore::Create(*device);
        if (!semaphore) {
            logger.Print(LogLevel::Error, "Failed creating frame synchronization primitives.");
            return false;
        }
    }
    // A single fence is enough, because AcquireImage waits for it whenever Vulkan hands out an
    // image and resets it before asking for the next.
    acquireFence = VulkanFence::Create(*device, false);
    if (!acquireFence) {
        logger.Print(LogLevel::Error, "Failed creating frame synchronization primitives.");
        return false;
    }
    return true;
}

bool VulkanSwapChain::AcquireImage(VulkanImage const*& image, VulkanSemaphore const*& readySemaphore) {
    // An image is still held after a release without presenting or after a suboptimal acquire. It
    // is handed out again with its semaphore, and Vulkan is not asked for a second one.
    if (heldImage != kNoImage) {
        image = images[heldImage].get();
        readySemaphore = readySemaphores[heldImage].get();
        return true;
    }
    // Vulkan requires an unsignalled fence for an acquire, and the previous acquire left this one
    // signalled.
    acquireFence->Reset();
    // The index is kept only when Vulkan hands out an image: after a failure its value is
    // undefined, and a later call would return it as held.
    uint32_t index = kNoImage;
    // The longest timeout makes the call block until an image is available. The fence takes the
    // place of a semaphore, so the wait happens on the CPU.
    vk::Result const result = static_cast<vk::Result>(device->GetDispatcher().vkAcquireNextImageKHR(
        device->device, swapchain, UINT64_MAX, VK_NULL_HANDLE, acquireFence->GetHandle(), &index));
    switch (result) {
        case vk::Result::eSuccess:
            // Waits until the image is really free, so rendering needs no semaphore for it.
            acquireFence->WaitForTrigger();
            heldImage = index;
            image = images[index].get();
            readySemaphore = readySemaphores[index].get();
            return true;
        case vk::Result::eSuboptimalKHR:
            // Suboptimal still hands out an image and signals the fence, so both are dealt with as
            // on success. The caller gets false with its outputs untouched; if it calls again, it
            // receives this image through the held path at the top.
            acquireFence->WaitForTrigger();
            heldImage = index;
            Logger::Instance().Print(LogLevel::Debug, "Failed acquiring swapchain image, error: ", vk::to_string(result), ".");
            return false;
        // No image was handed out, so heldImage stays empty and there is no fence signal to wait
        // for.
        case vk::Result::eErrorOutOfDateKHR:
            Logger::Instance().Print(LogLevel::Debug, "Failed acquiring swapchain image, error: ", vk::to_string(result), ".");
            return false;
        default:
            Logger::Instance().Print(LogLevel::Warning, "Failed acquiring swapchain image, error: ", vk::to_string(result),
                                     ".");
            return false;
    }
}

bool VulkanSwapChain::IsPacedByPresentation() const {
    // The two FIFO modes show images at the display's refresh, so a full queue holds the renderer
    // back. The other modes don't pace it this way, and on a CPU device even FIFO isn't counted
    // on.
    if (presentMode != vk::PresentModeKHR::eFifo && presentMode != vk::PresentModeKHR::eFifoRelaxed)
        return false;
    // Measured with lavapipe on Xvfb: FIFO, FIFO relaxed and immediate presentation alike let
    // a small window render 110 to 150 frames a second, one core busy.
    return device->physicalDevice->properties.properties.deviceType != vk::PhysicalDeviceType::eCpu;
}

bool VulkanSwapChain::ReleaseImage(bool present) {
    KESH_CHECK(heldImage != kNoImage, "VulkanSwapChain::ReleaseImage without an acquired image");
    // The image stays held, so the next AcquireImage returns the same one.
    if (!present)
        return true;
    vk::Semaphore const wait = readySemaphores[heldImage]->GetHandle();
    vk::SwapchainKHR const presented(swapchain);
    // The info stores pointers to `wait`, `presented` and heldImage, not copies. heldImage may
    // therefore be cleared only after Present has returned.
    vk::PresentInfoKHR const info(wait, presented, heldImage);
    // Relies on the device having opened at least one queue in the present family.
    VulkanQueue& queue = *device->queueFamilies[presentQueueFamily]->queues.front();
    vk::Result const result = queue.Present(info);
    // Cleared whatever the result, so a failed present is not repeated with this image and the
    // next AcquireImage asks Vulkan for a new one.
    heldImage = kNoImage;
    if (result == vk::Result::eSuccess)
        return true;
    // Both results are ordinary when a window changes size, so they are logged only at debug
    // level. They still return false, although a suboptimal image was presented.
    bool const expected = result == vk::Result::eErrorOutOfDateKHR || result == vk::Result::eSuboptimalKHR;
    Logger::Instance().Print(expected ? LogLevel::Debug : LogLevel::Warning, "Failed presenting swapchain image, error: ",
                             vk::to_string(result), ".");
    return false;
}

// The candidates' order decides, not the driver's. With A and B preferred and the driver listing
// C, B and A, the result is A. Format and color space must both match, so a preferred format
// listed only with another color space doesn't count.
std::optional<vk::SurfaceFormatKHR> VulkanSwapChain::ChooseSurfaceFormat(Logger& logger, ScopedLog& scope,
                                                                         ArrayProxy<vk::SurfaceFormatKHR const> preferred,
                                                                         std::span<vk::SurfaceFormatKHR const> supported) {
    if (supported.empty()) {
        scope.Close(LogLevel::Error, "No supported surface format found.");
        return std::nullopt;
    }
    std::vector<vk::SurfaceFormatKHR> candidates(preferred.begin(), preferred.end());
    candidates.push_back(kFallbackFormat);
    // A single undefined entry is how a driver says that it accepts any format. The first
    // candidate is then taken unchecked; without preferred formats that is the fallback.
    if (supported.size() == 1 && supported.front().format == vk::Format::eUndefined) {
        scope.Close(LogLevel::Info, "GPU has no preference, selecting preferred format.");
        return candidates.front();
    }
    for (vk::SurfaceFormatKHR const& candidate : candidates) {
        if (std::find(supported.begin(), supported.end(), candidate) != supported.end()) {
            logger.Print(LogLevel::Info, "Using preferred format ", vk::to_string(candidate.format), " and colorspace ",
                         vk::to_string(candidate.colorSpace), ".");
            return candidate;
        }
    }
    // Nothing wanted is on offer, so the driver's first entry is used rather than giving up. The
    // result can then have a format the caller never named, so later code must read surfaceFormat.
    vk::SurfaceFormatKHR const first = supported.front();
    logger.Print(LogLevel::Warning, "Preferred format not supported, using format ", vk::to_string(first.format),
                 " and colorspace ", vk::to_string(first.colorSpace), ".");
    return first;
}

// Gives no mode only when the driver lists none; an unavailable wish ends in Fifo with a warning,
// so the mode in use may differ from the one asked for.
std::optional<vk::PresentModeKHR> VulkanSwapChain::ChoosePresentMode(Logger& logger, ScopedLog& scope, PresentMode wish,
                                                                     std::span<vk::PresentModeKHR const> supported) {
    if (supported.empty()) {
        scope.Close(LogLevel::Error, "Failed creating swapchain, we require at least one supported present mode.");
        return std::nullopt;
    }
    vk::PresentModeKHR const desired = wish.GetDesiredMode();
    if (std::find(supported.begin(), supported.end(), desired) != supported.end()) {
        logger.Print(LogLevel::Info, "Desired present mode is available, using ", vk::to_string(desired));
        return desired;
    }
    // Every Vulkan implementation supports Fifo, listed or not.
    vk::PresentModeKHR const fallback = vk::PresentModeKHR::eFifo;
    logger.Print(LogLevel::Warning, "Preferred present mode (", vk::to_string(desired),
                 ") is not available, falling back to ", vk::to_string(fallback));
    return fallback;
}

std::optional<vk::Extent2D> VulkanSwapChain::ChooseExtent(Logger& logger, vk::SurfaceCapabilitiesKHR const& capabilities) {
    // A width of 0xFFFFFFFF is Vulkan's mark for a surface without a size of its own. Otherwise
    // the surface's current size is taken as it is, for example 1280 x 720.
    vk::Extent2D const chosen =
        capabilities.currentExtent.width == 0xFFFFFFFF ? capabilities.minImageExtent : capabilities.currentExtent;
    // Vulkan allows no swapchain with a zero side, so creation ends here instead of in the driver.
    if (chosen.width == 0 || chosen.height == 0) {
        logger.Print(LogLevel::Error, "Swapchain creation failed. Cannot create swapchain at ", chosen.width, " x ",
                     chosen.height);
        return std::nullopt;
    }
    return chosen;
}

uint32_t VulkanSwapChain::ChooseImageCount(vk::SurfaceCapabilitiesKHR const& capabilities) {
    // One image more than the minimum, so that the application is less likely to wait for the
    // driver to release one. A maximum of 0 means no limit. A minimum of 2 gives 3 with a maximum
    // of 0 or 8, but 2 with a maximum of 2.
    uint32_t const count = capabilities.minImageCount + 1;
    if (capabilities.maxImageCount != 0 && capabilities.maxImageCount < count)
        return capabilities.maxImageCount;
    return count;
}

vk::ImageUsageFlags VulkanSwapChain::ChooseImageUsage(vk::SurfaceCapabilitiesKHR const& capabilities) {
    vk::ImageUsageFlags usage = vk::ImageUsageFlagBits::eColorAttachment | vk::ImageUsageFlagBits::eTransferDst;
    // Reading back from the images is optional: the flag is added only where the surface supports
    // it, so code that copies from a swapchain image can't take it for granted.
    if (capabilities.supportedUsageFlags & vk::ImageUsageFlagBits::eTransferSrc)
        usage |= vk::ImageUsageFlagBits::eTransferSrc;
    return usage;
}

}  // namespace kesh
