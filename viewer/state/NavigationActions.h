#pragma once

#include "viewer/data/Timespan.h"
#include "viewer/state/Action.h"
#include "viewer/state/AppState.h"

#include "kesh-core/Time.h"

#include <cstdint>

namespace kesh {

// The narrowest window a zoom by a factor gives, and the width a zoom asked for a width of
// nothing (or less) gets.
inline constexpr Time kMinZoomSpan = Time(100'000);
// The widest window any zoom gives: far beyond any session, and small enough that a window's
// start (its end less its width) stays inside the 64-bit range for every time of a session.
inline constexpr Time kMaxZoomSpan = Time(int64_t(1) << 62);

// How a zoom finds the new width of its window. Any value but Factor and Span acts as Default.
enum class ZoomMode : int32_t {
    Factor = 0,   // the current width times `factor`, at least kMinZoomSpan
    Span = 1,     // `span`, as it is when positive
    Default = 2,  // 10 s
};

// The timeline host's new size: the session's and the metric rows' sizes. The scroll is
// clamped against it at the next scroll.
class SetTimelineSize : public Action {
public:
    explicit SetTimelineSize(SizePt size) : sizePt(size) {}
    bool Do(AppState& state) override;

    SizePt sizePt;
};

// The profiler view's tab; the measure tool exists only on the timeline and gives way to
// the select tool on the hot path.
class ActionChangeView : public Action {
public:
    explicit ActionChangeView(ActiveView activeView) : view(activeView) {}
    bool Do(AppState& state) override;

    ActiveView view;
};

// The toolbar's tool.
class ActionChangeWidget : public Action {
public:
    explicit ActionChangeWidget(WidgetMode mode) : widget(mode) {}
    bool Do(AppState& state) override;

    WidgetMode widget;
};

// Pauses a live timeline at the data clock's now, or lets a paused one follow the data
// clock again and drops the hot-path pick. Refuses (false) to resume unless the source is
// connected: a stopped or file session stays paused.
class TogglePause : public Action {
public:
    bool Do(AppState& state) override;
};

// Moves a paused timeline's right edge to `end` (a live timeline keeps following the data
// clock) and scrolls the metric rows to `scrollPt`, clamped.
class PanTimeline : public Action {
public:
    PanTimeline(Time panEnd, int32_t scroll) : end(panEnd), scrollPt(scroll) {}
    bool Do(AppState& state) override;

    Time end;
    int32_t scrollPt;
};

// Changes the timeline window's width. Anchored on a paused timeline, the time under the
// anchor (a fraction of the width from the left) stays where it is; otherwise the right edge
// stays.
class ZoomTimeline : public Action {
public:
    bool Do(AppState& state) override;

    float factor = 1.0f;
    Time span;
    ZoomMode mode = ZoomMode::Factor;
    float anchor = 0.0f;
    bool anchored = false;
};

// Pauses the timeline on the given window, which the hot path then analyses. Its ends may
// come in either order; a window of no width gets kMinZoomSpan.
class AdjustTimespan : public Action {
public:
    explicit AdjustTimespan(Timespan window) : timespan(window) {}
    bool Do(AppState& state) override;

    Timespan timespan;
};

// Moves the hot-path view's window, keeping its width, so that it ends at `end` but starts
// no earlier than 0 and ends no later than the analysed length; scrolls the metric rows to
// `scrollPt`, clamped.
class PanHotPath : public Action {
public:
    PanHotPath(Time panEnd, int32_t scroll) : end(panEnd), scrollPt(scroll) {}
    bool Do(AppState& state) override;

    Time end;
    int32_t scrollPt;
};

// Changes the hot-path view window's width as ZoomTimeline does, then fits the window into
// [0, the analysed length].
class ZoomHotPath : public Action {
public:
    bool Do(AppState& state) override;

    float factor = 1.0f;
    Time span;
    ZoomMode mode = ZoomMode::Factor;
    float anchor = 0.0f;
    bool anchored = false;
};

// The length of the timeline window as far as it lies inside the reader's recorded data:
// the hot path covers that span, and its view's window runs from 0 to it. 0 before the store
// holds data.
Time GetAnalysedLength(AppState const& state);

}  // namespace kesh
