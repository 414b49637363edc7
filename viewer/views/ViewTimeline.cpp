#include "viewer/views/ViewTimeline.h"

#include "kesh-gui/UITheme.h"
#include "viewer/state/ActionTimelineSelect.h"
#include "viewer/state/EventSink.h"
#include "viewer/state/NavigationActions.h"
#include "viewer/views/Input/InputState.h"
#include "viewer/views/ThemeColor.h"
#include "viewer/views/WidgetBoxSelect.h"
#include "viewer/views/WidgetEvents.h"
#include "viewer/views/WidgetMeasure.h"
#include "viewer/views/WidgetPan.h"
#include "viewer/views/WidgetZoom.h"

#include <algorithm>
#include <cmath>
#include <memory>

namespace kesh {

ViewTimeline::ViewTimeline(EventSink& eventSink) : VView(eventSink) {}

ViewTimeline::~ViewTimeline() = default;

void ViewTimeline::MouseMove(Vector3f const& delta, InputState const& inputState) {
    WidgetView::MouseMove(delta, inputState);
    pointerPosition = {inputState.position.x, inputState.position.y};
}

float ViewTimeline::GetPixelScale() const { return state.frameInfo.has_value() ? state.frameInfo->displayScale : 1.0f; }

std::optional<Time> ViewTimeline::TimeAtPixel(float x) const {
    auto const width = static_cast<float>(GetOutputWidth());
    int64_t const span = state.timeline->span.GetNanos();
    if (!state.timeline->fixedEnd.has_value() || width <= 0.0f || span <= 0)
        return std::nullopt;
    auto const offset = static_cast<int64_t>(std::trunc(static_cast<double>(x / width) * static_cast<double>(span)));
    return Time(state.timeline->fixedEnd->GetNanos() + offset - span);
}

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
        auto const rowY = [&](float y) {
            return scroll + static_cast<int32_t>(std::trunc(y / scale)) - timebarHeight;
        };
        int32_t const y0 = rowY(box->start.y);
        int32_t const y1 = rowY(box->end.y);
        sink.ActionProduced(std::make_unique<ActionTimelineSelect>(std::min(*t0, *t1), std::max(*t0, *t1),
                                                                   std::min(y0, y1), std::max(y0, y1)));
        return;
    }
    if (auto const* zoom = dynamic_cast<WidgetEventZoom const*>(&event)) {
        if (width <= 0.0f)
            return;
        auto action = std::make_unique<ZoomTimeline>();
        action->mode = ZoomMode::Factor;
        action->factor = zoom->factor;
        action->anchor = zoom->anchor.x / width;
        action->anchored = true;
        sink.ActionProduced(std::move(action));
        return;
    }
    if (auto const* pan = dynamic_cast<WidgetEventPan const*>(&event)) {
        switch (pan->phase) {
        case WidgetEventPan::Begin:
            panAnchor.reset();
            if (std::optional<Time> const t = TimeAtPixel(pan->position.x))
                panAnchor = PanAnchor{pan->position.y, *t, scroll};
            return;
        case WidgetEventPan::Drag: {
            // A drag without an anchor comes from a second pan widget whose drag began
            // before this one ended; it has nothing to move from.
            if (!panAnchor.has_value() || width <= 0.0f)
                return;
            int64_t const span = state.timeline->span.GetNanos();
            auto const end = static_cast<int64_t>(
                std::trunc(static_cast<double>(1.0f - pan->position.x / width) * static_cast<double>(span)));
            auto const scrollPt = static_cast<int32_t>(
                std::trunc(static_cast<float>(panAnchor->scrollPt) - (pan->position.y - panAnchor->y) / scale));
            sink.ActionProduced(std::make_unique<PanTimeline>(Time(end + panAnchor->time.GetNanos()), scrollPt));
            return;
        }
        case WidgetEventPan::End:
            panAnchor.reset();
            return;
        default:
            return;
        }
    }
}

void ViewTimeline::SetAppState(AppState const& newState) {
    VView::SetAppState(newState);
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
    panAnchor.reset();
    if (!configuration.has_value())
        return;
    switch (*configuration) {
    case WidgetMode::Select:
        AddWidget(std::make_unique<WidgetBoxSelect>(*this, ThemeColorToVector(UITheme::Instance().primaryColor), false));
        AddWidget(std::make_unique<WidgetZoom>(*this, 0.2f, 0.0f));
        AddWidget(std::make_unique<WidgetPan>(*this, MouseKey::Middle));
        return;
    case WidgetMode::Pan:
        AddWidget(std::make_unique<WidgetZoom>(*this, 0.2f, 0.0f));
        AddWidget(std::make_unique<WidgetPan>(*this, MouseKey::Left));
        AddWidget(std::make_unique<WidgetPan>(*this, MouseKey::Middle));
        return;
    case WidgetMode::Zoom:
        AddWidget(std::make_unique<WidgetZoom>(*this, 0.2f, 0.02f));
        AddWidget(std::make_unique<WidgetPan>(*this, MouseKey::Middle));
        return;
    case WidgetMode::Measure:
        AddWidget(std::make_unique<WidgetMeasure>(*this));
        AddWidget(std::make_unique<WidgetZoom>(*this, 0.2f, 0.0f));
        AddWidget(std::make_unique<WidgetPan>(*this, MouseKey::Middle));
        return;
    }
}

}  // namespace kesh
