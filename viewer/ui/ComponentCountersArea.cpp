/*
 * Builds the label of a counters row from a list of counter IDs and accepts further counters
 * dropped on it. The rows are made once, in the constructor. Drops and the close button only post
 * actions that carry this row's metric ID, so a dropped counter isn't added to the stack here.
 */
#include "viewer/ui/ComponentCountersArea.h"

#include "viewer/ui/AvailableMetricsList.h"
#include "viewer/ui/MetricRowParts.h"
#include "viewer/ui/NearestEventSink.h"

#include "kesh-gui/UITheme.h"

#include "viewer/state/MetricActions.h"

#include <algorithm>

namespace kesh {
namespace {

constexpr int kBandHeight = 28;

}  // namespace

ComponentCountersArea::ComponentCountersArea(CounterList& counterList, MetricID metric,
                                             ArrayProxy<uint16_t const> counterIds)
    : counters(counterList), metricID(metric) {
    label.setText("Counters", juce::dontSendNotification);
    label.setColour(juce::Label::textColourId, juce::Colour(UITheme::Instance().primaryColor));
    label.setFont(label.getFont().boldened());
    label.setJustificationType(juce::Justification::centred);
    StyleDestroyButton(closeButton);
    closeButton.setEdgeIndent(6);
    closeButton.addListener(this);
    addAndMakeVisible(label);
    addAndMakeVisible(closeButton);
    addAndMakeVisible(stack);
    setOpaque(true);

    // Rows keep the order of the given IDs. An ID that isn't listed, or that already has a row, is
    // skipped.
    for (uint16_t const id : counterIds) {
        auto const entry = std::find_if(counters.entries.begin(), counters.entries.end(),
                                        [id](CounterList::Entry const& listed) { return listed.id == id; });
        if (entry == counters.entries.end())
            continue;
        bool const shown = std::any_of(rows.begin(), rows.end(), [id](auto const& row) { return row->GetCounterID() == id; });
        if (shown)
            continue;
        rows.push_back(std::make_unique<ComponentRemovableCounter>(metricID, *entry));
        stack.addAndMakeVisible(*rows.back());
    }
}

ComponentCountersArea::~ComponentCountersArea() {
    closeButton.removeListener(this);
    // The rows leave the stack before they are destroyed.
    stack.removeAllChildren();
}

void ComponentCountersArea::resized() {
    int const c = std::min(getWidth(), kBandHeight);
    int const b = std::min(getHeight(), kBandHeight);
    closeButton.setBounds(getWidth() - c, 0, c, b);
    label.setBounds(0, 0, getWidth() - c, b);
    stack.setBounds(0, kBandHeight, getWidth(), getHeight() - kBandHeight);
}

void ComponentCountersArea::paint(juce::Graphics& g) {
    PaintMetricAreaBackground(g, getWidth(), getHeight());
}

// The source is told by its component's name, and the component may be gone by the time of the
// call, hence the null check.
bool ComponentCountersArea::isInterestedInDragSource(SourceDetails const& details) {
    return details.sourceComponent != nullptr &&
           details.sourceComponent->getName() == AvailableMetricsList::DRAG_SOURCE_COUNTERS;
}

void ComponentCountersArea::itemDropped(SourceDetails const& details) {
    if (!isInterestedInDragSource(details))
        return;
    // The band and a row for each counter shown, and one more for the newcomer.
    int const heightPt = kBandHeight + ComponentRemovableCounter::kHeight * (stack.getNumChildComponents() + 1);
    // The description is the comma-separated ID text written by the list's model. Passing metricID
    // adds the counters to this row, where an empty MetricID would ask for a new one. With two
    // counters shown, the height asked for is 28 plus three counter rows.
    for (uint16_t const counter : ParseDraggedIDs(details.description))
        PostToNearestSink(*this, std::make_unique<AddCountersMetric>(counter, heightPt, metricID));
}

void ComponentCountersArea::buttonClicked(juce::Button* button) {
    if (button != &closeButton)
        return;
    PostToNearestSink(*this, std::make_unique<RemoveMetric>(metricID));
    // Delayed because the close button, a child of this area, is still handling its click.
    RemoveFromParentLater(*this);
}

}  // namespace kesh
