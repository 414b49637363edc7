/*
 * Lays out the tool buttons, switches, pause button and zoom selector, and turns clicks into
 * actions. A click on a tool or on pause changes nothing here by itself: it posts an action, and
 * the highlight or icon follows when StateChanged brings the resulting state. The flow and marker
 * switches differ, since they flip themselves on a click and StateChanged leaves their position
 * alone; ResetSwitches puts them back to the defaults.
 */
#include "viewer/ui/ComponentToolbar.h"

#include "viewer/ui/NearestEventSink.h"

#include "kesh-gui/UITheme.h"

#include "viewer/state/AppState.h"
#include "viewer/state/MetricActions.h"
#include "viewer/state/NavigationActions.h"

#include <algorithm>

namespace kesh {
namespace {

juce::Colour Layer(int index) {
    return juce::Colour(UITheme::Instance().layerColors[static_cast<size_t>(index)]);
}

// A tool: the icon tinted in the primary colour, and as it is under the mouse.
void SetUpToolButton(juce::DrawableButton& button, char const* key, int edgeIndent) {
    UITheme& theme = UITheme::Instance();
    button.setImages(theme.FindDrawableColorized(key, juce::Colour(theme.primaryColor)), theme.FindDrawable(key));
    button.setEdgeIndent(edgeIndent);
}

// A switch that shows one icon while off and another while on.
void SetUpSwitchButton(juce::DrawableButton& button, char const* offKey, char const* onKey) {
    UITheme& theme = UITheme::Instance();
    // The three nulls are the over, down and disabled images, for which JUCE falls back to the
    // normal one.
    button.setImages(theme.FindDrawable(offKey), nullptr, nullptr, nullptr, theme.FindDrawable(onKey));
}

}  // namespace

ComponentToolbar::ComponentToolbar() {
    SetUpToolButton(selectButton, "selectWidget", 3);
    SetUpToolButton(panButton, "panWidget", 6);
    SetUpToolButton(zoomButton, "zoomWidget", 6);
    SetUpToolButton(measureButton, "measureWidget", 6);
    spacer.lineColor = Layer(0);
    SetUpSwitchButton(flowsButton, "flowsOff", "flowsOn");
    // JUCE flips the toggle before it reports the click, so buttonClicked reads the new position.
    flowsButton.setClickingTogglesState(true);
    SetUpSwitchButton(markersButton, "markersOff", "markersOn");
    markersButton.setClickingTogglesState(true);
    markersButton.setToggleState(true, juce::dontSendNotification);
    SetUpSwitchButton(pauseButton, "pause", "play");
    pauseButton.setEdgeIndent(6);

    for (juce::DrawableButton* button :
         {&selectButton, &panButton, &zoomButton, &measureButton, &flowsButton, &markersButton, &pauseButton}) {
        // JUCE would otherwise fill a switched-on button with its own background; here only the
        // icon shows the state.
        button->setColour(juce::DrawableButton::backgroundOnColourId, juce::Colours::transparentBlack);
        button->addListener(this);
    }
    // The stack needs a positive width for each child before it takes it.
    for (juce::Component* child : std::initializer_list<juce::Component*>{
             &selectButton, &panButton, &zoomButton, &measureButton, &spacer, &flowsButton, &markersButton}) {
        child->setSize(1, 1);
        stack.addAndMakeVisible(*child);
    }
    // Pause and the zoom selector stay outside the stack because resized pins them to the right
    // edge.
    addAndMakeVisible(stack);
    addAndMakeVisible(pauseButton);
    addAndMakeVisible(zoomSelector);
    setOpaque(true);
}

ComponentToolbar::~ComponentToolbar() {
    for (juce::DrawableButton* button :
         {&selectButton, &panButton, &zoomButton, &measureButton, &flowsButton, &markersButton, &pauseButton})
        button->removeListener(this);
    // The buttons are members: they leave the stack before they are destroyed.
    stack.removeAllChildren();
}

// The number is the WidgetMode value cast in StateChanged, so these cases must follow that enum.
// Any other number falls back to the select tool.
juce::DrawableButton& ComponentToolbar::GetToolButton(int widget) {
    switch (widget) {
        case 1: return panButton;
        case 2: return zoomButton;
        case 3: return measureButton;
        default: return selectButton;
    }
}

void ComponentToolbar::StateChanged(AppState const& state) {
    // Without dontSendNotification, mirroring the state would count as a click and post another
    // TogglePause.
    pauseButton.setToggleState(state.timeline->fixedEnd.has_value(), juce::dontSendNotification);
    zoomSelector.StateChanged(state);
    bool const onTimeline = state.session->activeView == ActiveView::Timeline;
    measureButton.setEnabled(onTimeline);
    flowsButton.setEnabled(onTimeline);
    markersButton.setEnabled(onTimeline);
    auto const widget = static_cast<int32_t>(state.session->widgetMode);
    // The highlight is drawn by paint, not by the buttons, so a change of tool needs a repaint of
    // the toolbar.
    if (widget != currentWidget) {
        currentWidget = widget;
        repaint();
    }
}

// Takes the positions from a default-constructed TimelineState, so they follow its defaults, and
// sends no notification, so no visibility action is posted.
void ComponentToolbar::ResetSwitches() {
    TimelineState const fresh;
    flowsButton.setToggleState(fresh.showFlows, juce::dontSendNotification);
    markersButton.setToggleState(fresh.showMarkers, juce::dontSendNotification);
}

void ComponentToolbar::buttonClicked(juce::Button* button) {
    std::unique_ptr<Action> action;
    if (button == &selectButton) {
        action = std::make_unique<ActionChangeWidget>(WidgetMode::Select);
    } else if (button == &panButton) {
        action = std::make_unique<ActionChangeWidget>(WidgetMode::Pan);
    } else if (button == &zoomButton) {
        action = std::make_unique<ActionChangeWidget>(WidgetMode::Zoom);
    } else if (button == &measureButton) {
        action = std::make_unique<ActionChangeWidget>(WidgetMode::Measure);
    } else if (button == &flowsButton) {
        // The previous visibility stays false here; the action notes the real one when it runs.
        action = std::make_unique<ChangeFlowVisibility>(flowsButton.getToggleState());
    } else if (button == &markersButton) {
        action = std::make_unique<ChangeMarkerVisibility>(markersButton.getToggleState());
    } else if (button == &pauseButton) {
        action = std::make_unique<TogglePause>();
    } else {
        return;
    }
    // Each branch that gets here has set an action; an unknown button has already returned.
    PostToNearestSink(*this, std::move(action));
}

void ComponentToolbar::resized() {
    int const w = getWidth();
    int const h = getHeight();
    // The stack re-stacks its children as each one changes size.
    selectButton.setSize(h - 6, h - 6);
    panButton.setSize(h, h);
    zoomButton.setSize(h - 4, h - 4);
    measureButton.setSize(h + 2, h + 2);
    // The spacer grows with the bar: a height of 24 gives 1 pixel and 30 gives 7.
    spacer.setSize(2 * (h / 2) - 23, h);
    flowsButton.setSize(h, h);
    markersButton.setSize(h, h);
    // Width goes to the zoom selector first, then to pause, and the stack gets the rest. With w =
    // 800 and h = 24, z is 100, p is 24 and the stack is 676 wide. The std::min calls keep the
    // widths from going negative in a narrow window.
    int const z = std::min(w, 100);
    zoomSelector.setBounds(w - z, 0, z, h);
    int const p = std::min(w - z, h);
    pauseButton.setBounds(w - z - p - 1, 0, p, h);
    stack.setBounds(0, 0, w - z - p, h);
}

void ComponentToolbar::paint(juce::Graphics& g) {
    int const h = getHeight();
    g.fillAll(Layer(5));

    // These bounds are relative to the stack, and match the toolbar's coordinates only because the
    // stack sits at 0, 0.
    juce::Rectangle<int> const tool = GetToolButton(currentWidget).getBounds();
    // Centres a square of side h - 2 on the tool, so the highlight has one size although the
    // buttons differ. With h = 24, a tool at x = 100 and 24 wide gives 100 + 12 - 11 = 101 for a
    // square of 22.
    int const cornerX = tool.getX() + tool.getWidth() / 2 + (2 - h) / 2;
    int const cornerY = tool.getY() + tool.getHeight() / 2 + (2 - h) / 2;
    g.setColour(Layer(9));
    g.fillRect(cornerX, cornerY, h - 2, h - 2);

    juce::Colour pauseBackground = Layer(6);
    // A pressed button is usually also under the mouse, so the stronger pressed shade is tested
    // first.
    if (pauseButton.isDown())
        pauseBackground = pauseBackground.contrasting(0.2f);
    else if (pauseButton.isOver())
        pauseBackground = pauseBackground.contrasting(0.05f);
    g.setColour(pauseBackground);
    g.fillRect(pauseButton.getBounds());

    if (h >= 1) {
        g.setColour(Layer(0));
        g.fillRect(pauseButton.getX() - 1, 0, 1, h);
    }
}

}  // namespace kesh
