#include "viewer/ui/ActiveMetricsList.h"

#include "viewer/ui/ComponentChannelArea.h"
#include "viewer/ui/ComponentCountersArea.h"
#include "viewer/ui/NearestEventSink.h"

#include "kesh-gui/UITheme.h"

#include "viewer/state/AppState.h"
#include "viewer/state/NavigationActions.h"

#include <algorithm>
#include <memory>
#include <utility>
#include <vector>

namespace kesh {
namespace {

// The same row as the list shows it: its metric, kind, channel or counters, and height.
bool SameRow(MetricState const& a, MetricState const& b) {
    return a.id == b.id && a.type == b.type && a.channel == b.channel && a.heightPt == b.heightPt &&
           a.counters == b.counters;
}

}  // namespace

ActiveMetricsList::ActiveMetricsList(CounterList& counterList, ActivityChannelList& channelList)
    : counters(counterList), channels(channelList), shownSession(std::make_shared<SessionState>()),
      viewport(juce::Colour(UITheme::Instance().secondaryColor)) {
    viewport.viewport.listeners.add(this);
    addAndMakeVisible(viewport);
    setOpaque(true);
}

ActiveMetricsList::~ActiveMetricsList() {
    viewport.viewport.listeners.remove(this);
}

void ActiveMetricsList::StateChanged(AppState const& state) {
    endTime = state.timeline->fixedEnd.value_or(Time());
    if (state.session == shownSession)
        return;
    std::shared_ptr<MetricsState const> const previousMetrics = shownSession->metrics;
    shownSession = state.session;
    MetricsState const& metrics = *shownSession->metrics;
    if (shownSession->metrics == previousMetrics)
        return;
    scroll = metrics.scrollPt;

    // The rebuild moves the view; only the user's scrolling pans the timeline.
    ViewportWithAutoSize& view = viewport.viewport;
    view.listeners.remove(this);
    // Every step of a resize of the window gives the timeline's metrics a new size: thousands
    // of rows are not built again for it, only for other rows or names.
    if (!std::equal(metrics.metrics.begin(), metrics.metrics.end(), shownRows.begin(), shownRows.end(), SameRow) ||
        shownNames != std::pair(channels.entries.size(), counters.entries.size()))
        BuildRows(metrics);
    view.setViewPosition(0, scroll);
    view.listeners.add(this);
}

void ActiveMetricsList::BuildRows(MetricsState const& metrics) {
    shownRows.assign(metrics.metrics.begin(), metrics.metrics.end());
    shownNames = {channels.entries.size(), counters.entries.size()};
    std::vector<std::unique_ptr<juce::Component>> rows;
    rows.reserve(metrics.metrics.size());
    for (MetricState const& metric : metrics.metrics) {
        std::unique_ptr<juce::Component> row;
        if (metric.type == MetricState::Type::Counters) {
            row = std::make_unique<ComponentCountersArea>(
                counters, metric.id, ArrayProxy<uint16_t const>(metric.counters.data(), metric.counters.size()));
        } else if (metric.type == MetricState::Type::ActivityChannel) {
            auto const channel = std::find_if(channels.entries.begin(), channels.entries.end(),
                                              [&](ActivityChannelList::Entry const& entry) { return entry.id == metric.channel; });
            if (channel != channels.entries.end())
                row = std::make_unique<ComponentChannelArea>(metric.id, channel->name);
        }
        if (row == nullptr)
            continue;
        // The stack takes only rows of some height; the state keeps every row at least the
        // theme's minimum.
        row->setSize(getWidth(), std::max(metric.heightPt, 1));
        rows.push_back(std::move(row));
    }
    // Laid out once: a drop of a whole channel list brings thousands of rows.
    viewport.stack.ReplaceComponents(std::move(rows));
}

void ActiveMetricsList::ResetUI() {
    shownSession = std::make_shared<SessionState>();
    viewport.stack.ReplaceComponents({});
    shownRows.clear();
    shownNames = {};
    scroll = 0;
}

void ActiveMetricsList::ViewportScrolled(ViewportWithAutoSize*, juce::Rectangle<int> const& visibleArea) {
    if (visibleArea.getY() == scroll)
        return;
    scroll = visibleArea.getY();
    PostToNearestSink(*this, std::make_unique<PanTimeline>(endTime, scroll));
}

void ActiveMetricsList::resized() {
    viewport.setBounds(getLocalBounds());
}

void ActiveMetricsList::paint(juce::Graphics& g) {
    g.fillAll(juce::Colour(UITheme::Instance().layerColors[2]));
}

}  // namespace kesh
