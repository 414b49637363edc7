/*
 * Passes JUCE's tab-change callback on to the bar's own observers.
 */
#include "kesh-gui/TabbedButtonBar.h"

namespace kesh {

void TabbedButtonBar::currentTabChanged(int, juce::String const&) {
    Notify(&TabbedButtonBarObserver::CurrentTabChanged, *this);
}

}  // namespace kesh
