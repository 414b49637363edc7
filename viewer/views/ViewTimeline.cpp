/*
 * Draws the timeline's metric rows as flame graphs and counter curves, with the time bar, flows,
 * markers and notices on top, and turns widget gestures into timeline actions. SetAppState stores
 * the state and picks the widgets, and Render reads that copy together with the last pointer
 * position. Gestures map pixels to time through the timeline's fixed end and span, whereas drawing
 * maps time to pixels through the frame's visible span, which must exist and be longer than zero.
 * Create must have uploaded the line fade and the flow vertices before the view is used.
 */
#include "viewer/views/ViewTimeline.h"

#include "kesh-core/Logging/Logger.h"
#include "kesh-gfx/kesh-vkengine/Frame/PassProcessor.h"
#include "kesh-gfx/kesh-vkengine/Frame/TransientAllocator.h"
#include "kesh-gfx/kesh-vkengine/GraphicsEngine.h"
#include "kesh-gfx/kesh-vkengine/TransferManager.h"
#include "kesh-gui/UITheme.h"
#include "viewer/draw/GlyphMesh.h"
#include "viewer/draw/RenderTools.h"
#include "viewer/state/ActionTimelineSelect.h"
#include "viewer/state/EventSink.h"
#include "viewer/state/NavigationActions.h"
#include "viewer/views/FlameGraph.h"
#include "viewer/views/GestureActions.h"
#include "viewer/views/Input/InputState.h"
#include "viewer/views/LinearCounterGraph.h"
#include "viewer/views/ScopeTraceRing.h"
#include "viewer/views/ThemeColor.h"
#include "viewer/views/Timebar.h"
#include "viewer/views/ToolWidgets.h"
#include "viewer/views/ViewPrograms.h"
#include "viewer/views/WidgetEvents.h"
#include "viewer/views/WidgetMeasure.h"
#include "viewer/views/WidgetPan.h"
#include "viewer/views/WidgetZoom.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <memory>

namespace kesh {

namespace {

// One marker text laid out for its tooltip.
struct MarkerTooltip {
    MarkerValue const* marker = nullptr;
    int64_t time = 0;
    std::unique_ptr<GlyphMesh> mesh;
    // The pixel column of the marker's time and the top of its text; y grows as tooltips stack.
    float x = 0.0f;
    float y = 0.0f;
};

// The first position of [first, last) where `before` is false; `before` holds for the
// positions up to some point and for none after it.
template <typename Before>
size_t FirstPositionAfter(size_t first, size_t last, Before const& before) {
    // Halves a half-open range until it is empty, and returns `last` when `before` holds
    // throughout. For positions 0 to 7 with `before` true below 3, it tests 4, 2 and 3 and returns
    // 3.
    while (first < last) {
        size_t const middle = first + (last - first) / 2;
        if (before(middle))
            first = middle + 1;
        else
            last = middle;
    }
    return first;
}

}  // namespace

// Returns null, after logging, when either upload fails, so a view obtained here has both of its
// GPU buffers or textures ready for drawing.
std::unique_ptr<ViewTimeline> ViewTimeline::Create(GraphicsEngine& engine, EventSink& eventSink) {
    auto view = std::make_unique<ViewTimeline>(eventSink);
    TransferManager& transfers = *engine.GetTransferManager();
    view->lineFade = LinearCounterGraph::UploadLineFade(transfers);
    if (!view->lineFade.IsValid()) {
        Logger::Instance().Print(LogLevel::Error, KESH_LOCATION, ": Cannot create timeline view, failed loading line fade.");
        return nullptr;
    }
    // The 32 steps from 0 to 1 that every flow curve shares: entry 0 is 0 and entry 31 is 1.
    // DrawFlows draws exactly 32 vertices per flow, so the two counts must stay equal.
    std::array<float, 32> curve{};
    for (size_t i = 0; i < curve.size(); ++i)
        curve[i] = static_cast<float>(i) / 31.0f;
    view->flowVertices = transfers.FinishTransfer(transfers.UploadVertices(curve.data(), sizeof(curve)));
    if (!view->flowVertices.IsValid()) {
        Logger::Instance().Print(LogLevel::Error, KESH_LOCATION,
                                 ": Cannot create timeline view, failed loading flow vertices.");
        return nullptr;
    }
    return view;
}

ViewTimeline::ViewTimeline(EventSink& eventSink) : VView(eventSink) {
    // This darker shade stays visible wherever Render does not paint the recorded span, and so
    // marks time without data.
    SetClearColor(DarkenedThemeColor(UITheme::Instance().layerColors[0]));
}

ViewTimeline::~ViewTimeline() = default;

void ViewTimeline::MouseMove(Vector3f const& delta, InputState const& inputState) {
    // The widgets get the move first; the position is then kept for Render, which uses it for the
    // counters' cursor and the marker tooltips. It is dropped when the pointer leaves, so neither
    // lingers.
    WidgetView::MouseMove(delta, inputState);
    if (inputState.pointerInside)
        pointerPosition = Vector2f{inputState.position.x, inputState.position.y};
    else
        pointerPosition.reset();
}

float ViewTimeline::GetPixelScale() const { return state.frameInfo.has_value() ? state.frameInfo->displayScale : 1.0f; }

// The fixed end lies at the right edge. With an end of 10000, a span of 4000 and a width of 800, x
// = 200 gives 10000 + 1000 - 4000 = 7000. A live timeline has no fixed end and gives nothing, as
// do an output without width and an empty span. Columns outside the output give times beyond the
// window.
std::optional<Time> ViewTimeline::TimeAtPixel(float x) const {
    auto const width = static_cast<float>(GetOutputWidth());
    int64_t const span = state.timeline->span.GetNanos();
    if (!state.timeline->fixedEnd.has_value() || width <= 0.0f || span <= 0)
        return std::nullopt;
    auto const offset = static_cast<int64_t>(std::trunc(static_cast<double>(x / width) * static_cast<double>(span)));
    return Time(state.timeline->fixedEnd->GetNanos() + offset - span);
}

// Adds up the heights of the rows above, in points from the top of the view, so a row scrolled out
// has a negative top. A channel without a row gives nothing, and callers then leave out what hangs
// on it.
std::optional<ViewTimeline::RowPlacement> ViewTimeline::FindChannelRow(uint16_t channel) const {
    MetricsState const& metrics = *state.session->metrics;
    int32_t y = UITheme::Instance().PointSizeOr("timebarHeight", 24) - metrics.scrollPt;
    for (MetricState const& row : metrics.metrics) {
        if (row.type == MetricState::Type::ActivityChannel && row.channel == channel)
            return RowPlacement{y, row.heightPt};
        y += row.heightPt;
    }
    return std::nullopt;
}

void ViewTimeline::OnWidgetEvent(Event const& event) {
    float const scale = GetPixelScale();
    int32_t const scroll = state.session->metrics->scrollPt;
    int32_t const timebarHeight = UITheme::Instance().PointSizeOr("timebarHeight", 24);
    auto const width = static_cast<float>(GetOutputWidth());

    if (auto const* box = dynamic_cast<WidgetEventBoxSelect const*>(&event)) {
        std::optional<Time> const t0 = TimeAtPixel(box->start.x);
        std::optional<Time> const t1 = TimeAtPixel(box->end.x);
        if (!t0.has_value() || !t1.has_value())
            return;
        // Points below the top of the first row, independent of scrolling: with a scroll of 50, a
        // scale of 2 and a 24-point time bar, y = 148 gives 100.
        auto const rowY = [&](float y) {
            return scroll + static_cast<int32_t>(std::trunc(y / scale)) - timebarHeight;
        };
        int32_t const y0 = rowY(box->start.y);
        int32_t const y1 = rowY(box->end.y);
        // A box can be dragged in any direction, so both pairs are put in order before they are
        // posted.
        sink.ActionProduced(std::make_unique<ActionTimelineSelect>(std::min(*t0, *t1), std::max(*t0, *t1),
                                                                   std::min(y0, y1), std::max(y0, y1)));
        return;
    }
    if (auto const* zoom = dynamic_cast<WidgetEventZoom const*>(&event)) {
        if (width <= 0.0f)
            return;
        sink.ActionProduced(MakeAnchoredZoom<ZoomTimeline>(*zoom, width));
        return;
    }
    if (auto const* pan = dynamic_cast<WidgetEventPan const*>(&event)) {
        std::optional<Time> const t = TimeAtPixel(pan->position.x);
        // A missing time does not end the pan here: Follow receives it as empty, and its result
        // alone decides whether an action is posted.
        std::optional<int64_t> const timeAtPointer = t.has_value() ? std::optional<int64_t>(t->GetNanos()) : std::nullopt;
        if (std::optional<PanGesture::Move> const move =
                panGesture.Follow(*pan, timeAtPointer, scroll, width, state.timeline->span.GetNanos(), scale))
            sink.ActionProduced(std::make_unique<PanTimeline>(move->end, move->scrollPt));
    }
}

void ViewTimeline::SetAppState(AppState const& newState) {
    VView::SetAppState(newState);
    // Empty while the timeline runs live, the tool otherwise. An empty value differs from every
    // tool, so fixing or releasing the end rebuilds the widgets even when the tool stays the same,
    // while any other new state leaves a running gesture alone.
    std::optional<WidgetMode> configuration;
    if (state.timeline->fixedEnd.has_value())
        configuration = state.session->widgetMode;
    if (configuration == lastWidgetConfiguration)
        return;
    lastWidgetConfiguration = configuration;
    RebuildWidgets(configuration);
}

void ViewTimeline::RebuildWidgets(std::optional<WidgetMode> configuration) {
    RemoveAllWidgets();
    // A pan begun with a widget that is now gone must not continue with the new set.
    panGesture.Reset();
    if (!configuration.has_value())
        return;
    // AddToolWidgets adds nothing for this tool, so its widgets are put together here, with the
    // same wheel zoom and middle-button pan as the other tools.
    if (*configuration == WidgetMode::Measure) {
        AddWidget(std::make_unique<WidgetMeasure>(*this));
        AddWidget(std::make_unique<WidgetZoom>(*this, 0.2f, 0.0f));
        AddWidget(std::make_unique<WidgetPan>(*this, MouseKey::Middle));
        return;
    }
    AddToolWidgets(*this, *configuration, false);
}

// The caller must have checked that the frame info exists and that its visible span is longer than
// zero. The subtraction is done on integers, because absolute nanoseconds would lose their low
// digits in a float. With 2 s to 6 s visible and a width of 800, 3 s lands at 1 / 4 * 800 = 200.
// Times outside the span give columns outside the view.
float ViewTimeline::PixelOfTime(int64_t t, float width) const {
    Timespan const visible = state.frameInfo->visibleSpan;
    float const fromStart = static_cast<float>(static_cast<double>(t - visible.start.GetNanos()) * 1e-9);
    float const span = static_cast<float>(static_cast<double>((visible.end - visible.start).GetNanos()) * 1e-9);
    return fromStart / span * width;
}

// Level 0 sits at the bottom of the row and each further level one activity height higher. For a
// row top of 24, a height of 96 and activities of 24 points, level 0 is centred at 24 + 96 - 12 =
// 108 and level 2 at 60, which is pixel 120 at a scale of 2. The sum is 64 bits wide so that a
// large level does not overflow it.
std::optional<float> ViewTimeline::LevelCentre(uint16_t channel, uint32_t level) const {
    std::optional<RowPlacement> const row = FindChannelRow(channel);
    if (!row.has_value())
        return std::nullopt;
    int32_t const activityHeight = UITheme::Instance().PointSizeOr("activityHeight", 24);
    int64_t const y = static_cast<int64_t>(row->topPt) + row->heightPt - activityHeight / 2 -
                      static_cast<int64_t>(level) * activityHeight;
    return GetPixelScale() * static_cast<float>(y);
}

void ViewTimeline::Render(PassProcessorGfx& pass) const {
    ScopeTraceRing::Record("Rendering Timeline");
    auto const areaWidth = static_cast<int32_t>(GetOutputWidth());
    auto const areaHeight = static_cast<int32_t>(GetOutputHeight());
    // Everything below dereferences the frame info and divides by the visible span, so without
    // them the frame shows only the clear colour.
    if (!state.frameInfo.has_value() || areaWidth <= 0 ||
        state.frameInfo->visibleSpan.end <= state.frameInfo->visibleSpan.start)
        return;
    UITheme const& theme = UITheme::Instance();
    float const s = GetPixelScale();
    Timespan const visible = state.frameInfo->visibleSpan;
    auto const w = static_cast<float>(areaWidth);
    int32_t const timebar = theme.PointSizeOr("timebarHeight", 24);
    PassRect const whole = pass.GetViewport();

    RenderTools tools(pass);
    Timespan const data = state.reader.timeBounds;
    // Bounds in reverse order mean nothing is recorded yet. Rounding outwards fills the edge
    // columns that the data covers only in part.
    if (data.start <= data.end) {
        auto const viewportWidth = static_cast<float>(whole.x1 - whole.x0);
        tools.state.color = ThemeColorToVector(theme.layerColors[0], 1.0f);
        tools.FillRectangles(Rectangle<float>{std::floor(PixelOfTime(data.start.GetNanos(), viewportWidth)), 0.0f,
                                              std::ceil(PixelOfTime(data.end.GetNanos(), viewportWidth)),
                                              static_cast<float>(whole.y1 - whole.y0)});
    }
    tools.state.color = ThemeColorToVector(theme.layerColors[1], 1.0f);
    tools.state.lineWidth = 1.0f;

    MetricsState const& metrics = *state.session->metrics;
    int32_t y = timebar - metrics.scrollPt;
    for (MetricState const& row : metrics.metrics) {
        int32_t const top = static_cast<int32_t>(s * static_cast<float>(y));
        int32_t const height = static_cast<int32_t>(s * static_cast<float>(row.heightPt));
        int32_t const bottom = top + height;
        // Advanced before the test below, since a row that is not drawn still takes up its height.
        y += row.heightPt;
        PassRect const viewport = pass.GetViewport();
        if (viewport.x1 < 0 || viewport.x0 >= areaWidth || top > viewport.y1 || bottom <= viewport.y0)
            continue;
        {
            // This inner scope ends the row's viewport before the separator is drawn, whose
            // coordinates are those of the whole area and whose pixel row, bottom - 1, lies just
            // below the row's viewport.
            ScopedViewport const rowViewport(pass, {0, top, areaWidth, top + std::max(height - 1, 0)});
            if (row.type == MetricState::Type::ActivityChannel) {
                ScopeTraceRing::Record("Rendering ActivityChannel");
                FlameGraph const graph(row.channel);
                graph.RenderActivities(pass, state);
                graph.RenderLabels(pass, state);
            } else if (row.type == MetricState::Type::Counters) {
                ScopeTraceRing::Record("Rendering Counters");
                LinearCounterGraph graph(state);
                for (uint16_t const counterID : row.counters) {
                    // White stays when no live counter carries this ID.
                    Vector3f color{1.0f, 1.0f, 1.0f};
                    for (LiveCounter const& live : state.reader.liveCounters) {
                        if (live.counterID == counterID) {
                            // Counter colours hold red in the lowest byte, the reverse of the
                            // theme's colours: 0x0000FF is pure red here.
                            color = {static_cast<float>(live.colour & 0xFF) / 255.0f,
                                     static_cast<float>((live.colour >> 8) & 0xFF) / 255.0f,
                                     static_cast<float>((live.colour >> 16) & 0xFF) / 255.0f};
                            break;
                        }
                    }
                    graph.counters.push_back({counterID, color});
                }
                // Only over the rows' visible part: a drag goes on outside the view, and a row
                // may reach past its bottom or lie partly under the time bar.
                if (state.session->widgetMode == WidgetMode::Select && pointerPosition.has_value() &&
                    pointerPosition->x >= 0.0f && pointerPosition->x < w &&
                    pointerPosition->y >= std::max(static_cast<float>(top), s * static_cast<float>(timebar)) &&
                    pointerPosition->y < std::min(static_cast<float>(bottom), static_cast<float>(areaHeight))) {
                    float const f = pointerPosition->x / w;
                    // The time under the pointer, measured over the visible span so that it agrees
                    // with the curves being drawn: a quarter of the width across a span of 1000 to
                    // 5000 gives 2000.
                    graph.cursor = Time(visible.start.GetNanos() +
                                        static_cast<int64_t>(std::trunc(static_cast<double>(f) *
                                                                        static_cast<double>((visible.end - visible.start).GetNanos()))));
                }
                graph.Render(pass, state, lineFade);
            }
        }
        Vector2f const line[] = {{0.0f, static_cast<float>(bottom - 1)}, {w, static_cast<float>(bottom - 1)}};
        tools.DrawLines(line);
    }

    ScopeTraceRing::Record("Rendering TimeBar");
    // Drawn after the rows, so the bar covers those scrolled beneath it, and never taller than the
    // output.
    int32_t const barHeight = std::min(areaHeight, static_cast<int32_t>(s * static_cast<float>(timebar)));
    {
        RenderTools bar(pass);
        bar.state.color = ThemeColorToVector(theme.layerColors[1], 1.0f);
        bar.FillRectangles(Rectangle<float>{0.0f, 0.0f, w, static_cast<float>(barHeight)});
        Timebar(Rectangle<int>{0, 0, areaWidth, barHeight}).Render(pass, state);
    }
    if (state.timeline->showFlows)
        DrawFlows(pass);
    // Markers must follow the time bar, as their triangles reach up into it and its fill would
    // cover them.
    if (state.timeline->showMarkers)
        DrawMarkers(pass);
    DrawNotice(pass);
    ScopeTraceRing::Record("Rendering Widgets");
    WidgetView::Render(pass);
}

// Draws up to two independent texts: the reading hint at the top right and the data server's
// notice at the bottom left. They can show together, so the first branch does not return.
void ViewTimeline::DrawNotice(PassProcessorGfx& pass) const {
    UITheme const& theme = UITheme::Instance();
    float const s = GetPixelScale();
    auto const w = static_cast<float>(GetOutputWidth());
    // A build that stopped early shows the visible span in part: the text in the top right
    // under the time bar says more is coming. It stands still: every further build brings a
    // frame, and frames of their own would take the renderer from the uploads that fill in.
    if (state.reader.incomplete) {
        float const top = s * static_cast<float>(theme.PointSizeOr("timebarHeight", 24));
        RenderTools text(pass);
        text.state.textBackgroundColor = ThemeColorToVector(theme.layerColors[9], 0.9f);
        text.state.textBackgroundPadding = {4.0f * s, 4.0f * s};
        text.SetNotoFont(static_cast<unsigned>(15.0f * s));
        text.state.color = ThemeColorToVector(theme.secondaryColor, 1.0f);
        text.DrawText("Reading data...", w - 8.0f * s, top + 8.0f * s, 0.0f, TextAnchor::TopRight, TextAlignment::Left);
    }

    String const& notice = state.dataServer->notice;
    if (notice.IsEmpty())
        return;
    RenderTools tools(pass);
    tools.state.textBackgroundColor = ThemeColorToVector(theme.layerColors[9], 0.9f);
    tools.state.textBackgroundPadding = {4.0f * s, 4.0f * s};
    tools.SetNotoFont(static_cast<unsigned>(std::trunc(13.0f * s)));
    tools.state.color = ThemeColorToVector(theme.warningColor, 1.0f);
    tools.DrawText(notice, 8.0f * s, static_cast<float>(GetOutputHeight()) - 8.0f * s, 0.0f, TextAnchor::BottomLeft,
                   TextAlignment::Left);
}

void ViewTimeline::DrawFlows(PassProcessorGfx& pass) const {
    // Emptied before any return, since the list outlives the call and would otherwise keep an
    // earlier frame's flows.
    flowInstances.clear();
    if (!state.frameInfo.has_value() || GetOutputWidth() == 0 ||
        state.frameInfo->visibleSpan.end <= state.frameInfo->visibleSpan.start)
        return;
    auto const w = static_cast<float>(GetOutputWidth());
    TimelineSelectionState const& selection = *state.timelineSelection;
    for (DataBucketReader const& bucket : state.reader.buckets) {
        for (size_t row = 0; row < bucket.flows.size(); ++row) {
            FlowValue const& flow = bucket.flows[row];
            // Either end may belong to a channel that has no row; the curve then has nowhere to
            // attach and is left out.
            std::optional<float> const y0 = LevelCentre(flow.startChannelID, flow.startLevel);
            std::optional<float> const y1 = LevelCentre(flow.stopChannelID, flow.stopLevel);
            if (!y0.has_value() || !y1.has_value())
                continue;
            float const xs = std::round(PixelOfTime(flow.stopTime, w));
            float const x0 = std::round(PixelOfTime(flow.startTime, w));
            // Drops flows that stop left of the view or start right of it. At a width of 800, one
            // from -50 to 900 stays because it crosses the whole view, and one starting at 810
            // goes.
            if (xs < 0.0f || x0 > w)
                continue;
            float intensity = 1.0f;
            // Without a selection all flows are equally bright. With one, those tied to a selected
            // activity stand out at 1.3 and the rest recede to 0.8.
            if (!selection.activities.empty()) {
                // A flow is identified by its bucket's time span and its index there, so the index
                // must be the position in the bucket's list and not a count of the flows drawn.
                FlowID const id{bucket.timespan.start.GetNanos(), bucket.timespan.end.GetNanos(), row};
                bool const selected = std::any_of(selection.activities.begin(), selection.activities.end(),
                                                  [&id](TimelineSelectionState::Activity const& a) { return a.HasFlow(id); });
                intensity = selected ? 1.3f : 0.8f;
            }
            flowInstances.push_back(FlowInstance::Between(x0, *y0, xs, *y1, intensity));
        }
    }
    if (flowInstances.empty() || !flowVertices.IsValid())
        return;
    StreamedVertices const region =
        pass.GetTransientAllocator().AllocateVertexRegion(flowInstances.size() * sizeof(FlowInstance));
    // A region without mapped memory would draw whatever the page held before.
    if (region.IsEmpty())
        return;
    std::memcpy(region.mappedData, flowInstances.data(), flowInstances.size() * sizeof(FlowInstance));
    if (!SetupFlowPipeline(pass))
        return;
    // The first buffer holds the shared curve steps, the second one entry per flow.
    VertexBufferBinding const bindings[] = {{flowVertices, 0}, {region, 0}};
    if (!pass.BindVertexBuffers(0, bindings))
        return;
    PassRect const viewport = pass.GetViewport();
    auto const vw = static_cast<float>(viewport.x1 - viewport.x0);
    auto const vh = static_cast<float>(viewport.y1 - viewport.y0);
    uint32_t const primary = UITheme::Instance().primaryColor;
    // Scales a colour channel to 80 percent in whole steps of 255: 0x80 is 128, becomes 102.4, is
    // cut to 102 and gives 0.4.
    auto const dimmed = [primary](int shift) {
        return static_cast<float>(static_cast<int>(static_cast<float>((primary >> shift) & 0xFF) * 0.8f)) / 255.0f;
    };
    // Sent to the program as raw bytes: 16 and 3 floats make 76. The assertion below stops the
    // build when a changed member alters that size.
    struct {
        std::array<float, 16> transform;
        float color[3];
    } const constants{PixelsToDeviceTransform(vw, vh),
                      {dimmed(16), dimmed(8), dimmed(0)}};
    static_assert(sizeof(constants) == 76, "the flow program's push-constant block");
    pass.PushConstants(&constants, sizeof(constants));
    pass.Draw(32, flowInstances.size());
}

void ViewTimeline::DrawMarkers(PassProcessorGfx& pass) const {
    UITheme const& theme = UITheme::Instance();
    float const s = GetPixelScale();
    auto const w = static_cast<float>(GetOutputWidth());
    auto const h = static_cast<float>(GetOutputHeight());
    auto const timebar = static_cast<float>(theme.PointSizeOr("timebarHeight", 24));
    Vector4f const primary = ThemeColorToVector(theme.primaryColor, 1.0f);
    // The triangle is 30 percent of the time bar high, and k is half its width. For a 24-point bar
    // at a scale of 1, m is 7.2 and k about 3.47, so reach is 4 + 1 = 5 columns.
    float const m = s * 0.3f * timebar;
    float const k = m * 0.4823479f;
    float const barBottom = s * timebar;

    // The screen shows a marker as its pixel column: the markers that fall in one column are
    // drawn once, and a column's markers are skipped by a binary search over the bucket's
    // time order, so that a frame costs the columns and not the markers, however many there
    // are. Columns just outside the view still show a part of their triangles.
    float const reach = std::ceil(k) + 1.0f;
    float const firstColumn = -reach;
    float const lastColumn = std::ceil(w) + reach;
    // One flag per column, shared by all buckets, so markers of different buckets in one column
    // also draw once. At a width of 800 and a reach of 5 there are 811 flags, and index 0 stands
    // for column -5.
    markerColumns.assign(static_cast<size_t>(lastColumn - firstColumn) + 1, 0);
    for (DataBucketReader const& bucket : state.reader.buckets) {
        int64_t const start = bucket.timespan.start.GetNanos();
        // Relies on the bucket's time order: columns then never decrease with the position, as the
        // searches below require.
        auto const column = [&](size_t position) {
            return std::round(PixelOfTime(start + bucket.GetMarkerInTimeOrder(position).time, w));
        };
        size_t const count = bucket.markers.size();
        size_t next = FirstPositionAfter(0, count, [&](size_t i) { return column(i) < firstColumn; });
        while (next < count) {
            float const x = column(next);
            if (x > lastColumn)
                break;
            // Times that wrap around (a damaged table) may lie out of order.
            if (x >= firstColumn)
                markerColumns[static_cast<size_t>(x - firstColumn)] = 1;
            // Jumps behind all markers of this column. Columns 3, 3, 3, 7, 7 set flag 3, continue
            // at position 3, set flag 7 and end at 5. Starting at next + 1 makes the walk advance
            // whatever the times are.
            next = FirstPositionAfter(next + 1, count, [&](size_t i) { return column(i) <= x; });
        }
    }
    markerLines.clear();
    markerTriangles.clear();
    for (size_t i = 0; i < markerColumns.size(); ++i) {
        if (markerColumns[i] == 0)
            continue;
        float const x = firstColumn + static_cast<float>(i);
        // The pixels a line of width 1 from (x, barBottom) down to the bottom covers.
        markerLines.push_back({x, barBottom, x + 1.0f, h});
        // The triangle points down, centred on the middle of the pixel column, and its tip
        // overlaps the line's first pixel so that no gap shows.
        markerTriangles.insert(markerTriangles.end(),
                               {{x + 0.5f - k, barBottom - m}, {x + 0.5f + k, barBottom - m}, {x + 0.5f, barBottom + 1.0f}});
    }
    RenderTools tools(pass);
    tools.state.color = primary;
    tools.FillRectangles(markerLines);
    tools.FillTriangles(markerTriangles);

    // No tooltip before the pointer was ever over the view.
    if (!pointerPosition.has_value())
        return;
    Vector2f const at = *pointerPosition;
    // Tooltips belong to the time bar: a pointer further down leaves just the lines and triangles.
    if (at.y < 0.0f || at.y > barBottom || at.x < 0.0f || at.x > w)
        return;
    Timespan const visible = state.frameInfo->visibleSpan;
    // The reverse of PixelOfTime. It is not clamped, so the range around a pointer near an edge
    // may reach past the visible span.
    auto const timeAt = [&](float x) {
        return visible.start.GetNanos() +
               static_cast<int64_t>(std::trunc(static_cast<double>(x / w) * static_cast<double>((visible.end - visible.start).GetNanos())));
    };
    // Markers within 10 pixels of either side of the pointer get a tooltip, the start of the range
    // included and its end not.
    int64_t const from = timeAt(at.x - 10.0f);
    int64_t const to = timeAt(at.x + 10.0f);
    auto const margin = static_cast<float>(theme.PointSizeOr("markerTooltipMargin", 6));
    float y = barBottom + s * 20.0f;

    RenderTools text(pass);
    if (!text.SetNotoFont(static_cast<unsigned>(s * 12.0f)))
        return;
    FontManager::LoadedFont const* font = text.ResolveFont();
    if (font == nullptr)
        return;
    boost::container::small_vector<MarkerTooltip, 8> tooltips;
    // The tooltips stack downwards; the walk ends at the first that would begin below the view.
    for (DataBucketReader const& bucket : state.reader.buckets) {
        int64_t const start = bucket.timespan.start.GetNanos();
        auto const timeOf = [&](size_t position) { return start + bucket.GetMarkerInTimeOrder(position).time; };
        size_t const count = bucket.markers.size();
        // Starts at the first marker in range through the same time order. The break leaves this
        // bucket only, while y carries over to the next one, so the tooltips of all buckets form
        // one stack.
        for (size_t next = FirstPositionAfter(0, count, [&](size_t i) { return timeOf(i) < from; });
             next < count && y < h; ++next) {
            int64_t const t = timeOf(next);
            if (t >= to)
                break;
            MarkerValue const& marker = bucket.GetMarkerInTimeOrder(next);
            // Marker texts come from the profiled program: taken as UTF-8, with a replacement
            // character for every byte that is not.
            std::unique_ptr<GlyphMesh> mesh = GlyphMesh::CreateForFrame(
                *font->glyphMap, String(marker.GetText()), TextAnchor::TopCenter, TextAlignment::Left, pass);
            // A text without a mesh is passed over before y moves, so it leaves no hole in the
            // stack.
            if (mesh == nullptr)
                continue;
            float const meshHeight = mesh->HasBounds() ? static_cast<float>(mesh->GetBounds().y1 - mesh->GetBounds().y0) : 0.0f;
            tooltips.push_back({&marker, t, std::move(mesh), PixelOfTime(t, w), y});
            // The step is the text, a margin above and below it, and 8 points between boxes. At a
            // scale of 1 with margins of 6, a 15-pixel text moves y from 44 to 79.
            y += meshHeight + 2.0f * margin * s + 8.0f * s;
        }
    }
    RenderTools boxes(pass);
    boxes.state.color = ThemeColorToVector(theme.layerColors[9], 1.0f);
    for (MarkerTooltip const& tooltip : tooltips) {
        Rectangle<int> const bounds = tooltip.mesh->HasBounds() ? tooltip.mesh->GetBounds() : Rectangle<int>{};
        Rectangle<float> const box{tooltip.x + static_cast<float>(bounds.x0) - margin * s,
                                   tooltip.y + static_cast<float>(bounds.y0) - margin * s,
                                   tooltip.x + static_cast<float>(bounds.x1) + margin * s,
                                   tooltip.y + static_cast<float>(bounds.y1) + margin * s};
        boxes.FillRectangles(box);
        // The base of the pointer that runs from the box up to the bar: half the distance to the
        // bar, but at most 80 percent of the box. For a tooltip at y = 44, a bar ending at 24 and
        // a box 60 wide, it is min(48, 10) = 10.
        float const q = std::min(0.8f * (box.x1 - box.x0), (tooltip.y - barBottom) * 0.5f);
        Vector2f const pointer[] = {{tooltip.x - q / 2.0f, tooltip.y}, {tooltip.x, barBottom}, {tooltip.x + q / 2.0f, tooltip.y}};
        ArrayProxy<Vector2f const> const polygons[] = {pointer};
        boxes.FillPolygons(polygons);
    }
    // The texts follow in a second pass, because the pointer of a lower tooltip runs up across the
    // boxes above it and would cover their text.
    for (MarkerTooltip const& tooltip : tooltips)
        tooltip.mesh->Draw(pass, primary, static_cast<int>(tooltip.x), static_cast<int>(tooltip.y), 0.0f);
}

}  // namespace kesh
