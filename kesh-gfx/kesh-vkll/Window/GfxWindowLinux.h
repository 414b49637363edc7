#pragma once

#include "kesh-gfx/kesh-vkll/Window/GfxWindow.h"

#include <memory>

union _XEvent;

namespace kesh {

// The X11 window of a rendered output, on the renderer's display connection (never the
// host's). Own-window mode: a top-level window on the root, placed at its bounds, with
// the window manager hints for the title, borderless, always on top and the close button;
// it selects no input events, so clicks and keys on it are swallowed. Child-view mode: a
// child of the host's X window with an empty input region, so every click reaches the host
// behind it; its bounds are pixels of the host's window at scale 1, as the host (which
// scales its own coordinates) places it. Empty bounds unmap it. Its events are drained on the main thread, at every
// update of the main thread's timers (or by ProcessEvents). Main thread only, but for the
// published size and ppi.
class GfxWindowLinux : public GfxWindow {
public:
    // Null, after an error line, when there is no X server or the parent doesn't exist.
    static std::unique_ptr<GfxWindowLinux> Create(NativeWindowHandle parent, Rectangle<int> const& bounds,
                                                  std::string const& name, bool borderless, PPI ppi, int32_t scale);
    ~GfxWindowLinux() override;

    std::unique_ptr<VulkanSwapChain> CreateSwapChain(Logger& logger, VulkanLogicalDevice const& device,
                                                     PresentMode presentMode,
                                                     ArrayProxy<vk::SurfaceFormatKHR const> preferred) override;
    void Show() override;
    void Hide() override;
    void SetWindowName(std::string const& newName) override;
    void SetBorderless(bool isBorderless) override;
    // Own window: moves and resizes it at once, and takes the bounds; the events that
    // follow bring them up to what the window manager granted. Child view: the bounds are
    // the rectangle given, in pixels of the host's window, and the ppi follows the display
    // it lies on.
    void SetBounds(Rectangle<int> const& newBounds) override;
    // Own window only: _NET_WM_STATE_ABOVE.
    void SetAlwaysOnTop(bool onTop) override;
    // Own window only: the background pixel.
    void SetBackgroundColor(Vector3T<unsigned char> const& color) override;
    unsigned long GetNativeView() const override;

    bool IsChildView() const;
    // Handles the events that have arrived for every window of the renderer's connection:
    // configuration (bounds, ppi and scale), focus,
    // mapping (minimized) and the window manager's close request (closed, and hidden).
    void ProcessEvents();

private:
    struct Pimpl;
    GfxWindowLinux(Rectangle<int> const& bounds, std::string const& name, bool borderless, PPI ppi, int32_t scale);

    // The ppi and scale of the display the bounds lie on now; a child view's scale stays 1.
    void UpdateDisplayMetrics(Rectangle<int> const& newBounds);
    void UpdateMapping();
    void ReadGeometry();
    void HandleEvent(_XEvent const& event);

    std::unique_ptr<Pimpl> pimpl;
};

}  // namespace kesh
