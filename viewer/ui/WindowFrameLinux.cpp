#include "viewer/ui/WindowFrameLinux.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <cstdint>

namespace kesh {

std::optional<WindowFrameLinux> WindowFrameLinux::Read(void* nativeHandle) {
    if (nativeHandle == nullptr)
        return std::nullopt;
    // A connection of its own: JUCE keeps its display to itself. Asked once, when the
    // window's bounds are kept.
    Display* const display = XOpenDisplay(nullptr);
    if (display == nullptr)
        return std::nullopt;
    std::optional<WindowFrameLinux> frame;
    Atom const property = XInternAtom(display, "_NET_FRAME_EXTENTS", True);
    if (property != None) {
        Atom type = None;
        int format = 0;
        unsigned long count = 0;
        unsigned long remaining = 0;
        unsigned char* data = nullptr;
        ::Window const window = static_cast<::Window>(reinterpret_cast<uintptr_t>(nativeHandle));
        if (XGetWindowProperty(display, window, property, 0, 4, False, XA_CARDINAL, &type, &format, &count,
                               &remaining, &data) == Success &&
            format == 32 && count == 4) {
            // Format 32 properties come as longs: left, right, top, bottom.
            long const* values = reinterpret_cast<long const*>(data);
            frame = WindowFrameLinux{static_cast<int>(values[0]), static_cast<int>(values[1]),
                                     static_cast<int>(values[2]), static_cast<int>(values[3])};
        }
        if (data != nullptr)
            XFree(data);
    }
    XCloseDisplay(display);
    return frame;
}

}  // namespace kesh
