#include "viewer/ui/tests/JuceXConnection.h"

// JUCE declares its X window system only where asked to, with the X headers, which clash with
// other headers: this file alone includes them.
#define JUCE_GUI_BASICS_INCLUDE_XHEADERS 1
#include <juce_gui_basics/juce_gui_basics.h>

namespace kesh::test {

unsigned long JuceXRequestsSent() {
    ::Display* display = juce::XWindowSystem::getInstance()->getDisplay();
    juce::XWindowSystemUtilities::ScopedXLock lock;
    return XNextRequest(display);
}

}  // namespace kesh::test
