/*
 * Copies a rectangle of the X root window once, in the constructor, over a display connection of
 * its own that is closed again before it returns. The colour search then works on that copy alone.
 * An empty area, no display or a refused image leaves the object without pixels.
 */
#include "tests/support/ScreenGrab.h"

// After JUCE's headers: Xlib defines names such as KeyPress as macros.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <cstdlib>

namespace kesh::test {

ScreenGrab::ScreenGrab(juce::Rectangle<int> area) {
    if (area.isEmpty())
        return;
    Display* display = XOpenDisplay(nullptr);
    if (display == nullptr)
        return;
    XSync(display, False);
    XImage* image = XGetImage(display, DefaultRootWindow(display), area.getX(), area.getY(),
                              static_cast<unsigned>(area.getWidth()), static_cast<unsigned>(area.getHeight()),
                              AllPlanes, ZPixmap);
    if (image != nullptr) {
        size = {area.getWidth(), area.getHeight()};
        pixels.reserve(static_cast<size_t>(size.x * size.y));
        // Rows are stored from the top down, so pixel (x, y) lands at y * width + x, the index
        // that At reads.
        for (int y = 0; y < size.y; ++y) {
            for (int x = 0; x < size.x; ++x)
                pixels.push_back(static_cast<uint32_t>(XGetPixel(image, x, y)) & 0xFFFFFF);
        }
        XDestroyImage(image);
    }
    XCloseDisplay(display);
}

int ScreenGrab::FirstRowWith(uint32_t rgb, int tolerance) const {
    // Each channel must match by itself: for 0x102030 with tolerance 2, 0x12202E matches (2, 0 and
    // 2 apart), 0x132030 does not.
    auto const near = [&](uint32_t pixel) {
        for (int shift : {0, 8, 16}) {
            int const difference =
                static_cast<int>((pixel >> shift) & 0xFF) - static_cast<int>((rgb >> shift) & 0xFF);
            if (std::abs(difference) > tolerance)
                return false;
        }
        return true;
    };
    for (int y = 0; y < size.y; ++y) {
        for (int x = 0; x < size.x; ++x) {
            if (near(At(x, y)))
                return y;
        }
    }
    return -1;
}

}  // namespace kesh::test
