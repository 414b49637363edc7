/*
 * Maps the whole recorded time onto a horizontal band and lets the pointer move or resize the
 * selected span in it. Layout derives the times and the three parts' rectangles from the
 * application state and has to run before the pointer methods and Render, which use them. A drag
 * runs from MouseDown through MouseMove to MouseUp; each dragging move sends an AdjustTimespan
 * action and leaves the selected times here as they are until the next Layout.
 */
#include "viewer/views/TimespanSelector.h"

#include "kesh-gui/UITheme.h"
#include "viewer/draw/RenderTools.h"
#include "viewer/state/AppState.h"
#include "viewer/state/EventSink.h"
#include "viewer/state/NavigationActions.h"
#include "viewer/views/Input/InputState.h"
#include "viewer/views/ThemeColor.h"

#include <algorithm>
#include <cmath>
#include <memory>

namespace kesh {

namespace {

constexpr int64_t kOneMillisecond = 1'000'000;

// Half-open on both axes, so a point on the edge between the body and a handle belongs to just one
// of them.
bool Contains(Rectangle<float> const& r, Vector3f const& p) { return r.x0 <= p.x && p.x < r.x1 && r.y0 <= p.y && p.y < r.y1; }

}  // namespace

void TimespanSelector::Layout(AppState const& state, uint32_t width, uint32_t height) {
    auto const s = state.frameInfo.has_value() ? state.frameInfo->displayScale : 1.0f;
    auto const timebar = static_cast<float>(UITheme::Instance().PointSizeOr("timebarHeight", 24));
    int32_t const b = std::min(static_cast<int32_t>(height), static_cast<int32_t>(s * timebar));
    auto const w = static_cast<float>(width);
    auto const bf = static_cast<float>(b);
    float const handle = 0.3f * bf;
    bounds = {0, 0, static_cast<int>(width), b};
    // The track is inset by one handle at each side, which keeps both handles in view when the
    // selection reaches the ends.
    track = {handle, 0.0f, w - handle, bf};

    // An empty store's bounds run backwards, from the largest time to the smallest.
    Timespan const whole = state.reader.timeBounds.start <= state.reader.timeBounds.end ? state.reader.timeBounds
                                                                                          : Timespan{Time(0), Time(0)};
    wholeStart = whole.start.GetNanos();
    wholeEnd = whole.end.GetNanos();
    // With no fixed end the selection stays at the end of the data: 0 to 10 s with a span of 3 s
    // selects 7 to 10 s. A span longer than the data is cut at the data's start.
    int64_t const end = state.timeline->fixedEnd.value_or(whole.end).GetNanos();
    selectedStart = std::clamp(end - state.timeline->span.GetNanos(), wholeStart, std::max(wholeStart, wholeEnd));
    selectedEnd = std::clamp(end, wholeStart, std::max(wholeStart, wholeEnd));

    float const wholeSeconds = static_cast<float>(static_cast<double>(wholeEnd - wholeStart) * 1e-9);
    // An empty time range puts every time at the track's left end instead of dividing by zero.
    auto const pixel = [&](int64_t t) {
        if (!(wholeSeconds > 0.0f))
            return handle;
        return static_cast<float>(static_cast<double>(t - wholeStart) * 1e-9) / wholeSeconds * (w - 2.0f * handle) +
               handle;
    };
    float const xs = pixel(selectedStart);
    float const xe = pixel(selectedEnd);
    parts[Body] = {xs, 0.4f * bf, xe, bf};
    parts[LeftHandle] = {xs - handle, 0.4f * bf, xs, bf};
    parts[RightHandle] = {xe, 0.4f * bf, xe + handle, bf};
}

// A pointer that left the view keeps its last position there, so the part under it is
// hovered only while the pointer is inside.
bool TimespanSelector::IsUnderPointer(Part part, InputState const& state) const {
    return state.pointerInside && Contains(parts[part], state.position);
}

bool TimespanSelector::MouseDown(InputState const& state) {
    for (Part const part : {LeftHandle, Body, RightHandle}) {
        if (Contains(parts[part], state.position)) {
            partStates[part] = Dragged;
            return true;
        }
    }
    return false;
}

bool TimespanSelector::MouseMove(InputState const& state) {
    for (Part const part : {LeftHandle, Body, RightHandle}) {
        if (partStates[part] != Dragged) {
            partStates[part] = IsUnderPointer(part, state) ? Hovered : Idle;
            continue;
        }
        float const trackWidth = track.x1 - track.x0;
        // The inverse of Layout's pixel mapping, held to the track: a pointer beyond an end gives
        // that end's time.
        float const f = trackWidth > 0.0f ? std::clamp((state.position.x - track.x0) / trackWidth, 0.0f, 1.0f) : 0.0f;
        int64_t const t =
            wholeStart + static_cast<int64_t>(std::trunc(static_cast<double>(f) * static_cast<double>(wholeEnd - wholeStart)));
        Timespan span{Time(selectedStart), Time(selectedEnd)};
        switch (part) {
        case LeftHandle:
            // The handle stops 1 ms short of the other end, so the span can't turn empty or
            // backwards.
            span.start = Time(std::min(t, selectedEnd - kOneMillisecond));
            break;
        case RightHandle:
            span.end = Time(std::max(t, selectedStart + kOneMillisecond));
            break;
        case Body: {
            int64_t const length = selectedEnd - selectedStart;
            // Centres the selection on the pointer, then pushes it back inside at its full length:
            // 2 to 4 s of 10 s dragged to 9.5 s gives 8.5 to 10.5, shifted to 8 to 10.
            int64_t start = std::max(wholeStart, t - length / 2);
            int64_t const end = selectedEnd + (start - selectedStart);
            if (end >= wholeEnd)
                start -= end - wholeEnd;
            span = {Time(start), Time(std::min(end, wholeEnd))};
            break;
        }
        }
        sink.ActionProduced(std::make_unique<AdjustTimespan>(span));
        return true;
    }
    return false;
}

bool TimespanSelector::MouseUp(InputState const& state) {
    bool wasDragged = false;
    // Visits all parts even after finding the dragged one, to refresh each one's hover state.
    for (Part const part : {LeftHandle, Body, RightHandle}) {
        wasDragged = wasDragged || partStates[part] == Dragged;
        partStates[part] = IsUnderPointer(part, state) ? Hovered : Idle;
    }
    return wasDragged;
}

void TimespanSelector::Render(PassProcessorGfx& pass, AppState const&) const {
    UITheme const& theme = UITheme::Instance();
    auto const alpha = [this](Part part) {
        return partStates[part] == Dragged ? 1.0f : partStates[part] == Hovered ? 0.8f : 0.6f;
    };
    RenderTools tools(pass);
    tools.state.color = ThemeColorToVector(theme.layerColors[1], 1.0f);
    Rectangle<float> const band{static_cast<float>(bounds.x0), static_cast<float>(bounds.y0),
                                static_cast<float>(bounds.x1), static_cast<float>(bounds.y1)};
    tools.FillRectangles(band);
    tools.state.color = ThemeColorToVector(theme.layerColors[6], alpha(Body));
    tools.FillRectangles(parts[Body]);

    Rectangle<float> const& l = parts[LeftHandle];
    Rectangle<float> const& r = parts[RightHandle];
    float const lm = 0.5f * (l.y0 + l.y1);
    float const rm = 0.5f * (r.y0 + r.y1);
    // The top edge slopes from mid-height on the outer side to the body's top on the inner one;
    // the hit test still takes the whole rectangle.
    Vector2f const left[] = {{l.x0, lm}, {l.x1, l.y0}, {l.x1, l.y1}, {l.x0, l.y1}};
    Vector2f const right[] = {{r.x0, r.y0}, {r.x1, rm}, {r.x1, r.y1}, {r.x0, r.y1}};
    tools.state.color = ThemeColorToVector(theme.primaryColor, alpha(LeftHandle));
    ArrayProxy<Vector2f const> const leftPolygon[] = {left};
    tools.FillPolygons(leftPolygon);
    tools.state.color = ThemeColorToVector(theme.primaryColor, alpha(RightHandle));
    ArrayProxy<Vector2f const> const rightPolygon[] = {right};
    tools.FillPolygons(rightPolygon);
}

}  // namespace kesh
