#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

namespace kesh {

// A document window that gets its X window once, when it is placed (AddToDesktopOnce) or
// first shown, at its bounds then. Made on the desktop, a window got an X window anew for each
// of JUCE's steps of building it (the native title bar, being resizable), and each of the
// sizes it had meanwhile went to the window manager: an answer to one of them, read after the
// window was placed and shown, could put it back to that size at its first paint. Message
// thread.
class DeferredDesktopWindow : public juce::DocumentWindow {
public:
    DeferredDesktopWindow(juce::String const& title, juce::Colour background, int buttons)
        : juce::DocumentWindow(title, background, buttons, false) {}

    // Shown, the window gets its X window if it has none.
    void visibilityChanged() override {
        if (isVisible())
            AddToDesktopOnce();
        juce::DocumentWindow::visibilityChanged();
    }

protected:
    void AddToDesktopOnce() {
        if (isOnDesktop())
            return;
        addToDesktop();
        // ResizableWindow hands its limits of size to its X window only when they change, so
        // they go to the new one here.
        if (juce::ComponentPeer* peer = getPeer())
            peer->setConstrainer(getConstrainer());
    }
};

}  // namespace kesh
