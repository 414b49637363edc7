#include "viewer/state/NavigationActions.h"

#include "viewer/state/CopyOnWrite.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace kesh {
namespace {

// Truncates toward zero; NaN gives 0 and values beyond the 64-bit range its ends, where a
// plain conversion would be undefined.
int64_t Trunc(float value) {
    constexpr float kLimit = 9.223372e18f;  // 2^63, the first float past the range
    if (std::isnan(value))
        return 0;
    if (value >= kLimit)
        return std::numeric_limits<int64_t>::max();
    if (value <= -kLimit)
        return std::numeric_limits<int64_t>::min();
    return static_cast<int64_t>(value);
}

// The new width of a window `old` wide. Whatever the action holds, the width is positive:
// a factor gives at least kMinZoomSpan, and a width asked for that is not positive gives it
// as well.
Time ZoomedWidth(ZoomMode mode, float factor, Time span, Time old) {
    switch (mode) {
    case ZoomMode::Factor: {
        int64_t const scaled = Trunc(factor * static_cast<float>(old.GetNanos()));
        if (scaled <= kMinZoomSpan.GetNanos())
            return kMinZoomSpan;
        return Time(std::min(scaled, kMaxZoomSpan.GetNanos()));
    }
    case ZoomMode::Span:
        if (span <= Time(0))
            return kMinZoomSpan;
        return std::min(span, kMaxZoomSpan);
    case ZoomMode::Default:
    default:
        return Time::FromSeconds(10);
    }
}

// Where the right edge `end` of a window [end - old, end] goes when the window becomes
// `width` wide and the time under the anchor stays in place.
Time AnchoredEnd(Time start, Time end, Time old, Time width, float anchor) {
    Time const anchorTime = start + Time(Trunc(anchor * static_cast<float>(old.GetNanos())));
    float const ratio = static_cast<float>(static_cast<double>(width.GetNanos()) / static_cast<double>(old.GetNanos()));
    return anchorTime + Time(Trunc(ratio * static_cast<float>((end - anchorTime).GetNanos())));
}

int64_t SaturatingSub(int64_t a, int64_t b) {
    int64_t result;
    if (__builtin_sub_overflow(a, b, &result))
        return b > 0 ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
    return result;
}

void ScrollMetrics(AppState& state, int32_t scrollPt) {
    CopyOnWrite(CopyOnWrite(state.session).metrics).SetMetricsScrollPt(scrollPt);
}

}  // namespace

Time GetAnalysedLength(AppState const& state) {
    int64_t const first = state.reader.timeBounds.start.GetNanos();
    int64_t const last = state.reader.timeBounds.end.GetNanos();
    if (first > last)
        return Time(0);  // no data yet
    TimelineState const& timeline = *state.timeline;
    int64_t const e = timeline.fixedEnd.has_value() ? timeline.fixedEnd->GetNanos() : last;
    int64_t const s = SaturatingSub(e, timeline.span.GetNanos());
    auto const clamp = [first, last](int64_t x) { return x < first ? first : std::min(x, last); };
    return Time(clamp(e) - clamp(s));
}

bool SetTimelineSize::Do(AppState& state) {
    CopyOnWrite(state.session).timelineSizePt = sizePt;
    CopyOnWrite(state.session->metrics).sizePt = sizePt;
    return true;
}

bool ActionChangeView::Do(AppState& state) {
    SessionState& session = CopyOnWrite(state.session);
    session.activeView = view;
    if (view == ActiveView::HotPath && session.widgetMode == WidgetMode::Measure)
        session.widgetMode = WidgetMode::Select;
    return true;
}

bool ActionChangeWidget::Do(AppState& state) {
    CopyOnWrite(state.session).widgetMode = widget;
    return true;
}

bool TogglePause::Do(AppState& state) {
    TimelineState& timeline = CopyOnWrite(state.timeline);
    if (!timeline.fixedEnd.has_value()) {
        timeline.fixedEnd = Time::Now() + state.clockOffset;
        return true;
    }
    if (state.dataServer->state != ProfilerDataServer::State::Connected)
        return false;
    timeline.fixedEnd.reset();
    if (!state.hotPathSelection->children.empty() || !state.hotPathSelection->stack.empty()) {
        HotPathSelectionState& selection = CopyOnWrite(state.hotPathSelection);
        selection.children.clear();
        selection.stack.clear();
        selection.selectTime = 0;
        selection.selectY = 0;
    }
    return true;
}

bool PanTimeline::Do(AppState& state) {
    // A live timeline follows the data clock: only the scroll applies.
    if (state.timeline->fixedEnd.has_value())
        CopyOnWrite(state.timeline).fixedEnd = end;
    ScrollMetrics(state, scrollPt);
    return true;
}

bool ZoomTimeline::Do(AppState& state) {
    TimelineState& timeline = CopyOnWrite(state.timeline);
    Time const old = timeline.span;
    Time const width = ZoomedWidth(mode, factor, span, old);
    if (timeline.fixedEnd.has_value() && anchored && old != Time(0)) {
        Time const end = *timeline.fixedEnd;
        timeline.fixedEnd = AnchoredEnd(end - old, end, old, width, anchor);
    }
    timeline.span = width;
    return true;
}

bool AdjustTimespan::Do(AppState& state) {
    TimelineState& timeline = CopyOnWrite(state.timeline);
    Time const start = std::min(timespan.start, timespan.end);
    Time const end = std::max(timespan.start, timespan.end);
    timeline.fixedEnd = end;
    timeline.span = end == start ? kMinZoomSpan : Time(SaturatingSub(end.GetNanos(), start.GetNanos()));
    return true;
}

bool PanHotPath::Do(AppState& state) {
    HotPathState& hotPath = CopyOnWrite(state.hotPath);
    Time const width = hotPath.viewEnd - hotPath.viewStart;
    Time const rightEdge = end < width ? width : std::min(GetAnalysedLength(state), end);
    hotPath.viewStart = rightEdge - width;
    hotPath.viewEnd = rightEdge;
    ScrollMetrics(state, scrollPt);
    return true;
}

bool ZoomHotPath::Do(AppState& state) {
    HotPathState& hotPath = CopyOnWrite(state.hotPath);
    Time const old = hotPath.viewEnd - hotPath.viewStart;
    Time const width = ZoomedWidth(mode, factor, span, old);
    Time e = hotPath.viewEnd;
    if (anchored && old != Time(0))
        e = AnchoredEnd(hotPath.viewStart, hotPath.viewEnd, old, width, anchor);
    Time const b = e - width;

    Time const length = GetAnalysedLength(state);
    if (length <= Time(0)) {
        // Nothing analysed yet: there is no span to fit into, and a window of no width would
        // show nothing ever after. The window starts at 0 with its new width.
        hotPath.viewStart = Time(0);
        hotPath.viewEnd = width;
        return true;
    }
    // Moved to start at 0, then moved left to end at the length, then cut to [0, length].
    Time fittedStart = b < Time(0) ? Time(0) : b;
    Time const fittedEnd = b < Time(0) ? width : e;
    if (fittedEnd > length)
        fittedStart = fittedStart - (fittedEnd - length);
    hotPath.viewStart = fittedStart < Time(0) ? Time(0) : std::min(fittedStart, length);
    hotPath.viewEnd = std::max(std::min(fittedEnd, length), Time(0));
    return true;
}

}  // namespace kesh
