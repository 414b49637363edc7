#pragma once

#include "kesh-core/Threading/Subject.h"

#include <juce_gui_basics/juce_gui_basics.h>

namespace kesh {

class TabbedButtonBar;

// Told when the current tab of a TabbedButtonBar changes.
class TabbedButtonBarObserver {
public:
    virtual void CurrentTabChanged(TabbedButtonBar& bar) = 0;

protected:
    ~TabbedButtonBarObserver() = default;
};

// JUCE's tab bar that tells its observers once whenever the current tab changes, by a click
// or by code (with or without a change message); choosing the tab that is already current
// tells nobody. Main thread.
class TabbedButtonBar : public juce::TabbedButtonBar, public Subject<TabbedButtonBarObserver, DummyLock> {
public:
    explicit TabbedButtonBar(Orientation barOrientation) : juce::TabbedButtonBar(barOrientation) {}

    void currentTabChanged(int newCurrentTabIndex, juce::String const& newCurrentTabName) override;
};

}  // namespace kesh
