/*
 * Keeps a list of adapter toggles in step with the system and passes clicks on to the config. A
 * timer and the networking switch both lead to RefreshAdapters, which compares the enumerated
 * adapters with the toggles in the stack, using the component name as the key. Clicks change the
 * config first and then post one event, so whoever handles it reads the new settings.
 */
#include "viewer/ui/ComponentNetworkPreferences.h"

#include "viewer/ui/AppConfig.h"
#include "viewer/ui/IApplication.h"
#include "viewer/ui/JuceText.h"
#include "viewer/ui/PreferencesWindow.h"
#include "viewer/ui/WindowStyle.h"

#include "viewer/state/EventSink.h"

#include <algorithm>
#include <memory>

namespace kesh {

ComponentNetworkPreferences::ComponentNetworkPreferences(IApplication& application)
    : enumerateAdapters([] { return NetworkAdapter::EnumerateAdapters(false); }),
      app(application),
      networking("Enable Networking"),
      adapters(ThemeColour(&UITheme::secondaryColor)) {
    networking.setToggleState(app.GetConfig().networkingEnabled, juce::dontSendNotification);
    networking.addListener(this);
    addAndMakeVisible(networking);
    note.setText("Use the LAN to scan for remote applications. This allows you to profile external devices. Useful "
                 "for reducing load on the profiled machine or for profiling mobile devices.",
                 juce::dontSendNotification);
    note.setColour(juce::Label::textColourId, NoteGrey());
    addAndMakeVisible(note);
    adaptersTitle.setText("Active Adapters", juce::dontSendNotification);
    addAndMakeVisible(adaptersTitle);
    addAndMakeVisible(adapters);
    // The list starts empty and is first filled after 2500 ms, or sooner if the networking switch
    // is clicked. An enumerateAdapters replaced right after construction is therefore used from
    // the first fill on.
    startTimer(kRefreshMilliseconds);
}

ComponentNetworkPreferences::~ComponentNetworkPreferences() {
    stopTimer();
    networking.removeListener(this);
}

std::vector<juce::ToggleButton*> ComponentNetworkPreferences::GetAdapterToggles() {
    std::vector<juce::ToggleButton*> toggles;
    for (juce::Component* child : adapters.stack.getChildren()) {
        if (auto* toggle = dynamic_cast<juce::ToggleButton*>(child))
            toggles.push_back(toggle);
    }
    return toggles;
}

// Brings the stack in line with the system in two passes: toggles without an adapter go, then
// adapters without a toggle get one. With rebuild set, the stack is emptied first, so the toggles
// are all created anew from the config.
void ComponentNetworkPreferences::RefreshAdapters(bool rebuild) {
    ComponentStack& stack = adapters.stack;
    if (rebuild) {
        // Counts down because removing a child shifts the indices of those after it.
        for (int i = stack.getNumChildComponents(); i-- > 0;)
            stack.removeChildComponent(i);
    }
    std::vector<NetworkAdapter> const found = enumerateAdapters ? enumerateAdapters() : std::vector<NetworkAdapter>{};
    auto const exists = [&found](juce::String const& name) {
        return std::any_of(found.begin(), found.end(),
                           [&name](NetworkAdapter const& adapter) { return ToJuce(adapter.name) == name; });
    };
    for (int i = stack.getNumChildComponents(); i-- > 0;) {
        if (!exists(stack.getChildComponent(i)->getName()))
            stack.removeChildComponent(i);
    }

    AppConfig const& config = app.GetConfig();
    for (NetworkAdapter const& adapter : found) {
        juce::String const name = ToJuce(adapter.name);
        // Read again for every adapter, so a toggle added earlier in this loop counts too and a
        // name listed twice gets one toggle.
        std::vector<juce::ToggleButton*> const toggles = GetAdapterToggles();
        if (std::any_of(toggles.begin(), toggles.end(),
                        [&name](juce::ToggleButton* toggle) { return toggle->getName() == name; }))
            continue;
        bool const ignored = std::find(config.ignoredAdapters.begin(), config.ignoredAdapters.end(), adapter.name) !=
                             config.ignoredAdapters.end();
        auto toggle = std::make_unique<juce::ToggleButton>(ToJuce(adapter.displayName));
        // The constructor used the display name as both text and component name. This replaces
        // only the component name, which the comparisons above and buttonClicked rely on.
        toggle->setName(name);
        toggle->setToggleState(!ignored, juce::dontSendNotification);
        // Set only at creation, which is why a click on the networking switch has to rebuild the
        // list.
        toggle->setEnabled(networking.getToggleState());
        toggle->setSize(0, 24);
        toggle->addListener(this);
        stack.AddComponent(std::move(toggle));
    }
}

void ComponentNetworkPreferences::resized() {
    int const width = getWidth();
    networking.setBounds(0, 0, width, 24);
    note.setBounds(0, networking.getBottom() + 4, width, 50);
    adaptersTitle.setBounds(0, note.getBottom() + 12, width, 24);
    // The fixed rows end at 114, so the list starts at 118. On a page less high than that its
    // height is 0 rather than negative.
    int const listTop = adaptersTitle.getBottom() + 4;
    adapters.setBounds(0, listTop, width, std::max(0, getHeight() - listTop));
}

void ComponentNetworkPreferences::paint(juce::Graphics& g) {
    g.setColour(LayerColour(2));
    g.fillRect(0, adapters.getY(), getWidth(), std::max(0, getHeight() - adapters.getY()));
}

void ComponentNetworkPreferences::buttonClicked(juce::Button* button) {
    AppConfig& config = app.GetConfig();
    if (button == &networking) {
        config.networkingEnabled = networking.getToggleState();
        config.Save();
        // Removes only children of the stack. The networking switch is not among them, so the
        // button whose click is being handled stays alive.
        RefreshAdapters(true);
    } else {
        // The toggle shows use while the config stores the opposite: switching an adapter off
        // marks its name as ignored.
        config.SetAdapterIgnored(FromJuce(button->getName()), !button->getToggleState());
    }
    app.GetEventSink().EventProduced(std::make_unique<PreferencesWindow::PreferencesChanged>());
}

void ComponentNetworkPreferences::timerCallback() {
    RefreshAdapters(false);
}

}  // namespace kesh
