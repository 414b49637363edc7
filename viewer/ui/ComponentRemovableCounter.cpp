/*
 * Lays out and draws one row with a counter's name and a remove button, and turns a click on that
 * button into an action. The row doesn't touch the metrics state itself: it posts the two IDs it
 * was built with and then takes itself out of its parent.
 */
#include "viewer/ui/ComponentRemovableCounter.h"

#include "viewer/ui/MetricRowParts.h"
#include "viewer/ui/NearestEventSink.h"

#include "kesh-gui/UITheme.h"

#include "viewer/state/MetricActions.h"

#include <algorithm>

namespace kesh {

ComponentRemovableCounter::ComponentRemovableCounter(MetricID metric, CounterList::Entry const& entry)
    : metricID(metric), counterID(entry.id) {
    label.setText(entry.name, juce::dontSendNotification);
    label.setColour(juce::Label::textColourId, entry.colour);
    label.setFont(juce::Font(15.0f));
    label.setJustificationType(juce::Justification::topLeft);
    StyleDestroyButton(removeButton);
    removeButton.setEdgeIndent(6);
    removeButton.addListener(this);
    addAndMakeVisible(label);
    addAndMakeVisible(removeButton);
    setSize(0, kHeight);
}

ComponentRemovableCounter::~ComponentRemovableCounter() {
    removeButton.removeListener(this);
}

void ComponentRemovableCounter::resized() {
    // At 200 by 23 the button gets x 177, width 23 and height 22, and the label 168 by 14. The
    // bottom row of pixels stays free for the line drawn in paint, as does column 176 for the
    // divider.
    int const c = std::min(getWidth(), kHeight);
    int const h = std::max(getHeight() - 1, 0);
    int const a = getWidth() - c;
    removeButton.setBounds(a, 0, c, h);
    label.setBounds(4, 4, std::max(a - 9, 0), std::max(h - 8, 0));
}

void ComponentRemovableCounter::paint(juce::Graphics& g) {
    g.setColour(juce::Colour(UITheme::Instance().layerColors[6]));
    if (getWidth() > 0)
        g.fillRect(0, getHeight() - 1, getWidth(), 1);
    if (getHeight() >= 1)
        g.fillRect(getWidth() - 24, 0, 1, getHeight());
}

void ComponentRemovableCounter::buttonClicked(juce::Button* button) {
    if (button != &removeButton)
        return;
    // Posted while the row still has its parent, since the sink is looked up among the enclosing
    // components. The removal is deferred because the button is still in the middle of its click
    // callback.
    PostToNearestSink(*this, std::make_unique<RemoveCounter>(metricID, counterID));
    RemoveFromParentLater(*this);
}

}  // namespace kesh
