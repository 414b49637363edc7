#include "viewer/ui/tests/JuceXConnection.h"

// JUCE declares its X window system only where asked to (JUCE_GUI_BASICS_INCLUDE_XHEADERS, set
// for this file alone, which keeps it out of the unity batches), with the X headers.
#include <juce_gui_basics/juce_gui_basics.h>

namespace kesh::test {

unsigned long JuceXRequestsSent() {
    ::Display* display = juce::XWindowSystem::getInstance()->getDisplay();
    juce::XWindowSystemUtilities::ScopedXLock lock;
    return XNextRequest(display);
}

}  // namespace kesh::test
