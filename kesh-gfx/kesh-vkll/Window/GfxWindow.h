#pragma once

#include "kesh-core/ArrayProxy.h"
#include "kesh-core/Math/Rectangle.h"
#include "kesh-core/Math/Vector.h"
#include "kesh-gfx/kesh-vkll/Utils/PresentMode.h"
#include "kesh-gfx/kesh-vkll/Window/NativeWindowHandle.h"

#include <vulkan/vulkan.hpp>

#include <atomic>
#include <bit>
#include <cstdint>
#include <memory>
#include <string>

namespace kesh {

class Logger;
class VulkanLogicalDevice;
class VulkanSwapChain;

// Pixels per inch.
using PPI = float;

// A rectangle on screen that a swapchain presents to: an own window, or a child view inside
// a host's window. Bounds are in the global screen space of GfxDisplay. Everything but the
// published size and ppi is main-thread only: the window is made, moved, shown and
// destroyed there, and its events are handled there. The render thread reads the size in
// pixels and the ppi, which the main thread publishes together in one atomic word.
class GfxWindow {
public:
    // Places the window on the display it overlaps most, taking that display's ppi and
    // backing scale. `parent` set makes a child view inside it, whose bounds are pixels of
    // the parent (scale 1). Null, after an error line,
    // when the window can't be made (no X server, a parent that doesn't exist).
    static std::unique_ptr<GfxWindow> Create(Rectangle<int> const& bounds, std::string const& name, bool borderless,
                                             NativeWindowHandle parent);
    virtual ~GfxWindow() = default;
    GfxWindow(GfxWindow const&) = delete;
    GfxWindow& operator=(GfxWindow const&) = delete;

    // A swapchain on the window; null, after an error line to `logger`, when it can't be
    // made, which includes an empty window.
    virtual std::unique_ptr<VulkanSwapChain> CreateSwapChain(Logger& logger, VulkanLogicalDevice const& device,
                                                             PresentMode presentMode,
                                                             ArrayProxy<vk::SurfaceFormatKHR const> preferred) = 0;
    virtual void Show() = 0;
    virtual void Hide() = 0;
    virtual void SetWindowName(std::string const& newName) { windowName = newName; }
    virtual void SetBorderless(bool isBorderless) { windowBorderless = isBorderless; }
    virtual void SetBounds(Rectangle<int> const& newBounds) = 0;
    virtual void SetAlwaysOnTop(bool onTop) = 0;
    virtual void SetBackgroundColor(Vector3T<unsigned char> const& color) { windowBackground = color; }
    // The X window ID that carries the surface.
    virtual unsigned long GetNativeView() const = 0;

    Rectangle<int> const& GetBounds() const { return windowBounds; }
    std::string const& GetName() const { return windowName; }
    bool IsBorderless() const { return windowBorderless; }
    bool IsMinimized() const { return minimized; }
    bool HasFocus() const { return hasFocus; }
    bool IsClosed() const { return closed; }
    int32_t GetScale() const { return windowScale; }
    Vector3T<unsigned char> GetBackgroundColor() const { return windowBackground; }

    // Any thread: how many times the window system has asked a window of the process to paint
    // a part of it again (a closed menu or popup uncovered it); a window shows nothing it did
    // not present, so a change asks for a frame.
    static uint64_t GetExposureCount();

    // Any thread: the size in pixels, (x1 - x0) and (y1 - y0) times the scale as unsigned
    // 16-bit numbers (0 for an empty window), and the ppi, all from one publication.
    uint16_t GetPixelWidth() const { return static_cast<uint16_t>(published.load(std::memory_order_acquire)); }
    uint16_t GetPixelHeight() const { return static_cast<uint16_t>(published.load(std::memory_order_acquire) >> 16); }
    PPI GetPPI() const { return std::bit_cast<PPI>(static_cast<uint32_t>(published.load(std::memory_order_acquire) >> 32)); }

protected:
    GfxWindow(Rectangle<int> const& initialBounds, std::string const& initialName, bool isBorderless, PPI initialPPI,
              int32_t initialScale);

    // Main thread: the new bounds, ppi and scale, published for the render thread.
    void SetMetrics(Rectangle<int> const& newBounds, PPI newPPI, int32_t newScale);
    PPI GetPPIOnMainThread() const { return windowPPI; }
    // Main thread: part of a window was uncovered and must be painted again.
    static void NoteExposure();

    bool minimized = false;
    bool hasFocus = false;
    // Set once the window has been closed; never reset.
    bool closed = false;

private:
    void Publish();

    Rectangle<int> windowBounds;
    std::string windowName;
    bool windowBorderless;
    PPI windowPPI;
    int32_t windowScale;
    Vector3T<unsigned char> windowBackground;
    // Pixel width in bits 0-15, pixel height in 16-31, the ppi's bits in 32-63.
    std::atomic<uint64_t> published{0};
};

}  // namespace kesh
