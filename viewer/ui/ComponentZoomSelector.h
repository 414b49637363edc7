#pragma once

#include "kesh-core/Time.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <array>
#include <functional>
#include <memory>

namespace kesh {

class AppState;

// The right end of the toolbar: shows the timeline window's width when it is one of the
// fixed widths, and offers them in a popup menu; a choice posts a span zoom to the nearest
// enclosing sink. The label follows the next state, not the click. Main thread.
class ComponentZoomSelector : public juce::Button {
public:
    struct Preset {
        char const* text;
        Time span;
    };
    // Menu item i + 1 is preset i.
    static constexpr std::array<Preset, 5> kPresets{{
        {"17mS", Time(17'000'000)},
        {"100mS", Time(100'000'000)},
        {"1S", Time(1'000'000'000)},
        {"10S", Time(10'000'000'000)},
        {"60S", Time(60'000'000'000)},
    }};

    ComponentZoomSelector();
    ~ComponentZoomSelector() override;

    // Shows the first preset whose span equals the window's exactly, else "Custom".
    void StateChanged(AppState const& state);

    void clicked() override;
    void paintButton(juce::Graphics& g, bool isMouseOver, bool isButtonDown) override;
    void resized() override;

    // Shows the menu and waits for the choice: the item's id, 0 when dismissed. Tests replace it.
    std::function<int(juce::PopupMenu& menu)> showMenu;

    juce::Label const& GetLabel() const { return label; }

private:
    juce::Label label;
    std::unique_ptr<juce::Drawable> icon;
};

}  // namespace kesh
