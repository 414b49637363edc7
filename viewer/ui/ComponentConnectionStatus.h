#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

#include <memory>

namespace kesh {

class AppState;
struct DataServerState;

// The top of the profiler view's left column: the session's name and its data source's
// state as text, with a "connected" icon while data flows or a file is read or loaded and a
// "disconnected" one otherwise. A detail below the state (why a file failed to load, why a
// live session stopped taking data) is cut to one line at the end, with "...", so that the
// name and the state stay in view; hovering shows it whole. Rebuilt only when the state holds
// another data-server object. Main thread.
class ComponentConnectionStatus : public juce::Component,
                                  public juce::SettableTooltipClient,
                                  public juce::Button::Listener {
public:
    ComponentConnectionStatus();
    ~ComponentConnectionStatus() override;

    void StateChanged(AppState const& state);
    // Forgets the shown state, so the next session's first state shows whatever it holds;
    // empty text, "disconnected".
    void ResetUI();

    void resized() override;
    void paint(juce::Graphics& g) override;
    void buttonClicked(juce::Button* button) override;

    // For tests: the parts as the user sees them.
    juce::DrawableButton const& GetStatusButton() const { return statusButton; }
    juce::Label const& GetLabel() const { return label; }

private:
    // The name and state, and the detail cut to the label's width.
    void ShowText();

    std::shared_ptr<DataServerState const> shownState;
    juce::DrawableButton statusButton{"StatusButton", juce::DrawableButton::ImageFitted};
    juce::Label label;
    juce::String heading;  // the name's lines and the state's
    juce::String detail;   // whole; empty for none
    // Shows this component's tooltip, the whole detail, while the mouse rests on it (the label
    // takes no mouse events).
    juce::TooltipWindow tooltips{nullptr, 400};
};

}  // namespace kesh
