#include "viewer/ui/tests/JuceXConnection.h"

// JUCE declares its X window system only where asked to (JUCE_GUI_BASICS_INCLUDE_XHEADERS, set
// for this file alone, which keeps it out of the unity batches), with the X headers.
#include <juce_gui_basics/juce_gui_basics.h>

// The range of identifiers a connection gives its windows is in Xlib's own view of the
// display structure.
#include <X11/Xlibint.h>

namespace kesh::test {

unsigned long JuceXRequestsSent() {
    ::Display* display = juce::XWindowSystem::getInstance()->getDisplay();
    juce::XWindowSystemUtilities::ScopedXLock lock;
    return XNextRequest(display);
}

bool IsJuceXWindow(unsigned long window) {
    auto const* display = reinterpret_cast<_XDisplay const*>(juce::XWindowSystem::getInstance()->getDisplay());
    return (window & ~display->resource_mask) == display->resource_base;
}

}  // namespace kesh::test
