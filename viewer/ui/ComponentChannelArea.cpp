/*
 * Shows an activity channel's name and a close button in a band at the top of its timeline row. A
 * click on the button posts a removal request carrying the row's metric ID to the nearest sink and
 * changes nothing here itself.
 */
#include "viewer/ui/ComponentChannelArea.h"

#include "viewer/ui/MetricRowParts.h"
#include "viewer/ui/NearestEventSink.h"

#include "kesh-gui/UITheme.h"

#include "viewer/state/MetricActions.h"

#include <algorithm>

namespace kesh {
namespace {

constexpr int kBandHeight = 28;
constexpr int kCloseSize = 20;

}  // namespace

ComponentChannelArea::ComponentChannelArea(MetricID metric, juce::String const& name) : metricID(metric) {
    label.setText(name, juce::dontSendNotification);
    label.setColour(juce::Label::textColourId, juce::Colour(UITheme::Instance().primaryColor));
    label.setFont(label.getFont().boldened());
    label.setJustificationType(juce::Justification::centred);
    StyleDestroyButton(closeButton);
    closeButton.addListener(this);
    addAndMakeVisible(label);
    addAndMakeVisible(closeButton);
    setOpaque(true);
}

ComponentChannelArea::~ComponentChannelArea() {
    closeButton.removeListener(this);
}

void ComponentChannelArea::resized() {
    int const c = std::min(getWidth(), kBandHeight);
    int const b = std::min(getHeight(), kBandHeight);
    // Centres the button in the band's right-hand square. At 100 by 40 pixels c and b are both 28,
    // so the button starts at x 76 and y 4, and the label gets the remaining 72 pixels of width.
    closeButton.setBounds(getWidth() - c + (c - kCloseSize) / 2, (b - kCloseSize) / 2, kCloseSize, kCloseSize);
    label.setBounds(0, 0, getWidth() - c, b);
}

void ComponentChannelArea::paint(juce::Graphics& g) {
    PaintMetricAreaBackground(g, getWidth(), getHeight());
}

void ComponentChannelArea::buttonClicked(juce::Button* button) {
    if (button == &closeButton)
        PostToNearestSink(*this, std::make_unique<RemoveMetric>(metricID));
}

}  // namespace kesh
