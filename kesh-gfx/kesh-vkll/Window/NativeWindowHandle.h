#pragma once

namespace kesh {

// A host's native view that a rendered output can live inside: the ID of an X11 window of
// the host's own display connection, 0 for "no host".
struct NativeWindowHandle {
    unsigned long window = 0;

    bool IsSet() const { return window != 0; }
    bool operator==(NativeWindowHandle const&) const = default;
};

}  // namespace kesh
