/*
 * Holds the part of a window that does not depend on the window system, and hands its size and ppi
 * to the render thread. The main thread changes the plain members, then Publish packs them into
 * one atomic word, so a reader gets a width, height and ppi that belong together if it takes them
 * from a single load. Create picks the display and leaves the X window to GfxWindowLinux.
 */
#include "kesh-gfx/kesh-vkll/Window/GfxWindow.h"

#include "kesh-gfx/kesh-vkll/Window/GfxDisplay.h"
#include "kesh-gfx/kesh-vkll/Window/GfxWindowLinux.h"

namespace kesh {

namespace {

// A side times the scale, truncated to 16 bits; 0 for an empty or inverted side.
uint64_t PixelSide(int points, int32_t scale) {
    if (points <= 0 || scale <= 0)
        return 0;
    // Cut to 16 bits so that a long side can't spill into the next field of the published word.
    return static_cast<uint64_t>(static_cast<int64_t>(points) * scale) & 0xFFFF;
}

}  // namespace

std::unique_ptr<GfxWindow> GfxWindow::Create(Rectangle<int> const& bounds, std::string const& name, bool borderless,
                                             NativeWindowHandle parent) {
    GfxDisplay const display = GfxDisplay::FindDisplayFor(bounds);
    // A child view counts in its host's pixels: the host scales its own coordinates.
    int32_t const scale = parent.IsSet() ? 1 : display.backingScale;
    return GfxWindowLinux::Create(parent, bounds, name, borderless, 72.0f * display.nativeScale, scale);
}

GfxWindow::GfxWindow(Rectangle<int> const& initialBounds, std::string const& initialName, bool isBorderless,
                     PPI initialPPI, int32_t initialScale)
    : windowBounds(initialBounds),
      windowName(initialName),
      windowBorderless(isBorderless),
      windowPPI(initialPPI),
      windowScale(initialScale) {
    // Readers find the initial size at once, not the zero word.
    Publish();
}

namespace {

std::atomic<uint64_t> exposureCount{0};

}  // namespace

uint64_t GfxWindow::GetExposureCount() { return exposureCount.load(std::memory_order_acquire); }

void GfxWindow::NoteExposure() { exposureCount.fetch_add(1, std::memory_order_acq_rel); }

void GfxWindow::SetMetrics(Rectangle<int> const& newBounds, PPI newPPI, int32_t newScale) {
    windowBounds = newBounds;
    windowPPI = newPPI;
    windowScale = newScale;
    Publish();
}

void GfxWindow::Publish() {
    // 800 by 600 points at scale 2 and 72 ppi give 0x4290000004B00640: 0x0640 is 1600, 0x04B0 is
    // 1200, and 0x42900000 is 72.0f.
    uint64_t const word = PixelSide(windowBounds.GetWidth(), windowScale) |
                          (PixelSide(windowBounds.GetHeight(), windowScale) << 16) |
                          (uint64_t{std::bit_cast<uint32_t>(windowPPI)} << 32);
    published.store(word, std::memory_order_release);
}

}  // namespace kesh
