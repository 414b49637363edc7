/*
 * Applies and reverts edits to the metric rows and to the timeline's flow and marker switches. A
 * Redo first makes the sub-state it writes private, then changes it and, where the matching Undo
 * needs it, keeps in the action the row's ID, the removed row or the earlier switch. Such an Undo
 * therefore relies on a Redo having run before it.
 */
#include "viewer/state/MetricActions.h"

#include "viewer/state/AppState.h"
#include "viewer/state/CopyOnWrite.h"

#include "kesh-gui/UITheme.h"

#include <algorithm>

namespace kesh {
namespace {

// The metric rows, made private for writing: the session first, since the pointer to the
// rows lives inside it.
MetricsState& WritableMetrics(AppState& state) {
    // The order matters: copying a shared session leaves the old and the new one holding the same
    // rows, so their count goes from 1 to 2 and the outer call copies them too. The other way
    // round, rows held only by a shared session would be written in place, under whoever else
    // holds that session.
    return CopyOnWrite(CopyOnWrite(state.session).metrics);
}

MetricID DrawMetricID(AppState& state) {
    return MetricID(state.nextMetricID++);
}

int32_t MinMetricHeight() {
    return UITheme::Instance().PointSizeOr("minMetricHeight", 144);
}

bool HasCounter(MetricState const& row, uint16_t counter) {
    return std::find(row.counters.begin(), row.counters.end(), counter) != row.counters.end();
}

}  // namespace

void AddActivityChannelMetric::Redo(AppState& state) {
    if (!metricID.IsValid())
        metricID = DrawMetricID(state);
    MetricState row(metricID, MetricState::Type::ActivityChannel);
    row.channel = channel;
    WritableMetrics(state).metrics.push_back(row);
}

void AddActivityChannelMetric::Undo(AppState& state) {
    WritableMetrics(state).RemoveMetric(metricID);
}

bool AddCountersMetric::Do(AppState& state) {
    if (metricID.IsValid()) {
        // Looked up without CopyOnWrite, so a refusal replaces no pointer and panels see no
        // change.
        MetricState const* const row = state.session->metrics->FindMetric(metricID);
        if (row != nullptr && (row->type != MetricState::Type::Counters || HasCounter(*row, counter)))
            return false;
    }
    Redo(state);
    return true;
}

void AddCountersMetric::Redo(AppState& state) {
    if (!metricID.IsValid())
        metricID = DrawMetricID(state);
    MetricsState& metrics = WritableMetrics(state);
    if (MetricState* const row = metrics.FindMetric(metricID)) {
        if (row->type == MetricState::Type::Counters && !HasCounter(*row, counter))
            row->counters.push_back(counter);
        // An existing row never shrinks: one 200 high, asked for 150 with a minimum of 144, stays
        // at 200.
        row->heightPt = std::max({row->heightPt, heightPt, MinMetricHeight()});
        return;
    }
    MetricState row(metricID, MetricState::Type::Counters);
    row.counters.push_back(counter);
    row.heightPt = std::max(heightPt, MinMetricHeight());
    metrics.metrics.push_back(row);
}

void AddCountersMetric::Undo(AppState& state) {
    WritableMetrics(state).RemoveMetric(metricID);
}

void RemoveCounter::Redo(AppState& state) {
    MetricsState& metrics = WritableMetrics(state);
    MetricState* const row = metrics.FindMetric(metricID);
    if (row == nullptr)
        return;
    if (row->type == MetricState::Type::Counters) {
        auto const found = std::find(row->counters.begin(), row->counters.end(), counter);
        if (found != row->counters.end())
            row->counters.erase(found);
        // With counters 3 and 5, taking 3 keeps the row; taking 5 next empties it and falls
        // through to the removal.
        if (!row->counters.empty())
            return;
    }
    metrics.RemoveMetric(metricID);
}

void RemoveCounter::Undo(AppState&) {}

void RemoveMetric::Redo(AppState& state) {
    MetricsState& metrics = WritableMetrics(state);
    MetricState const* const row = metrics.FindMetric(metricID);
    if (row == nullptr)
        return;
    // Copied before the removal, because the erase invalidates `row`.
    removed = *row;
    metrics.RemoveMetric(metricID);
}

void RemoveMetric::Undo(AppState& state) {
    if (removed.has_value())
        WritableMetrics(state).metrics.push_back(*removed);
}

void ChangeFlowVisibility::Redo(AppState& state) {
    TimelineState& timeline = CopyOnWrite(state.timeline);
    // Read again on each Redo: showing flows that already show stores true, so Undo leaves them
    // shown.
    previous = timeline.showFlows;
    timeline.showFlows = visible;
}

void ChangeFlowVisibility::Undo(AppState& state) {
    CopyOnWrite(state.timeline).showFlows = previous;
}

void ChangeMarkerVisibility::Redo(AppState& state) {
    TimelineState& timeline = CopyOnWrite(state.timeline);
    previous = timeline.showMarkers;
    timeline.showMarkers = visible;
}

void ChangeMarkerVisibility::Undo(AppState& state) {
    CopyOnWrite(state.timeline).showMarkers = previous;
}

}  // namespace kesh
