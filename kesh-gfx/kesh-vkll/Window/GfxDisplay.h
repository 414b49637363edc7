#pragma once

#include "kesh-core/CompareHelper.h"
#include "kesh-core/Math/Rectangle.h"

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace kesh {

// One physical display (a RandR monitor) as the renderer sees it. Rectangles are in the
// global screen space, in points: X root coordinates shifted so that the main display's
// top-left corner is (0, 0), y down, and divided by the backing scale (rounded down). A
// plain value; every call reads the current configuration afresh. Main thread.
struct GfxDisplay {
    // The primary monitor, or the first one when none is flagged (as under Xvfb).
    bool isMain = false;
    std::string name;
    std::string secondName;
    // From the monitor's EDID; empty without one.
    std::string model;
    // From the monitor's EDID; the output's name without one.
    std::string uuid;
    int32_t maximumFramesPerSecond = 60;
    // The bounds less the panels and docks of the window manager (_NET_WORKAREA); the
    // bounds themselves without a window manager.
    Rectangle<int> workArea;
    Rectangle<int> bounds;
    // The largest width and height of the output's progressive modes.
    uint32_t nativeWidth = 0;
    uint32_t nativeHeight = 0;
    // Native width over the current width in pixels.
    float nativeScale = 1.0f;
    // Xft.dpi / 96 rounded, at least 1.
    int32_t backingScale = 1;

    // One display per active monitor, in RandR's order; empty when there is no X server.
    // Without RandR monitors, the one display the root window makes.
    static std::vector<GfxDisplay> EnumerateDisplays();
    // A copy of the display whose bounds overlap `rect` most; among equal overlaps the first
    // enumerated. With no display to be listed, the one the root window makes, or a
    // 1-by-1 display at the origin when there is no X server either.
    static GfxDisplay FindDisplayFor(Rectangle<int> const& rect);
    // The same choice among `displays`, which must not be empty.
    static GfxDisplay const& FindDisplayFor(Rectangle<int> const& rect, std::span<GfxDisplay const> displays);
};

// Larger overlap with the reference rectangle first.
class SortDisplaysByOverlappingArea : public CompareHelper<GfxDisplay> {
public:
    explicit SortDisplaysByOverlappingArea(Rectangle<int> const& reference) : rect(reference) {}
    int Compare(GfxDisplay const& a, GfxDisplay const& b) const override;

    // The area `bounds` has in common with the reference, 0 when they don't meet; in 64 bits, so
    // no rectangle overflows it.
    int64_t GetOverlap(Rectangle<int> const& bounds) const;

private:
    Rectangle<int> rect;
};

}  // namespace kesh
