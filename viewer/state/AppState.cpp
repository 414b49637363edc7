#include "viewer/state/AppState.h"

#include "kesh-gui/UITheme.h"

namespace kesh {
namespace {

// The x position of `t` in the window [start, end] drawn `widthPt` wide, in single
// precision. Empty for a window or view without width, which has no position to give.
std::optional<float> TimeToX(Time t, Time start, Time end, int widthPt) {
    if (end <= start || widthPt <= 0)
        return std::nullopt;
    float const offset = static_cast<float>((t - start).GetNanos()) * 1e-9f;
    float const width = static_cast<float>((end - start).GetNanos()) * 1e-9f;
    return offset / width * static_cast<float>(widthPt);
}

}  // namespace

std::optional<Rectangle<float>> AppState::BuildTimelineSelectionBoxPt(int widthPt) const {
    if (!frameInfo.has_value() || timelineSelection->activities.empty())
        return std::nullopt;
    TimelineSelectionState const& selection = *timelineSelection;
    Timespan const& window = frameInfo->visibleSpan;
    std::optional<float> const x0 = TimeToX(selection.start, window.start, window.end, widthPt);
    std::optional<float> const x1 = TimeToX(selection.end, window.start, window.end, widthPt);
    if (!x0.has_value() || !x1.has_value())
        return std::nullopt;
    int64_t const scrollPt = session->metrics->scrollPt;
    int64_t const timebarHeight = UITheme::Instance().PointSizeOr("timebarHeight", 24);
    return Rectangle<float>{*x0, static_cast<float>(selection.topPt - scrollPt + timebarHeight), *x1,
                            static_cast<float>(selection.bottomPt - scrollPt + timebarHeight)};
}

std::optional<Rectangle<float>> AppState::BuildHotPathSelectionBoxPt(int widthPt) const {
    HotPathSelectionState const& selection = *hotPathSelection;
    if (!frameInfo.has_value() || (selection.children.empty() && selection.stack.empty()))
        return std::nullopt;
    std::optional<float> const x =
        TimeToX(Time(selection.selectTime), hotPath->viewStart, hotPath->viewEnd, widthPt);
    if (!x.has_value())
        return std::nullopt;
    MetricsState const& metrics = *session->metrics;
    int64_t const timebarHeight = UITheme::Instance().PointSizeOr("timebarHeight", 24);
    int64_t const y0 = selection.selectY - static_cast<int64_t>(metrics.scrollPt) + timebarHeight;
    // Down to the bottom of the band that holds the pick; a pick outside every band is a point.
    int64_t y1 = y0;
    int64_t top = timebarHeight - metrics.scrollPt;
    for (MetricState const& metric : metrics.metrics) {
        int64_t const bottom = top + metric.heightPt;
        if (top <= y0 && y0 < bottom) {
            y1 = bottom;
            break;
        }
        top = bottom;
    }
    return Rectangle<float>{*x, static_cast<float>(y0), *x, static_cast<float>(y1)};
}

}  // namespace kesh
