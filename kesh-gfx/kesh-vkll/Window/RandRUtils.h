#pragma once

#include <cstdint>
#include <span>
#include <string>

// Xlib's display connection; Xlib's own header stays in the .cpp files, as its macros
// (None, Bool, Status, Success, Always) break Vulkan-Hpp.
struct _XDisplay;

namespace kesh::RandRUtils {

// One video mode of an output as RandR lists it.
struct ModeInfo {
    uint32_t width = 0;
    uint32_t height = 0;
    // RandR's mode flags (RR_Interlace 0x10, RR_DoubleScan 0x20, ...).
    uint64_t flags = 0;
    uint64_t dotClock = 0;
    uint32_t hTotal = 0;
    uint32_t vTotal = 0;
};

struct NativeResolution {
    uint32_t width = 0;
    uint32_t height = 0;
    bool operator==(NativeResolution const&) const = default;
};

// What a monitor's EDID block says of it.
struct EDIDIdentity {
    // The monitor name descriptor's text; empty when the block has none.
    std::string model;
    // The manufacturer, product, serial number and date bytes as a UUID-shaped text.
    std::string uuid;
};

// Opens a display connection of the caller's own on $DISPLAY, after making Xlib
// thread-safe; null when there is no X server.
_XDisplay* OpenConnection();

// The renderer's own connection, which every window and its swapchain use: opened on first
// use and kept open for the life of the process (the Vulkan driver keeps state per
// connection, keyed by its address, and would take a new connection at a freed address for
// the old one). Null while there is no X server; the next call tries again. Main thread.
_XDisplay* GetRendererConnection();

// Over the modes that are neither interlaced nor double-scanned, the largest width and,
// independently, the largest height; 0, 0 when no mode qualifies.
NativeResolution GetNativeResolution(std::span<ModeInfo const> modes);

// The mode's refresh rate rounded to whole frames per second; 60 when the mode carries no
// timing (as Xvfb's modes).
int32_t GetRefreshRate(ModeInfo const& mode);

// Model and UUID from an EDID block; empty fields when the block is shorter than its 128
// bytes or its header is wrong.
EDIDIdentity ParseEDID(std::span<uint8_t const> edid);

// The backing scale that the "Xft.dpi" resource of the X resource database text asks for:
// dpi / 96 rounded, at least 1; 1 when the resource is absent.
int32_t GetBackingScale(char const* resourceDatabase);

}  // namespace kesh::RandRUtils

namespace kesh::RandRUtils {

// The root coordinates of the main monitor's top-left corner (the primary one, else the
// first): the origin of the global screen space. 0, 0 without RandR monitors.
void GetMainDisplayOrigin(_XDisplay* display, int& x, int& y);

}  // namespace kesh::RandRUtils
