#include "viewer/ui/ComponentTimeline.h"

#include "viewer/ui/AvailableMetricsList.h"
#include "viewer/ui/MetricRowParts.h"

#include "kesh-gui/UITheme.h"

#include "viewer/state/AppState.h"
#include "viewer/state/EventSink.h"
#include "viewer/state/MetricActions.h"
#include "viewer/state/NavigationActions.h"

#include <algorithm>

namespace kesh {

ComponentTimeline::ComponentTimeline(GfxOutputManager& outputs, VulkanView::PriorityLock& lock, InputEventQueue& inputs,
                                     EventSink& eventSink)
    : sink(eventSink), view(outputs, lock), inputBridge(view, inputs) {
    addAndMakeVisible(toolbar);
    addAndMakeVisible(view);
    view.SetBackgroundColour(juce::Colour(UITheme::Instance().layerColors[0]));
    view.setOpaque(true);
    view.repaint();
    view.AddObserver(this);
    view.addMouseListener(this, true);
}

ComponentTimeline::~ComponentTimeline() {
    view.removeMouseListener(this);
    // Still listening: the view retires its output as it is destroyed, and the application
    // hears of it.
}

void ComponentTimeline::StateChanged(AppState const& state) {
    toolbar.StateChanged(state);
    paused = state.timeline->fixedEnd.has_value();
    SizePt const size{view.getWidth(), view.getHeight()};
    if (size != state.session->timelineSizePt)
        sink.ActionProduced(std::make_unique<SetTimelineSize>(size));
}

void ComponentTimeline::resized() {
    int const w = getWidth();
    int const h = getHeight();
    int const t = std::min(h, UITheme::Instance().PointSizeOr("toolbarHeight", 24));
    toolbar.setBounds(0, 0, w, t);
    view.setBounds(0, t, w, h - t);
    sink.ActionProduced(std::make_unique<SetTimelineSize>(SizePt{view.getWidth(), view.getHeight()}));
}

void ComponentTimeline::paint(juce::Graphics& g) {
    g.fillAll(juce::Colour(UITheme::Instance().layerColors[2]));
}

void ComponentTimeline::mouseWheelMove(juce::MouseEvent const& event, juce::MouseWheelDetails const& wheel) {
    // A wheel over the drawing area reaches this twice: as a listener of the view, and once
    // more passed up from the view to its parent (JUCE's default for a component that doesn't
    // take the wheel itself). Only the first counts; the second, like a wheel over the toolbar,
    // arrives as this component's own event.
    if (event.eventComponent == this || paused)
        return;
    auto zoom = std::make_unique<ZoomTimeline>();
    zoom->mode = ZoomMode::Factor;
    zoom->factor = 1.0f - 0.1f * wheel.deltaY;
    sink.ActionProduced(std::move(zoom));
}

bool ComponentTimeline::isInterestedInDragSource(SourceDetails const& details) {
    if (details.sourceComponent == nullptr)
        return false;
    juce::String const& name = details.sourceComponent->getName();
    return name == AvailableMetricsList::DRAG_SOURCE_ACTIVITIES || name == AvailableMetricsList::DRAG_SOURCE_COUNTERS;
}

void ComponentTimeline::itemDropped(SourceDetails const& details) {
    if (details.sourceComponent == nullptr)
        return;
    juce::String const& name = details.sourceComponent->getName();
    if (name == AvailableMetricsList::DRAG_SOURCE_ACTIVITIES) {
        for (uint16_t const channel : ParseDraggedIDs(details.description))
            sink.ActionProduced(std::make_unique<AddActivityChannelMetric>(channel));
    } else if (name == AvailableMetricsList::DRAG_SOURCE_COUNTERS) {
        for (uint16_t const counter : ParseDraggedIDs(details.description))
            sink.ActionProduced(std::make_unique<AddCountersMetric>(counter, 0, MetricID()));
    }
}

void ComponentTimeline::OutputCreated(VulkanView&, GfxOutputID id) {
    sink.EventProduced(std::make_unique<VulkanViewChanged>(id));
}

void ComponentTimeline::OutputRetiring(VulkanView&, GfxOutputID) {
    sink.EventProduced(std::make_unique<VulkanViewChanged>(GfxOutputID()));
}

}  // namespace kesh
