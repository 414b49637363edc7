#pragma once

#include "viewer/state/Action.h"
#include "viewer/state/MetricsState.h"

#include <cstdint>
#include <optional>

namespace kesh {

// Adds a row of one channel's activities at the end of the metric rows, also for a channel
// that has a row already. The row's ID is drawn from the state on the first Redo and kept,
// so Undo removes exactly that row and a later Redo brings it back under the same ID.
class AddActivityChannelMetric : public UndoAction {
public:
    explicit AddActivityChannelMetric(uint16_t channelID) : channel(channelID) {}
    void Undo(AppState& state) override;
    void Redo(AppState& state) override;

    uint16_t channel;
    MetricID metricID;
};

// Adds a counter to the counters row `metricID`, or to a new counters row when that is 0 or
// names no row. The row is at least `heightPt` high (0 asks for nothing) and at least the
// theme's "minMetricHeight". Do refuses (false) a row that is no counters row or already
// shows the counter. Undo removes the whole row, also one that existed before.
class AddCountersMetric : public UndoAction {
public:
    AddCountersMetric(uint16_t counterID, int32_t height, MetricID row) : counter(counterID), heightPt(height), metricID(row) {}
    bool Do(AppState& state) override;
    void Undo(AppState& state) override;
    void Redo(AppState& state) override;

    uint16_t counter;
    int32_t heightPt;
    MetricID metricID;
};

// Takes a counter out of a counters row; the row goes when no counter remains (a row that
// is no counters row goes at once). An ID that names no row changes nothing. Undo restores
// nothing: the action keeps no copy of what it took.
class RemoveCounter : public UndoAction {
public:
    RemoveCounter(MetricID row, uint16_t counterID) : metricID(row), counter(counterID) {}
    void Undo(AppState& state) override;
    void Redo(AppState& state) override;

    MetricID metricID;
    uint16_t counter;
};

// Removes a metric row and keeps a copy of it, which Undo appends again as the last row.
class RemoveMetric : public UndoAction {
public:
    explicit RemoveMetric(MetricID row) : metricID(row) {}
    void Undo(AppState& state) override;
    void Redo(AppState& state) override;

    MetricID metricID;
    std::optional<MetricState> removed;
};

// Shows or hides the flows on the timeline.
class ChangeFlowVisibility : public UndoAction {
public:
    explicit ChangeFlowVisibility(bool show) : visible(show) {}
    void Undo(AppState& state) override;
    void Redo(AppState& state) override;

    bool previous = false;
    bool visible;
};

// Shows or hides the markers; the next visibility filter carries the switch to the source.
class ChangeMarkerVisibility : public UndoAction {
public:
    explicit ChangeMarkerVisibility(bool show) : visible(show) {}
    void Undo(AppState& state) override;
    void Redo(AppState& state) override;

    bool previous = false;
    bool visible;
};

}  // namespace kesh
