#pragma once

#include "viewer/state/ID.h"

#include <boost/container/small_vector.hpp>

#include <cstdint>

namespace kesh {

struct MetricID_t;
using MetricID = ID<MetricID_t>;

// A width and height in points.
struct SizePt {
    int32_t width = 0;
    int32_t height = 0;

    bool operator==(SizePt const&) const = default;
};

// One row of the timeline below its time bar: one channel's activities, stacked by nesting
// level with level 0 at the bottom, or graphs of one or more counters.
struct MetricState {
    enum class Type : int32_t { ActivityChannel = 0, Counters = 1 };
    using CounterList = boost::container::small_vector<uint16_t, 1>;

    // A row of the theme's "minMetricHeight" points, for no channel or no counters yet.
    MetricState(MetricID metricID, Type metricType);

    MetricID id;
    Type type;
    // Only the one of `channel` and `counters` that matches `type` is read.
    uint16_t channel = 0xFFFF;
    CounterList counters;
    int32_t heightPt = 0;
};

// The timeline's metric rows from top to bottom, the size of the timeline area and the
// vertical scroll of the rows. The rows are bands in content coordinates: the first starts
// at 0, each follows the previous one, `heightPt` high; content y lies on screen at
// y - scrollPt + "timebarHeight". A sub-state of SessionState, copied on write like the
// AppState's sub-states; the theme sizes are looked up at each call.
struct MetricsState {
    // Removes the row with that ID and clamps the scroll to the rows that remain. False, and
    // nothing changed, when no row has it.
    bool RemoveMetric(MetricID id);
    // Clamps the scroll into [0, the most the rows can scroll].
    void SetMetricsScrollPt(int32_t scroll);
    // The nesting level under a cursor `yPt` points below the top of the timeline area: 0
    // over the time bar, below the last row, or without rows.
    int CursorYPtToStackLevel(float yPt) const;

    // How far the rows can scroll: their height beyond the area below the time bar.
    int32_t GetMaxScrollPt() const;
    // The first row with that ID; null when there is none.
    MetricState* FindMetric(MetricID id);
    MetricState const* FindMetric(MetricID id) const;

    SizePt sizePt;
    boost::container::small_vector<MetricState, 64> metrics;
    int32_t scrollPt = 0;
};

}  // namespace kesh
