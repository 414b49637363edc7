#include "kesh-gfx/kesh-vkll/Window/RandRUtils.h"

#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace kesh::RandRUtils {

_XDisplay* OpenConnection() {
    // The render thread presents through a connection while the main thread drains its
    // events; Xlib must lock before the first connection exists.
    static std::once_flag threadsInitialised;
    std::call_once(threadsInitialised, [] { XInitThreads(); });
    return XOpenDisplay(nullptr);
}

_XDisplay* GetRendererConnection() {
    static _XDisplay* connection = nullptr;
    if (connection == nullptr)
        connection = OpenConnection();
    return connection;
}

NativeResolution GetNativeResolution(std::span<ModeInfo const> modes) {
    NativeResolution native;
    for (ModeInfo const& mode : modes) {
        if ((mode.flags & (RR_Interlace | RR_DoubleScan)) != 0)
            continue;
        if (mode.width > native.width)
            native.width = mode.width;
        if (mode.height > native.height)
            native.height = mode.height;
    }
    return native;
}

int32_t GetRefreshRate(ModeInfo const& mode) {
    if (mode.dotClock == 0 || mode.hTotal == 0 || mode.vTotal == 0)
        return 60;
    double const rate = static_cast<double>(mode.dotClock) / (static_cast<double>(mode.hTotal) * mode.vTotal);
    return static_cast<int32_t>(std::lround(rate));
}

EDIDIdentity ParseEDID(std::span<uint8_t const> edid) {
    static constexpr uint8_t kHeader[8] = {0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00};
    EDIDIdentity identity;
    if (edid.size() < 128 || std::memcmp(edid.data(), kHeader, sizeof(kHeader)) != 0)
        return identity;
    // Manufacturer (2 bytes), product (2), serial number (4), week and year of manufacture:
    // ten bytes that name the monitor, padded to the sixteen of a UUID.
    uint8_t bytes[16] = {};
    std::memcpy(bytes, edid.data() + 8, 10);
    char text[37];
    std::snprintf(text, sizeof(text), "%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X", bytes[0],
                  bytes[1], bytes[2], bytes[3], bytes[4], bytes[5], bytes[6], bytes[7], bytes[8], bytes[9], bytes[10],
                  bytes[11], bytes[12], bytes[13], bytes[14], bytes[15]);
    identity.uuid = text;
    // Four 18-byte descriptors from byte 54; the monitor name's has the tag 0xFC and up to
    // 13 characters ended by a line feed.
    for (size_t offset = 54; offset + 18 <= 126; offset += 18) {
        uint8_t const* descriptor = edid.data() + offset;
        if (descriptor[0] != 0 || descriptor[1] != 0 || descriptor[3] != 0xFC)
            continue;
        std::string name(reinterpret_cast<char const*>(descriptor + 5), 13);
        name = name.substr(0, name.find('\n'));
        while (!name.empty() && name.back() == ' ')
            name.pop_back();
        identity.model = name;
        break;
    }
    return identity;
}

int32_t GetBackingScale(char const* resourceDatabase) {
    if (resourceDatabase == nullptr)
        return 1;
    // The resource database text is lines of "name:\tvalue".
    for (char const* line = resourceDatabase; *line != '\0';) {
        char const* end = std::strchr(line, '\n');
        size_t const length = end != nullptr ? static_cast<size_t>(end - line) : std::strlen(line);
        static constexpr char kName[] = "Xft.dpi:";
        if (length > sizeof(kName) - 1 && std::strncmp(line, kName, sizeof(kName) - 1) == 0) {
            double const dpi = std::strtod(line + sizeof(kName) - 1, nullptr);
            long const scale = std::lround(dpi / 96.0);
            return scale >= 1 ? static_cast<int32_t>(scale) : 1;
        }
        line += length;
        if (*line == '\n')
            ++line;
    }
    return 1;
}

}  // namespace kesh::RandRUtils

namespace kesh::RandRUtils {

void GetMainDisplayOrigin(_XDisplay* display, int& x, int& y) {
    x = y = 0;
    int count = 0;
    XRRMonitorInfo* monitors = XRRGetMonitors(display, DefaultRootWindow(display), True, &count);
    if (monitors == nullptr)
        return;
    int main = 0;
    for (int i = 0; i < count; ++i) {
        if (monitors[i].primary != 0) {
            main = i;
            break;
        }
    }
    if (count > 0) {
        x = monitors[main].x;
        y = monitors[main].y;
    }
    XRRFreeMonitors(monitors);
}

}  // namespace kesh::RandRUtils
