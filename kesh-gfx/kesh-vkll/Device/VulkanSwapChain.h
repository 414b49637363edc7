#pragma once

#include "kesh-core/ArrayProxy.h"
#include "kesh-gfx/kesh-vkll/Utils/PresentMode.h"

#include <boost/container/small_vector.hpp>
#include <vulkan/vulkan.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <span>

// Xlib's display connection; Xlib's own header stays out, as its macros (None, Bool,
// Status, Success, Always) break Vulkan-Hpp.
struct _XDisplay;

namespace kesh {

class Logger;
class ScopedLog;
class VulkanFence;
class VulkanImage;
class VulkanLogicalDevice;
class VulkanSemaphore;

// The X11 window a swapchain presents to: the display connection it belongs to and its ID.
// The process calls XInitThreads before its first Xlib call.
struct NativeSurface {
    _XDisplay* display = nullptr;
    unsigned long window = 0;
};

// A window's sequence of presentable images: the Vulkan surface on the window, the
// swapchain with the format and present mode chosen from the caller's wishes and the
// surface's support, one image wrapper and one ready semaphore per swapchain image. It is
// never resized or recreated: a new size or a lost surface needs a new object. No lock of
// its own: its owner serialises every call (made on the main thread, used on the render
// thread).
class VulkanSwapChain {
public:
    static constexpr uint32_t kNoImage = 0xFFFFFFFF;

    // Creates the surface on the window and the swapchain, logging the steps to `logger`
    // under "Creating swapchain". `preferred` lists the surface formats best first. Null,
    // after one error line, when any step fails; nothing of it is left then.
    static std::unique_ptr<VulkanSwapChain> Create(Logger& logger, VulkanLogicalDevice const& device,
                                                   PresentMode presentMode,
                                                   ArrayProxy<vk::SurfaceFormatKHR const> preferred,
                                                   NativeSurface const& window);
    // Waits until the device is idle, then destroys what was made, the surface last.
    ~VulkanSwapChain();
    VulkanSwapChain(VulkanSwapChain const&) = delete;
    VulkanSwapChain& operator=(VulkanSwapChain const&) = delete;

    // The image to render into and the semaphore the renderer signals when it has written
    // it; presentation waits on that semaphore. While an image is held it is returned again
    // without asking Vulkan. Otherwise waits, without a time limit, until the acquired image
    // is available. False when acquiring failed: SuboptimalKHR (the image stays held) and
    // ErrorOutOfDateKHR are logged at debug level, other results as warnings.
    bool AcquireImage(VulkanImage const*& image, VulkanSemaphore const*& readySemaphore);
    // With `present` presents the held image on the present family's first queue and holds
    // nothing afterwards, whatever the result; false when presenting failed (logged as in
    // AcquireImage). Without `present` the image stays held and the result is true. Stops
    // the program when no image is held.
    bool ReleaseImage(bool present);

    // The index of the held image, kNoImage when none.
    uint32_t GetHeldImage() const { return heldImage; }
    uint64_t GetPresentQueueFamily() const { return presentQueueFamily; }
    vk::SurfaceFormatKHR GetSurfaceFormat() const { return surfaceFormat; }
    vk::PresentModeKHR GetPresentMode() const { return presentMode; }
    // Presenting waits for the display to take images, so it paces the renderer: FIFO modes,
    // but not on a CPU device, whose presentation copies each image into the window at once.
    bool IsPacedByPresentation() const;
    vk::Extent2D GetExtent() const { return extent; }
    size_t GetImageCount() const { return images.size(); }

    // The choices of creation, given what the surface reported. Each writes its lines into
    // the open `scope` of its step, and closes it where the choice ends there.
    // The first preferred format, then B8G8R8A8Unorm, that the surface supports with its
    // colour space; the first candidate when the surface has no preference (one undefined
    // format); the first supported one, with a warning, when none is supported. Empty, with
    // an error, when the surface supports none.
    static std::optional<vk::SurfaceFormatKHR> ChooseSurfaceFormat(Logger& logger, ScopedLog& scope,
                                                                   ArrayProxy<vk::SurfaceFormatKHR const> preferred,
                                                                   std::span<vk::SurfaceFormatKHR const> supported);
    // The desired mode when supported, else Fifo with a warning. Empty, with an error, when
    // the surface supports none.
    static std::optional<vk::PresentModeKHR> ChoosePresentMode(Logger& logger, ScopedLog& scope, PresentMode wish,
                                                               std::span<vk::PresentModeKHR const> supported);
    // The current extent, or the minimum extent when the surface leaves the size to the
    // swapchain (width 0xFFFFFFFF). Empty, with an error, when either side is 0.
    static std::optional<vk::Extent2D> ChooseExtent(Logger& logger, vk::SurfaceCapabilitiesKHR const& capabilities);
    // One more than the minimum, within the maximum when there is one (not 0).
    static uint32_t ChooseImageCount(vk::SurfaceCapabilitiesKHR const& capabilities);
    // Colour attachment and transfer destination (rendered into, or filled by a copy or a
    // clear), and transfer source where the surface allows it, so that a frame's images can be
    // read back.
    static vk::ImageUsageFlags ChooseImageUsage(vk::SurfaceCapabilitiesKHR const& capabilities);

private:
    explicit VulkanSwapChain(VulkanLogicalDevice const& owner);

    bool CreateSurface(Logger& logger, NativeSurface const& window);
    bool CreateSwapchain(Logger& logger, uint32_t imageCount);
    bool WrapImages(Logger& logger);
    bool CreateSynchronization(Logger& logger);

    VulkanLogicalDevice const* device;
    VkSurfaceKHR surface = VK_NULL_HANDLE;
    vk::SurfaceCapabilitiesKHR capabilities;
    vk::ImageUsageFlags imageUsage;
    vk::SurfaceFormatKHR surfaceFormat;
    vk::Extent2D extent;
    uint64_t presentQueueFamily = 0;
    vk::PresentModeKHR presentMode = vk::PresentModeKHR::eFifo;
    VkSwapchainKHR swapchain = VK_NULL_HANDLE;
    boost::container::small_vector<std::unique_ptr<VulkanImage>, 3> images;
    boost::container::small_vector<std::unique_ptr<VulkanSemaphore>, 3> readySemaphores;
    uint32_t heldImage = kNoImage;
    std::unique_ptr<VulkanFence> acquireFence;
};

}  // namespace kesh
