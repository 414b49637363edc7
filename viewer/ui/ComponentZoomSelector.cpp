/*
 * Shows the timeline window's width on a button and lets the user pick another from a menu. State
 * comes in through StateChanged, which sets the label. A choice goes out through clicked as a
 * posted action, and the label keeps its text until a new state arrives. Both directions use the
 * same preset table.
 */
#include "viewer/ui/ComponentZoomSelector.h"

#include "viewer/ui/NearestEventSink.h"

#include "kesh-gui/UITheme.h"

#include "viewer/state/AppState.h"
#include "viewer/state/NavigationActions.h"

#include <algorithm>

namespace kesh {

ComponentZoomSelector::ComponentZoomSelector() : juce::Button({}) {
    UITheme& theme = UITheme::Instance();
    juce::Colour const primary(theme.primaryColor);
    showMenu = [this](juce::PopupMenu& menu) {
        return menu.showMenu(juce::PopupMenu::Options().withTargetComponent(this));
    };
    label.setJustificationType(juce::Justification::right);
    label.setColour(juce::Label::textColourId, primary);
    // The label and the icon let clicks through to the button they cover.
    label.setInterceptsMouseClicks(false, false);
    if (juce::Drawable const* zoom = theme.FindDrawable("zoom")) {
        icon = zoom->createCopy();
        icon->replaceColour(juce::Colours::white, primary);
        icon->setInterceptsMouseClicks(false, false);
        addAndMakeVisible(*icon);
    }
    addAndMakeVisible(label);
    // Holds because paintButton fills the whole area.
    setOpaque(true);
}

ComponentZoomSelector::~ComponentZoomSelector() = default;

void ComponentZoomSelector::StateChanged(AppState const& state) {
    Time const span = state.timeline->span;
    auto const preset = std::find_if(kPresets.begin(), kPresets.end(), [span](Preset const& p) { return p.span == span; });
    label.setText(preset != kPresets.end() ? preset->text : "Custom", juce::dontSendNotification);
}

void ComponentZoomSelector::clicked() {
    juce::PopupMenu menu;
    for (size_t i = 0; i < kPresets.size(); ++i)
        menu.addItem(static_cast<int>(i) + 1, kPresets[i].text);
    int const chosen = showMenu(menu);
    // A dismissed menu gives 0 and posts nothing; id 3 posts preset 2, one second.
    if (chosen < 1 || static_cast<size_t>(chosen) > kPresets.size())
        return;
    auto zoom = std::make_unique<ZoomTimeline>();
    zoom->mode = ZoomMode::Span;
    zoom->span = kPresets[static_cast<size_t>(chosen) - 1].span;
    PostToNearestSink(*this, std::move(zoom));
}

void ComponentZoomSelector::paintButton(juce::Graphics& g, bool isMouseOver, bool isButtonDown) {
    juce::Colour colour(UITheme::Instance().layerColors[6]);
    if (isMouseOver || isButtonDown)
        colour = colour.contrasting(isButtonDown ? 0.2f : 0.05f);
    g.fillAll(colour);
}

void ComponentZoomSelector::resized() {
    // The icon takes a square at the right end and the label the rest. At 100 by 24, m is 24 and a
    // is 76: the icon starts at x 80 and is 16 wide, the label starts at 4 and is 68 wide.
    int const w = getWidth();
    int const h = getHeight();
    int const m = std::min(w, h);
    int const a = w - m;
    if (icon != nullptr && m - 8 >= 1 && h - 8 >= 1)
        icon->setTransformToFit(juce::Rectangle<float>(float(a + 4), 4.0f, float(m - 8), float(h - 8)),
                                juce::RectanglePlacement::centred);
    label.setBounds(4, 4, std::max(a - 8, 0), std::max(h - 8, 0));
}

}  // namespace kesh
