/*
 * Draws the hot path as one flame chart per activity-channel row and turns mouse gestures over it
 * into actions for the sink. A new state arrives through SetAppState, which also decides whether
 * the widgets must be rebuilt; Render then draws from that copy and lays the selector out, so
 * mouse calls are tested against what the last frame showed. The selector sees the left button and
 * the moves first, and the widgets report back through OnWidgetEvent. Times, scroll offsets and
 * row heights are kept in nanoseconds and points, and become pixels only while drawing.
 */
#include "viewer/views/ViewHotPath.h"

#include "kesh-gfx/kesh-vkengine/Frame/PassProcessor.h"
#include "kesh-gui/UITheme.h"
#include "viewer/draw/RenderTools.h"
#include "viewer/state/ActionHotPathSelect.h"
#include "viewer/state/EventSink.h"
#include "viewer/state/NavigationActions.h"
#include "viewer/views/FlameChart.h"
#include "viewer/views/GestureActions.h"
#include "viewer/views/Input/InputState.h"
#include "viewer/views/ProgressSpinner.h"
#include "viewer/views/ScopeTraceRing.h"
#include "viewer/views/ThemeColor.h"
#include "viewer/views/ToolWidgets.h"
#include "viewer/views/WidgetEvents.h"

#include <algorithm>
#include <cmath>
#include <memory>

namespace kesh {

namespace {

// A progress spinner beside a text that ends where the spinner begins, in the current viewport.
void DrawIndicator(PassProcessorGfx& pass, RenderTools& tools, Rectangle<float> const& box, float inset,
                   unsigned fontPixels, char const* text, Vector2f const& textAt) {
    DrawProgressSpinner(pass, {box.x0 + inset, box.y0 + inset, box.x1 - inset, box.y1 - inset});
    tools.SetNotoFont(fontPixels);
    tools.state.color = ThemeColorToVector(UITheme::Instance().secondaryColor, 1.0f);
    tools.DrawText(text, textAt.x, textAt.y, 0.0f, TextAnchor::MiddleRight, TextAlignment::Left);
}

}  // namespace

ViewHotPath::ViewHotPath(EventSink& eventSink) : VView(eventSink), selector(eventSink) {
    // Runs after VView's constructor, so the darkened shade replaces the plain layer colour set
    // there.
    SetClearColor(DarkenedThemeColor(UITheme::Instance().layerColors[0]));
}

ViewHotPath::~ViewHotPath() = default;

void ViewHotPath::MouseDown(MouseKey key, InputState const& inputState) {
    // A left press that grabs a part of the band stops here, otherwise a widget would start its
    // own gesture under it. Other buttons skip the selector, so a middle-button pan can begin over
    // the band.
    if (key == MouseKey::Left && selector.MouseDown(inputState))
        return;
    WidgetView::MouseDown(key, inputState);
}

void ViewHotPath::MouseMove(Vector3f const& delta, InputState const& inputState) {
    if (selector.MouseMove(inputState))
        return;
    WidgetView::MouseMove(delta, inputState);
}

void ViewHotPath::MouseUp(MouseKey key, InputState const& inputState) {
    // The release that ends a band drag is kept from the widgets, which never saw the matching
    // press.
    if (key == MouseKey::Left && selector.MouseUp(inputState))
        return;
    WidgetView::MouseUp(key, inputState);
}

// Maps the output's width linearly onto the hot path's own view window. With a window of 1000 to
// 5000 ns and a width of 800, x = 200 gives 1000 + 0.25 * 4000 = 2000. Columns outside the output
// are not clamped and give times outside the window, which a drag leaving the view relies on.
std::optional<int64_t> ViewHotPath::HotPathTimeAt(float x) const {
    auto const width = static_cast<float>(GetOutputWidth());
    if (width <= 0.0f)
        return std::nullopt;
    int64_t const hs = state.hotPath->viewStart.GetNanos();
    int64_t const he = state.hotPath->viewEnd.GetNanos();
    return hs + static_cast<int64_t>(std::trunc(static_cast<double>(x / width) * static_cast<double>(he - hs)));
}

void ViewHotPath::OnWidgetEvent(Event const& event) {
    if (state.hotPath->hotPath == nullptr)
        return;
    auto const width = static_cast<float>(GetOutputWidth());
    // This check also guarantees that HotPathTimeAt returns a value, which the selection below
    // dereferences without asking.
    if (width <= 0.0f)
        return;
    float const scale = state.frameInfo.has_value() ? state.frameInfo->displayScale : 1.0f;
    int32_t const scroll = state.session->metrics->scrollPt;
    int64_t const windowLength = state.hotPath->viewEnd.GetNanos() - state.hotPath->viewStart.GetNanos();

    if (auto const* box = dynamic_cast<WidgetEventBoxSelect const*>(&event)) {
        // Converts the pixel row to points below the top of the first metric row, whatever the
        // scroll offset. With a scroll of 50, a scale of 2 and a 24-point time bar, y = 148 gives
        // 50 + 74 - 24 = 100. Render places its rows by the reverse of this sum, so the two must
        // change together.
        int32_t const y = scroll + static_cast<int32_t>(std::trunc(box->start.y / scale)) -
                          UITheme::Instance().PointSizeOr("timebarHeight", 24);
        sink.ActionProduced(std::make_unique<ActionHotPathSelect>(*HotPathTimeAt(box->start.x), y));
        return;
    }
    if (auto const* zoom = dynamic_cast<WidgetEventZoom const*>(&event)) {
        sink.ActionProduced(MakeAnchoredZoom<ZoomHotPath>(*zoom, width));
        return;
    }
    if (auto const* pan = dynamic_cast<WidgetEventPan const*>(&event)) {
        if (std::optional<PanGesture::Move> const move =
                panGesture.Follow(*pan, HotPathTimeAt(pan->position.x), scroll, width, windowLength, scale))
            sink.ActionProduced(std::make_unique<PanHotPath>(move->end, move->scrollPt));
    }
}

void ViewHotPath::SetAppState(AppState const& newState) {
    VView::SetAppState(newState);
    WidgetMode const mode = state.session->widgetMode;
    bool const fixedEnd = state.timeline->fixedEnd.has_value();
    // Rebuilding removes every widget and resets the pan, so doing it for each new state would cut
    // off a running drag. The initial values, Select without a fixed end, describe a view without
    // widgets, which is how it starts.
    bool const changed = mode != lastMode || fixedEnd != lastFixedEnd;
    lastMode = mode;
    lastFixedEnd = fixedEnd;
    if (changed)
        RebuildWidgets();
}

void ViewHotPath::RebuildWidgets() {
    RemoveAllWidgets();
    panGesture.Reset();
    // A live timeline's hot path changes under the pointer: only the selector takes clicks.
    if (!lastFixedEnd)
        return;
    AddToolWidgets(*this, lastMode, true);
}

// With recorded data from 100 to 1000 and a span of 300, a live timeline gives 700 to 1000, while
// a fixed end of 250 gives -50 to 250, clamped to 100 to 250. Bounds whose end precedes their
// start mean there is no data; they return early because std::clamp needs ordered limits.
Timespan ViewHotPath::GetAnalysedSpan() const {
    Timespan const bounds = state.reader.timeBounds;
    if (bounds.end < bounds.start)
        return {Time(0), Time(0)};
    Time const end = state.timeline->fixedEnd.value_or(bounds.end);
    Time const start = Time(end.GetNanos() - state.timeline->span.GetNanos());
    return {std::clamp(start, bounds.start, bounds.end), std::clamp(end, bounds.start, bounds.end)};
}

void ViewHotPath::LayoutSelector() const { selector.Layout(state, GetOutputWidth(), GetOutputHeight()); }

void ViewHotPath::Render(PassProcessorGfx& pass) const {
    ScopeTraceRing::Record("Rendering HotPath");
    UITheme const& theme = UITheme::Instance();
    Timespan const analysed = GetAnalysedSpan();
    PassRect const viewport = pass.GetViewport();
    auto const areaWidth = static_cast<int32_t>(GetOutputWidth());
    float const s = state.frameInfo.has_value() ? state.frameInfo->displayScale : 1.0f;
    float const p = pass.GetUIScale();
    int32_t const timebar = theme.PointSizeOr("timebarHeight", 24);

    RenderTools tools(pass);
    tools.state.color = ThemeColorToVector(theme.layerColors[0], 1.0f);
    tools.FillRectangles(Rectangle<float>{static_cast<float>(viewport.x0), static_cast<float>(viewport.y0),
                                          static_cast<float>(viewport.x1), static_cast<float>(viewport.y1)});
    Vector4f const lineColor = ThemeColorToVector(theme.layerColors[1], 1.0f);

    MetricsState const& metrics = *state.session->metrics;
    HotPath const* hotPath = state.hotPath->hotPath.get();
    // Cleared for every frame, so IsAnimating speaks of this frame only and stops once no row
    // waits.
    spinnerDrawn = false;
    if (!metrics.metrics.empty() && viewport.x1 >= 0) {
        int32_t top = timebar - metrics.scrollPt;
        for (MetricState const& row : metrics.metrics) {
            // Positions add up in points and are scaled for each row, so rounding does not build
            // up down the list. At a scale of 1.5, a top of 14 and a height of 25 points give
            // pixels 21 to 58, and the next row starts at 39 points, again pixel 58.
            int32_t const rowTop = static_cast<int32_t>(s * static_cast<float>(top));
            int32_t const rowBottom = rowTop + static_cast<int32_t>(s * static_cast<float>(row.heightPt));
            // Advanced before the visibility test, as skipped rows still push the later ones down.
            top += row.heightPt;
            if (viewport.x0 >= areaWidth || rowTop > viewport.y1 || rowBottom <= viewport.y0)
                continue;
            if (row.type == MetricState::Type::ActivityChannel) {
                // One pixel row is left free at the bottom for the separator line drawn below,
                // once this viewport has gone out of scope.
                ScopedViewport const rowViewport(pass, {0, rowTop, areaWidth, rowTop + std::max(rowBottom - rowTop - 1, 0)});
                auto const w = static_cast<float>(areaWidth);
                auto const h = static_cast<float>(std::max(rowBottom - rowTop - 1, 0));
                std::optional<uint64_t> const root =
                    hotPath != nullptr ? hotPath->GetRoot(row.channel) : std::optional<uint64_t>();
                // A root is only ever taken from an existing hot path, so has_value also stands
                // for the null check. The index is compared with the node count before it is used.
                if (root.has_value() && *root < hotPath->nodes.size()) {
                    ScopeTraceRing::Record("Rendering ActivityChannel");
                    FlameChart const chart(&hotPath->nodes[*root], state.hotPath->viewStart.GetNanos(),
                                           state.hotPath->viewEnd.GetNanos());
                    chart.RenderActivities(pass, state);
                    chart.RenderLabels(pass, state);
                    // The tree at hand was built for another span than the one now selected: it is
                    // still shown, marked as updating, until a matching one arrives.
                    if (hotPath->span.start != analysed.start || hotPath->span.end != analysed.end) {
                        spinnerDrawn = true;
                        // The part of the row under the time bar, so the indicator starts below
                        // it. A 24-pixel bar and a row top at 4 give 20; a row starting below the
                        // bar gives 0.
                        float const hidden =
                            static_cast<float>(std::max(static_cast<int32_t>(s * static_cast<float>(timebar)) - rowTop, 0));
                        DrawIndicator(pass, tools, {w - 30.0f * p, hidden, w, hidden + 30.0f * p}, 4.0f * p,
                                      static_cast<unsigned>(15.0f * p), "Updating...", {w - 30.0f * p, hidden + 15.0f * p});
                    }
                } else {
                    spinnerDrawn = true;
                    DrawIndicator(pass, tools, {0.5f * w, 0.5f * h - 30.0f * p, 0.5f * w + 60.0f * p, 0.5f * h + 30.0f * p},
                                  8.0f * p, static_cast<unsigned>(30.0f * p), "Loading...", {0.5f * w, 0.5f * h});
                }
            }
            // Set anew for every row, because DrawIndicator changes the colour of the same tools.
            tools.state.color = lineColor;
            tools.state.lineWidth = 1.0f;
            Vector2f const line[] = {{0.0f, static_cast<float>(rowBottom - 1)},
                                     {static_cast<float>(areaWidth), static_cast<float>(rowBottom - 1)}};
            tools.DrawLines(line);
        }
    }

    ScopeTraceRing::Record("Rendering TimespanSelector");
    // The layout must come before the selector's drawing, and both after the rows, so the band
    // covers rows scrolled beneath it.
    LayoutSelector();
    selector.Render(pass, state);
    ScopeTraceRing::Record("Rendering Widgets");
    WidgetView::Render(pass);
}

}  // namespace kesh
