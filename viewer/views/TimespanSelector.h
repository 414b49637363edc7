#pragma once

#include "kesh-core/Math/Rectangle.h"
#include "kesh-core/Math/Vector.h"

#include <array>
#include <cstdint>

namespace kesh {

class AppState;
class EventSink;
class InputState;
class PassProcessorGfx;

// The band over the hot-path view that shows the analysed span within all recorded data:
// its body drags the span along, keeping its length, and its two handles move one end each.
// Every drag posts AdjustTimespan. The geometry is laid out before each frame is drawn, so
// the mouse is tested against the last drawn frame. The render thread only.
class TimespanSelector {
public:
    enum Part : uint32_t { LeftHandle = 0, Body = 1, RightHandle = 2 };
    enum PartState : uint32_t { Idle = 0, Hovered = 1, Dragged = 2 };

    explicit TimespanSelector(EventSink& eventSink) : sink(eventSink) {}

    // Lays the band out over (0, 0, width, min(height, the time bar's height)): the whole
    // recorded span across it, the analysed span as the body.
    void Layout(AppState const& state, uint32_t width, uint32_t height);
    // Starts dragging the first part under the pointer; false when none is.
    bool MouseDown(InputState const& state);
    // Hovers the parts under the pointer; a dragged part posts its new span and consumes the
    // move (true).
    bool MouseMove(InputState const& state);
    // Ends any drag and hovers the parts under the pointer; true when a part was dragged.
    bool MouseUp(InputState const& state);
    void Render(PassProcessorGfx& pass, AppState const& state) const;

    PartState GetPartState(Part part) const { return partStates[part]; }
    Rectangle<float> const& GetPartRectangle(Part part) const { return parts[part]; }

private:
    bool IsUnderPointer(Part part, InputState const& state) const;

    EventSink& sink;
    Rectangle<int> bounds;
    Rectangle<float> track;
    int64_t wholeStart = 0;
    int64_t wholeEnd = 0;
    int64_t selectedStart = 0;
    int64_t selectedEnd = 0;
    std::array<Rectangle<float>, 3> parts{};
    std::array<PartState, 3> partStates{};
};

}  // namespace kesh
