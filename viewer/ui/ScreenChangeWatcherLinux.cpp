/*
 * Opens a separate X connection, asks the server for RandR screen changes on it, and hands its
 * socket to JUCE's message loop, which runs ReadEvents when data arrives. A display pointer that
 * is still null marks a set-up that stopped early, and the destructor then has nothing to undo.
 */
#include "viewer/ui/ScreenChangeWatcherLinux.h"

#include <juce_events/juce_events.h>

#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>

#include <utility>

namespace kesh {

struct ScreenChangeWatcherLinux::Pimpl {
    std::function<void()> changed;
    Display* display = nullptr;
    int eventBase = 0;

    // Reads what the server sent, never waits; one call for a run of changes.
    void ReadEvents() {
        bool screenChanged = false;
        while (XPending(display) > 0) {
            XEvent event;
            XNextEvent(display, &event);
            // The server assigns RandR's event numbers at run time, so the type is the queried
            // base plus the offset.
            if (event.type == eventBase + RRScreenChangeNotify) {
                XRRUpdateConfiguration(&event);
                screenChanged = true;
            }
        }
        if (screenChanged && changed)
            changed();
    }
};

ScreenChangeWatcherLinux::ScreenChangeWatcherLinux(std::function<void()> changed)
    : pimpl(std::make_unique<Pimpl>()) {
    pimpl->changed = std::move(changed);
    Display* display = XOpenDisplay(nullptr);
    if (display == nullptr)
        return;
    int errorBase = 0;
    if (XRRQueryExtension(display, &pimpl->eventBase, &errorBase) == 0) {
        XCloseDisplay(display);
        return;
    }
    XRRSelectInput(display, DefaultRootWindow(display), RRScreenChangeNotifyMask);
    // Xlib buffers requests; unflushed, the selection could stay in the client and no event would
    // come.
    XFlush(display);
    pimpl->display = display;
    Pimpl* watched = pimpl.get();
    juce::LinuxEventLoop::registerFdCallback(ConnectionNumber(display), [watched](int) { watched->ReadEvents(); });
}

ScreenChangeWatcherLinux::~ScreenChangeWatcherLinux() {
    if (pimpl->display == nullptr)
        return;
    // Unregistered before the close, so the loop never watches a closed descriptor.
    juce::LinuxEventLoop::unregisterFdCallback(ConnectionNumber(pimpl->display));
    XCloseDisplay(pimpl->display);
}

}  // namespace kesh
