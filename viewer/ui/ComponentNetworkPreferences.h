#pragma once

#include "kesh-gui/StackingViewport.h"

#include "kesh-network/NetworkAdapter.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <functional>
#include <vector>

namespace kesh {

class IApplication;

// The preferences' network page: whether the viewer scans the LAN, and one toggle per
// network adapter that discovery may use. Every change is saved at once and announced with
// PreferencesWindow::PreferencesChanged. The adapter list follows the system every 2.5 s,
// keeping the toggles of adapters that remain. Message thread.
class ComponentNetworkPreferences : public juce::Component, public juce::Button::Listener, public juce::Timer {
public:
    static constexpr int kRefreshMilliseconds = 2500;

    explicit ComponentNetworkPreferences(IApplication& app);
    ~ComponentNetworkPreferences() override;

    void resized() override;
    void paint(juce::Graphics& g) override;
    void buttonClicked(juce::Button* button) override;
    // Refreshes the adapter list, keeping existing toggles.
    void timerCallback() override;

    // The system's adapters without the loop-back entry; tests give their own list.
    std::function<std::vector<NetworkAdapter>()> enumerateAdapters;

    // For tests: the parts as the user sees them.
    juce::ToggleButton& GetNetworkingToggle() { return networking; }
    std::vector<juce::ToggleButton*> GetAdapterToggles();

private:
    void RefreshAdapters(bool rebuild);

    IApplication& app;
    juce::ToggleButton networking;
    juce::Label note;
    juce::Label adaptersTitle;
    StackingViewport adapters;
};

}  // namespace kesh
