/*
 * Finds and removes metric rows, limits their scroll and turns a cursor position into a nesting
 * level. The scroll limit is worked out afresh from the rows, the area size and the theme, so a
 * new size alone moves no scroll until the next removal or scroll.
 */
#include "viewer/state/MetricsState.h"

#include "kesh-gui/UITheme.h"

#include <algorithm>
#include <limits>

namespace kesh {

MetricState::MetricState(MetricID metricID, Type metricType)
    : id(metricID), type(metricType), heightPt(UITheme::Instance().PointSizeOr("minMetricHeight", 144)) {}

int32_t MetricsState::GetMaxScrollPt() const {
    int64_t rowsHeight = 0;
    for (MetricState const& metric : metrics)
        rowsHeight += metric.heightPt;
    int64_t const timebarHeight = UITheme::Instance().PointSizeOr("timebarHeight", 24);
    // Rows of 432 in an area 324 high with a time bar of 24 can scroll 432 - 300 = 132; an area
    // lower than the time bar counts as showing 0.
    int64_t const visible = std::max<int64_t>(0, sizePt.height - timebarHeight);
    return static_cast<int32_t>(std::clamp<int64_t>(rowsHeight - visible, 0, std::numeric_limits<int32_t>::max()));
}

bool MetricsState::RemoveMetric(MetricID id) {
    auto const found = std::find_if(metrics.begin(), metrics.end(), [id](MetricState const& m) { return m.id == id; });
    if (found == metrics.end())
        return false;
    metrics.erase(found);
    scrollPt = std::clamp(scrollPt, 0, GetMaxScrollPt());
    return true;
}

void MetricsState::SetMetricsScrollPt(int32_t scroll) {
    scrollPt = scroll < 0 ? 0 : std::min(scroll, GetMaxScrollPt());
}

int MetricsState::CursorYPtToStackLevel(float yPt) const {
    if (metrics.empty())
        return 0;
    UITheme const& theme = UITheme::Instance();
    int64_t top = theme.PointSizeOr("timebarHeight", 24) - static_cast<int64_t>(scrollPt);
    for (MetricState const& metric : metrics) {
        int64_t const bottom = top + metric.heightPt;
        if (static_cast<float>(top) <= yPt && yPt < static_cast<float>(bottom)) {
            if (bottom == 0)
                return 0;
            float const activityHeight = static_cast<float>(theme.PointSizeOr("activityHeight", 24));
            // Levels count up from the row's bottom: with the bottom at 168, a cursor at 100 and
            // activities 24 high, 68 / 24 truncates to level 2.
            return static_cast<int>((static_cast<float>(bottom) - yPt) / activityHeight);
        }
        top = bottom;
    }
    return 0;
}

// The pointer leads into `metrics` itself, so it holds only until rows are added or removed.
MetricState* MetricsState::FindMetric(MetricID id) {
    auto const found = std::find_if(metrics.begin(), metrics.end(), [id](MetricState const& m) { return m.id == id; });
    return found == metrics.end() ? nullptr : &*found;
}

MetricState const* MetricsState::FindMetric(MetricID id) const {
    return const_cast<MetricsState*>(this)->FindMetric(id);
}

}  // namespace kesh
