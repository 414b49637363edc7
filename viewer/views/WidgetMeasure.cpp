/*
 * Measures the time between two points on the timeline, each snapped to a nearby activity or flow
 * edge when one is in reach. Mouse calls step through phases: a left press places the first point,
 * its release starts the second, and the next release fixes both. The points are kept as times,
 * not pixels, and converted anew on each draw, so they stay on the data when the window moves.
 * Finding and drawing points both need a fixed timeline end.
 */
#include "viewer/views/WidgetMeasure.h"

#include "kesh-gui/UITheme.h"
#include "viewer/draw/RenderTools.h"
#include "viewer/views/Input/InputState.h"
#include "viewer/views/ThemeColor.h"
#include "viewer/views/ViewTimeline.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace kesh {

WidgetMeasure::WidgetMeasure(ViewTimeline& timelineView) : VWidget(timelineView), timeline(timelineView) {}

// Works in float, so long spans keep about seven significant digits. 1234567 ns gives "1.235 ms".
std::string WidgetMeasure::FormatSpan(int64_t nanoseconds) {
    char text[64];
    std::snprintf(text, sizeof(text), "%.3f ms", static_cast<double>(static_cast<float>(nanoseconds) * 1e-6f));
    return text;
}

// Gives the cursor's time, replaced by the best edge within one percent of the view's width when
// the cursor is over an activity-channel row. Empty only when the view has no time for that pixel;
// without an edge in reach the point keeps the cursor's time and kNoChannel.
std::optional<WidgetMeasure::Point> WidgetMeasure::FindPoint(Vector2f const& position) const {
    std::optional<Time> const cursorTime = timeline.TimeAtPixel(position.x);
    if (!cursorTime.has_value())
        return std::nullopt;
    Point const bare{cursorTime->GetNanos(), kNoChannel, 0};

    AppState const& state = timeline.GetAppState();
    MetricsState const& metrics = *state.session->metrics;
    float const scale = timeline.GetPixelScale();
    // Pixels become points, then the scroll is added and the time bar taken off, to match the row
    // tops summed from 0 below.
    float const y = position.y / scale + static_cast<float>(metrics.scrollPt) -
                    static_cast<float>(UITheme::Instance().PointSizeOr("timebarHeight", 24));
    MetricState const* row = nullptr;
    int64_t top = 0;
    for (MetricState const& metric : metrics.metrics) {
        int64_t const bottom = top + metric.heightPt;
        // Both bounds are exclusive, so a cursor exactly on the border of two rows belongs to
        // neither and gets the bare time.
        if (static_cast<float>(top) < y && y < static_cast<float>(bottom)) {
            row = &metric;
            break;
        }
        top = bottom;
    }
    if (row == nullptr || row->type != MetricState::Type::ActivityChannel)
        return bare;

    uint16_t const channel = row->channel;
    int64_t const cursorLevel = metrics.CursorYPtToStackLevel(position.y / scale);
    int64_t const span = state.timeline->span.GetNanos();
    // The end can be dereferenced and the width divided by because TimeAtPixel returned a time,
    // which it does only with a fixed end and an output width.
    int64_t const end = state.timeline->fixedEnd->GetNanos();
    float const fraction = position.x / static_cast<float>(timeline.GetOutputWidth());
    auto const offset = [span](float f) {
        return static_cast<int64_t>(std::trunc(static_cast<double>(f) * static_cast<double>(span)));
    };
    int64_t const t = cursorTime->GetNanos();
    // The reach of the snap as a time: with a span of 1000000 ns it is about 10000 ns to either
    // side, whatever the zoom.
    int64_t const tolerance = offset(fraction + 0.01f) - offset(fraction);
    int64_t const lo = end + offset(fraction - 0.01f) - span;
    int64_t const hi = end + offset(fraction + 0.01f) - span;

    std::optional<Point> best;
    int64_t bestDistance = 0;
    // Ranks by level first and by time second: with the cursor on level 2, an edge there 9000 ns
    // away beats one on level 3 that is 100 ns away. On a full tie the earlier offer stays.
    auto const offer = [&](int64_t d, uint32_t level) {
        if (std::llabs(d) > tolerance)
            return;
        if (best.has_value()) {
            // The levels are widened to signed 64 bits first, since an unsigned difference would
            // wrap when the level lies below the cursor's.
            int64_t const levelGap = std::llabs(static_cast<int64_t>(level) - cursorLevel);
            int64_t const bestGap = std::llabs(static_cast<int64_t>(best->level) - cursorLevel);
            if (levelGap > bestGap || (levelGap == bestGap && std::llabs(d) >= std::llabs(bestDistance)))
                return;
        }
        // The distance is signed, so adding it to the cursor's time lands exactly on the edge.
        best = Point{t + d, channel, level};
        bestDistance = d;
    };
    // Offers only the nearer edge of an activity. For start 100, duration 50 and a cursor at 120,
    // the distances are -20 and 30, so the start is offered; at equal distance the end is.
    auto const offerEdges = [&](int64_t start, int64_t duration, uint8_t level) {
        int64_t const toStart = start - t;
        int64_t const toEnd = start + duration - t;
        offer(std::llabs(toStart) < std::llabs(toEnd) ? toStart : toEnd, level);
    };
    for (DataBucketReader const& bucket : state.reader.buckets) {
        // Skips buckets that lie wholly outside the snap range, before their activities are read.
        if (bucket.timespan.end.GetNanos() < lo || bucket.timespan.start.GetNanos() >= hi)
            continue;
        DataBucketReader::ActivityData const data = bucket.GetActivityData(channel);
        for (RecurringActivityValue const& activity : data.recurringActivities)
            offerEdges(activity.start, activity.duration, activity.level);
        for (ActivityValue const& activity : data.activities)
            offerEdges(activity.start, activity.duration, activity.level);
        // A flow can start and stop in the same channel, so both of its ends are tested.
        for (FlowValue const& flow : bucket.flows) {
            if (flow.startChannelID == channel)
                offer(flow.startTime - t, flow.startLevel);
            if (flow.stopChannelID == channel)
                offer(flow.stopTime - t, flow.stopLevel);
        }
    }
    return best.has_value() ? *best : bare;
}

// A right press drops the measurement in any phase. A left press begins a new one only when none
// is in progress; while the second point is moving it changes nothing, and the release after it
// fixes the point.
void WidgetMeasure::MouseDown(MouseKey key, InputState const& state) {
    if (key == MouseKey::Right) {
        phase = Idle;
        first.reset();
        second.reset();
        return;
    }
    if (key == MouseKey::Left && (phase == Idle || phase == Shown)) {
        first = FindPoint({state.position.x, state.position.y});
        second.reset();
        phase = FirstHeld;
    }
}

void WidgetMeasure::MouseMove(Vector3f const&, InputState const& state) {
    if (phase == FirstHeld)
        first = FindPoint({state.position.x, state.position.y});
    else if (phase == SecondMoving)
        second = FindPoint({state.position.x, state.position.y});
}

void WidgetMeasure::MouseUp(MouseKey, InputState const& state) {
    // The second point starts out where the first was released, so a span exists before the next
    // movement.
    if (phase == FirstHeld) {
        phase = SecondMoving;
        second = FindPoint({state.position.x, state.position.y});
        return;
    }
    if (phase != SecondMoving)
        return;
    phase = Shown;
    // Equal points, two empty ones included, make no span, so a second click without moving away
    // clears the measurement.
    if (first.has_value() == second.has_value() && first == second) {
        phase = Idle;
        first.reset();
        second.reset();
    }
}

// Maps a time to a pixel column, which may lie outside the view. The sum is done in integers
// before the float conversion, since float would lose nanoseconds of a large timestamp. With width
// 1000, span 2000 and end 10000, time 9000 lands at 500. The span must not be zero, which Render
// checks first.
float WidgetMeasure::PixelOfTime(int64_t time) const {
    AppState const& state = timeline.GetAppState();
    auto const span = static_cast<float>(state.timeline->span.GetNanos());
    auto const end = state.timeline->fixedEnd.value_or(Time()).GetNanos();
    return static_cast<float>(timeline.GetOutputWidth()) * static_cast<float>(time + state.timeline->span.GetNanos() - end) /
           span;
}

void WidgetMeasure::Render(PassProcessorGfx& pass) const {
    AppState const& state = timeline.GetAppState();
    auto const width = static_cast<float>(timeline.GetOutputWidth());
    auto const height = static_cast<float>(timeline.GetOutputHeight());
    if (!state.timeline->fixedEnd.has_value() || width <= 0.0f || state.timeline->span.GetNanos() <= 0)
        return;
    UITheme const& theme = UITheme::Instance();
    float const s = timeline.GetPixelScale();
    auto const timebarHeight = static_cast<float>(theme.PointSizeOr("timebarHeight", 24));
    Vector4f const primary = ThemeColorToVector(theme.primaryColor, 1.0f);

    RenderTools tools(pass);
    if (first.has_value() && second.has_value()) {
        // The second point may lie before the first, so the times are sorted for the dimming and
        // the label.
        int64_t const t0 = std::min(first->time, second->time);
        int64_t const t1 = std::max(first->time, second->time);
        float const x0 = PixelOfTime(t0);
        float const x1 = PixelOfTime(t1);
        tools.state.color = ThemeColorToVector(theme.layerColors[0], 0.5f);
        // Darkens everything outside the measured span, leaving a pixel free beside each point's
        // line.
        Rectangle<float> const dimmed[] = {{0.0f, 0.0f, x0 - 1.0f, height}, {x1 + 1.0f, 0.0f, width, height}};
        tools.FillRectangles(dimmed);
        tools.SetNotoFont(static_cast<unsigned>(s * timebarHeight));
        tools.state.color = primary;
        tools.DrawText(FormatSpan(t1 - t0).c_str(), x1 + 5.0f * s, s * timebarHeight / 2.0f, 0.0f,
                       TextAnchor::MiddleLeft, TextAlignment::Left);
    }

    tools.state.color = primary;
    tools.state.lineWidth = 1.0f;
    auto const activityHeight = static_cast<float>(theme.PointSizeOr("activityHeight", 24));
    // Each point is drawn on its own, so the first one already shows while it is still held.
    for (std::optional<Point> const* point : {&first, &second}) {
        if (!point->has_value())
            continue;
        float const x = PixelOfTime((*point)->time);
        Vector2f const line[] = {{std::floor(x), 0.0f}, {std::floor(x), height}};
        tools.DrawLines(line);
        if ((*point)->channel == kNoChannel)
            continue;
        ViewTimeline::RowPlacement const row = timeline.FindChannelRow((*point)->channel).value_or(ViewTimeline::RowPlacement{});
        float const xc = x + 0.5f;
        float const h = 5.0f * s;
        // Levels stack upwards from the row's bottom. With a row at 24 of height 96, activity
        // height 24 and level 1, bottom is 96 and top 71, so at scale 1 the triangles' tips touch
        // 71 and 95, enclosing the activity the point snapped to.
        float const bottom = static_cast<float>(row.topPt + row.heightPt) - activityHeight * static_cast<float>((*point)->level);
        float const top = bottom - activityHeight - 1.0f;
        Vector2f const above[] = {{xc - h, top * s - h}, {xc + h, top * s - h}, {xc, top * s}};
        Vector2f const below[] = {{xc, (bottom - 1.0f) * s}, {xc + h, (bottom - 1.0f) * s + h}, {xc - h, (bottom - 1.0f) * s + h}};
        ArrayProxy<Vector2f const> const triangles[] = {above, below};
        tools.FillPolygons(triangles);
    }
}

}  // namespace kesh
