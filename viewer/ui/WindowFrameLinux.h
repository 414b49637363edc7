#pragma once

#include <optional>

namespace kesh {

// The frame that the window manager put around a top-level X window, in pixels, as it
// announces it (_NET_FRAME_EXTENTS); none without a window manager that does, or before it
// framed the window.
struct WindowFrameLinux {
    int left = 0;
    int right = 0;
    int top = 0;
    int bottom = 0;

    // `nativeHandle` is the X window's ID, as JUCE's peer hands it out.
    static std::optional<WindowFrameLinux> Read(void* nativeHandle);
};

}  // namespace kesh
