#pragma once

#include "viewer/data/HotPath.h"
#include "viewer/data/ProfilerDataReader.h"
#include "viewer/data/ProfilerDataServer.h"
#include "viewer/data/Timespan.h"
#include "viewer/state/MetricsState.h"
#include "viewer/state/TimelineSelectionState.h"

#include "kesh-core/Math/Rectangle.h"
#include "kesh-core/String.h"
#include "kesh-core/Time.h"

#include <boost/container/small_vector.hpp>

#include <cstdint>
#include <memory>
#include <optional>

namespace kesh {

// The profiler view's tab.
enum class ActiveView : int32_t { Timeline = 0, HotPath = 1 };
// The toolbar's tool.
enum class WidgetMode : int32_t { Select = 0, Pan = 1, Zoom = 2, Measure = 3 };

// The data source's name and its last reported state.
struct DataServerState {
    String sessionName;
    ProfilerDataServer::State state = ProfilerDataServer::State::Connected;
    String detailedState;
    // What the view keeps saying about the loaded data (a partial import); empty when nothing.
    String notice;
};

// What the session shows: its metric rows, the tab, the tool and the timeline area's size.
struct SessionState {
    // Shared between copies and copied on write like the AppState's sub-states.
    std::shared_ptr<MetricsState> metrics = std::make_shared<MetricsState>();
    ActiveView activeView = ActiveView::Timeline;
    WidgetMode widgetMode = WidgetMode::Select;
    // Also held in MetricsState::sizePt.
    SizePt timelineSizePt;
};

// What the timeline shows and which window of time: [end - span, end], where end is
// `fixedEnd` when engaged (paused, disconnected or a file) and else the data clock's now.
struct TimelineState {
    bool showFlows = false;
    bool showMarkers = true;
    std::optional<Time> fixedEnd;
    Time span = Time::FromSeconds(10);
};

// The newest hot path and the hot-path view's window, as offsets from its span's start.
struct HotPathState {
    // Never changes once computed, so copies share it.
    std::shared_ptr<HotPath const> hotPath;
    Time viewStart;
    Time viewEnd;
};

struct HotPathSelectionEntry {
    String name;
    // The node's time over its channel root's time.
    float fractionOfRoot = 0.0f;
    // The summed time of the node's children over the node's time; 0 in a list of children.
    float fractionInChildren = 0.0f;
};

// The node picked in the hot-path view: its children, and the node with its ancestors below
// the channel's root.
struct HotPathSelectionState {
    boost::container::small_vector<HotPathSelectionEntry, 16> children;
    boost::container::small_vector<HotPathSelectionEntry, 32> stack;
    // Along the hot-path time axis.
    int64_t selectTime = 0;
    // In metric-content points: 0 is the top of the first metric row, before scrolling.
    int32_t selectY = 0;
};

// What one frame is drawn with; only the render side's own copy of a state carries it.
struct FrameInfo {
    Timespan visibleSpan;
    // Pixels per point.
    float displayScale = 1.0f;
};

// Everything the viewer shows for an open session, as one value. Copies are cheap: the six
// sub-states are shared between copies, and a writer copies a sub-state before it changes it
// (CopyOnWrite), so a copy handed to another thread never changes under its reader. The
// state controller's thread owns the working state; every consumer owns its own copy.
class AppState {
public:
    AppState() = default;

    // Where the timeline view draws the selection box, in points, for a view `widthPt` wide.
    // Empty without a frame, without selected activities, or when the frame's window or the
    // view has no width.
    std::optional<Rectangle<float>> BuildTimelineSelectionBoxPt(int widthPt) const;
    // Where the hot-path view marks the picked position: a vertical line from the pick down
    // to the bottom of the metric row under it. Empty without a frame, without a pick, or
    // when the hot-path window or the view has no width.
    std::optional<Rectangle<float>> BuildHotPathSelectionBoxPt(int widthPt) const;

    std::shared_ptr<DataServerState> dataServer = std::make_shared<DataServerState>();
    std::shared_ptr<SessionState> session = std::make_shared<SessionState>();
    std::shared_ptr<TimelineState> timeline = std::make_shared<TimelineState>();
    std::shared_ptr<TimelineSelectionState> timelineSelection = std::make_shared<TimelineSelectionState>();
    std::shared_ptr<HotPathState> hotPath = std::make_shared<HotPathState>();
    std::shared_ptr<HotPathSelectionState> hotPathSelection = std::make_shared<HotPathSelectionState>();
    // Data time minus local time: the data clock reads Time::Now() + clockOffset. 0 until
    // measured.
    Time clockOffset;
    ProfilerDataReader reader;
    // The next metric row ID to hand out; 0 never names a row.
    uint32_t nextMetricID = 1;
    // Set by the render side in its own copy before it draws; empty in published states.
    std::optional<FrameInfo> frameInfo;
};

}  // namespace kesh
