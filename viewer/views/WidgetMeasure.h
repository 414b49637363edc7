#pragma once

#include "viewer/views/Widget.h"

#include <cstdint>
#include <optional>
#include <string>

namespace kesh {

class ViewTimeline;

// Measures a span on the timeline: a left press and release set the first point, the next
// release the second; the span between them stays shown, the rest of the view dimmed, until
// a right press clears it. A point snaps to the nearest activity edge or flow end within one
// per cent of the window in the row under the pointer. Exists only while the timeline's end
// is fixed. The render thread only.
class WidgetMeasure : public VWidget {
public:
    enum Phase : uint32_t { Idle = 0, FirstHeld = 1, SecondMoving = 2, Shown = 3 };

    struct Point {
        int64_t time = 0;
        // kNoChannel when the point is not attached to an activity.
        uint16_t channel = kNoChannel;
        uint32_t level = 0;

        bool operator==(Point const&) const = default;
    };
    static constexpr uint16_t kNoChannel = 0xFFFF;

    explicit WidgetMeasure(ViewTimeline& timeline);

    void MouseDown(MouseKey key, InputState const& state) override;
    void MouseMove(Vector3f const& delta, InputState const& state) override;
    void MouseUp(MouseKey key, InputState const& state) override;
    void Render(PassProcessorGfx& pass) const override;

    // The point under a cursor at `position` (output pixels): snapped to an activity edge or
    // flow end of the channel row under it, else the bare time. Empty while the timeline
    // maps no time to pixels (no output width, no span or no fixed end).
    std::optional<Point> FindPoint(Vector2f const& position) const;
    // A span in nanoseconds as milliseconds with three decimals and " ms".
    static std::string FormatSpan(int64_t nanoseconds);

    uint32_t GetPhase() const { return phase; }
    std::optional<Point> const& GetFirstPoint() const { return first; }
    std::optional<Point> const& GetSecondPoint() const { return second; }

private:
    float PixelOfTime(int64_t time) const;

    ViewTimeline& timeline;
    uint32_t phase = Idle;
    std::optional<Point> first;
    std::optional<Point> second;
};

}  // namespace kesh
