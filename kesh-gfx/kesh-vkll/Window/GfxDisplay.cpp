#include "kesh-gfx/kesh-vkll/Window/GfxDisplay.h"

#include "kesh-gfx/kesh-vkll/Window/RandRUtils.h"
#include "kesh-gfx/kesh-vkll/Window/ScreenCoordinates.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>

#include <algorithm>
#include <optional>
#include <vector>

namespace kesh {

namespace {

// The modes of `output` and the one its CRTC shows now.
struct OutputModes {
    std::vector<RandRUtils::ModeInfo> modes;
    // Stays default when the output has no CRTC or its mode is not among `modes`.
    RandRUtils::ModeInfo current;
};

RandRUtils::ModeInfo ToModeInfo(XRRModeInfo const& mode) {
    return {mode.width, mode.height, mode.modeFlags, mode.dotClock, mode.hTotal, mode.vTotal};
}

OutputModes ReadOutputModes(Display* display, XRRScreenResources const& resources, RROutput output) {
    OutputModes result;
    // Xlib takes the resources as non-const, hence the casts here and below.
    XRROutputInfo* info = XRRGetOutputInfo(display, const_cast<XRRScreenResources*>(&resources), output);
    if (info == nullptr)
        return result;
    // 0 is no mode's ID, so an output that is switched off matches nothing in the loop below.
    RRMode currentMode = 0;
    if (info->crtc != 0) {
        if (XRRCrtcInfo* crtc = XRRGetCrtcInfo(display, const_cast<XRRScreenResources*>(&resources), info->crtc)) {
            currentMode = crtc->mode;
            XRRFreeCrtcInfo(crtc);
        }
    }
    // The output lists mode IDs alone; their sizes and timings are in the screen's table, so each
    // ID is looked up there. The result keeps the output's order.
    for (int i = 0; i < info->nmode; ++i) {
        for (int j = 0; j < resources.nmode; ++j) {
            XRRModeInfo const& mode = resources.modes[j];
            if (mode.id != info->modes[i])
                continue;
            result.modes.push_back(ToModeInfo(mode));
            if (mode.id == currentMode)
                result.current = result.modes.back();
        }
    }
    XRRFreeOutputInfo(info);
    return result;
}

// The output's EDID property; empty without one.
std::vector<uint8_t> ReadEDID(Display* display, RROutput output) {
    std::vector<uint8_t> edid;
    // True asks for an existing atom: None means that no client has ever used the name, so no
    // output can have the property.
    Atom const property = XInternAtom(display, "EDID", True);
    if (property == None)
        return edid;
    Atom type = None;
    int format = 0;
    unsigned long count = 0;
    unsigned long remaining = 0;
    unsigned char* data = nullptr;
    // The length counts 32-bit units, so 256 reads up to 1024 bytes.
    if (XRRGetOutputProperty(display, output, property, 0, 256, False, False, AnyPropertyType, &type, &format, &count,
                             &remaining, &data) == Success &&
        format == 8 && data != nullptr)
        edid.assign(data, data + count);
    // Apart from the copy above, because Xlib may also hand out a buffer when the format is not
    // the one wanted.
    if (data != nullptr)
        XFree(data);
    return edid;
}

// The first desktop's work area in root coordinates, if the window manager publishes one.
std::optional<Rectangle<int>> ReadWorkArea(Display* display) {
    Atom const property = XInternAtom(display, "_NET_WORKAREA", True);
    if (property == None)
        return std::nullopt;
    Atom type = None;
    int format = 0;
    unsigned long count = 0;
    unsigned long remaining = 0;
    unsigned char* data = nullptr;
    std::optional<Rectangle<int>> area;
    // The property holds x, y, width and height for each desktop; a length of 4 reads the first
    // desktop's. For example 0, 30, 1920, 1050 becomes the corners (0, 30) and (1920, 1080).
    if (XGetWindowProperty(display, DefaultRootWindow(display), property, 0, 4, False, XA_CARDINAL, &type, &format,
                           &count, &remaining, &data) == Success &&
        format == 32 && count == 4) {
        // Format 32 properties come as longs.
        long const* values = reinterpret_cast<long const*>(data);
        area = Rectangle<int>{static_cast<int>(values[0]), static_cast<int>(values[1]),
                              static_cast<int>(values[0] + values[2]), static_cast<int>(values[1] + values[3])};
    }
    if (data != nullptr)
        XFree(data);
    return area;
}

// The common part of both, or `b` when they don't meet. The order of the arguments matters:
// ReadDisplays passes the monitor second, so a monitor outside the work area keeps its full
// bounds.
Rectangle<int> Intersect(Rectangle<int> const& a, Rectangle<int> const& b) {
    Rectangle<int> const result{std::max(a.x0, b.x0), std::max(a.y0, b.y0), std::min(a.x1, b.x1), std::min(a.y1, b.y1)};
    if (result.x1 <= result.x0 || result.y1 <= result.y0)
        return b;
    return result;
}

// Root pixels to points of the global space: moved so that (dx, dy) becomes the origin,
// then divided by the scale.
Rectangle<int> ToPoints(Rectangle<int> const& r, int dx, int dy, int32_t scale) {
    // Converts corners, not sizes, so monitors that share an edge in pixels still share it in
    // points. With dx 1920 and scale 2, x from 1920 to 4480 becomes 0 to 1280.
    return {ToScreenPoints(r.x0 - dx, scale), ToScreenPoints(r.y0 - dy, scale), ToScreenPoints(r.x1 - dx, scale),
            ToScreenPoints(r.y1 - dy, scale)};
}

// The display the whole root window makes: no RandR monitor to describe.
GfxDisplay MakeRootDisplay(Display* display) {
    int const screen = DefaultScreen(display);
    int const width = DisplayWidth(display, screen);
    int const height = DisplayHeight(display, screen);
    GfxDisplay root;
    root.isMain = true;
    root.name = root.secondName = root.uuid = "root";
    // The native size stays in pixels, while the bounds below are divided by the scale.
    root.nativeWidth = static_cast<uint32_t>(width);
    root.nativeHeight = static_cast<uint32_t>(height);
    root.backingScale = RandRUtils::GetBackingScale(XResourceManagerString(display));
    root.bounds = root.workArea = ToPoints({0, 0, width, height}, 0, 0, root.backingScale);
    return root;
}

std::vector<GfxDisplay> ReadDisplays(Display* display) {
    std::vector<GfxDisplay> displays;
    Window const root = DefaultRootWindow(display);
    int count = 0;
    // True leaves out inactive monitors.
    XRRMonitorInfo* monitors = XRRGetMonitors(display, root, True, &count);
    // The "Current" call returns what the server already knows, without probing the outputs again,
    // which would be slow for something asked at every window move.
    XRRScreenResources* resources = XRRGetScreenResourcesCurrent(display, root);
    std::optional<Rectangle<int>> const workArea = ReadWorkArea(display);
    int32_t const backingScale = RandRUtils::GetBackingScale(XResourceManagerString(display));
    // The first monitor flagged primary, else the first one.
    std::optional<size_t> primary;
    for (int i = 0; i < count; ++i) {
        XRRMonitorInfo const& monitor = monitors[i];
        GfxDisplay entry;
        if (char* name = XGetAtomName(display, monitor.name)) {
            entry.name = entry.secondName = name;
            XFree(name);
        }
        // Root pixels for now: the origin is the main monitor's corner, which is not known until
        // the loop has ended.
        entry.bounds = {monitor.x, monitor.y, monitor.x + monitor.width, monitor.y + monitor.height};
        entry.workArea = workArea ? Intersect(*workArea, entry.bounds) : entry.bounds;
        entry.backingScale = backingScale;
        // The weakest identity first; the output's name and then the EDID replace it where they
        // can be read.
        entry.uuid = entry.name;
        if (resources != nullptr && monitor.noutput > 0) {
            // A monitor may span several outputs; the first one speaks for it.
            RROutput const output = monitor.outputs[0];
            OutputModes const modes = ReadOutputModes(display, *resources, output);
            RandRUtils::NativeResolution const native = RandRUtils::GetNativeResolution(modes.modes);
            entry.nativeWidth = native.width;
            entry.nativeHeight = native.height;
            entry.maximumFramesPerSecond = RandRUtils::GetRefreshRate(modes.current);
            if (XRROutputInfo* info = XRRGetOutputInfo(display, resources, output)) {
                entry.uuid = std::string(info->name, static_cast<size_t>(info->nameLen));
                XRRFreeOutputInfo(info);
            }
            std::vector<uint8_t> const edid = ReadEDID(display, output);
            RandRUtils::EDIDIdentity identity = RandRUtils::ParseEDID(edid);
            if (!identity.uuid.empty()) {
                entry.model = std::move(identity.model);
                entry.uuid = std::move(identity.uuid);
            }
        }
        // Without an output or a usable mode, the current size counts as native. This must come
        // before the division below, which then gives a scale of 1.
        if (entry.nativeWidth == 0 || entry.nativeHeight == 0) {
            entry.nativeWidth = static_cast<uint32_t>(monitor.width);
            entry.nativeHeight = static_cast<uint32_t>(monitor.height);
        }
        // A native width of 3840 shown at 1920 gives 2.0; a width of 0 keeps the default of 1.
        if (monitor.width > 0)
            entry.nativeScale = (static_cast<float>(entry.nativeWidth) / static_cast<float>(monitor.width) * 72.0f) / 72.0f;
        // Taken before the push, so it is the index this entry is about to get.
        if (monitor.primary != 0 && !primary)
            primary = displays.size();
        displays.push_back(std::move(entry));
    }
    if (resources != nullptr)
        XRRFreeScreenResources(resources);
    if (monitors != nullptr)
        XRRFreeMonitors(monitors);
    // Past this point there is an entry 0 to fall back on as the main display.
    if (displays.empty())
        return displays;
    size_t const mainIndex = primary.value_or(0);
    displays[mainIndex].isMain = true;
    // Copied out first, because the loop below overwrites the main display's own bounds as well.
    int const dx = displays[mainIndex].bounds.x0;
    int const dy = displays[mainIndex].bounds.y0;
    for (GfxDisplay& entry : displays) {
        entry.bounds = ToPoints(entry.bounds, dx, dy, backingScale);
        entry.workArea = ToPoints(entry.workArea, dx, dy, backingScale);
    }
    return displays;
}

}  // namespace

std::vector<GfxDisplay> GfxDisplay::EnumerateDisplays() {
    // Windows ask at every move: the renderer's connection saves opening one each time.
    Display* display = RandRUtils::GetRendererConnection();
    if (display == nullptr)
        return {};
    return ReadDisplays(display);
}

GfxDisplay GfxDisplay::FindDisplayFor(Rectangle<int> const& rect) {
    Display* display = RandRUtils::GetRendererConnection();
    if (display == nullptr) {
        GfxDisplay none;
        none.isMain = true;
        none.bounds = none.workArea = {0, 0, 1, 1};
        none.nativeWidth = none.nativeHeight = 1;
        return none;
    }
    std::vector<GfxDisplay> displays = ReadDisplays(display);
    // The overload called below needs at least one display.
    if (displays.empty())
        displays.push_back(MakeRootDisplay(display));
    // The overload returns a reference into the local vector; returning by value copies the
    // display before the vector goes.
    return FindDisplayFor(rect, displays);
}

GfxDisplay const& GfxDisplay::FindDisplayFor(Rectangle<int> const& rect, std::span<GfxDisplay const> displays) {
    SortDisplaysByOverlappingArea const comparer(rect);
    // The first of the largest overlap is what a stable sort would put first.
    size_t best = 0;
    // Moves on for a strictly larger overlap, so a tie keeps the earlier display, and a rectangle
    // that touches none gets the first.
    for (size_t i = 1; i < displays.size(); ++i) {
        if (comparer.Compare(displays[i], displays[best]) == 0)
            best = i;
    }
    return displays[best];
}

int64_t SortDisplaysByOverlappingArea::GetOverlap(Rectangle<int> const& bounds) const {
    // Widened before subtracting, so far apart edges don't overflow an int. Each side is cut off
    // at 0 before the product: otherwise gaps of -10 and -10 would count as an area of 100.
    int64_t const width = std::max<int64_t>(0, int64_t{std::min(rect.x1, bounds.x1)} - std::max(rect.x0, bounds.x0));
    int64_t const height = std::max<int64_t>(0, int64_t{std::min(rect.y1, bounds.y1)} - std::max(rect.y0, bounds.y0));
    return width * height;
}

int SortDisplaysByOverlappingArea::Compare(GfxDisplay const& a, GfxDisplay const& b) const {
    int64_t const overlapA = GetOverlap(a.bounds);
    int64_t const overlapB = GetOverlap(b.bounds);
    // 0 puts `a` first, 1 puts `b` first, 2 means equal.
    if (overlapA > overlapB)
        return 0;
    return overlapA < overlapB ? 1 : 2;
}

}  // namespace kesh
