#pragma once

#include "kesh-core/Math/Rectangle.h"
#include "kesh-core/String.h"

#include <cstdint>
#include <vector>

namespace kesh {

class AppState;
class GlyphMap;
class PassProcessorGfx;

// The timeline's time axis: one-pixel ticks standing on the bottom edge of its area, each
// with its time written to the left. The major interval is the power of ten that spans at
// least 100 points (1 us to 100 s); ticks at its fifths and tenths fade in while the user
// zooms in. Made on the stack for one frame; render thread only.
class Timebar {
public:
    // How the axis divides a visible span.
    struct Scale {
        int64_t major = 0;        // f: ns
        float majorPoints = 0;    // p: points of one major interval
        float fifthAlpha = 0;     // a5
        float tenthAlpha = 0;     // a10
        int64_t step = 0;         // ns between drawn ticks
    };

    struct Tick {
        int64_t time = 0;
        int32_t x = 0;            // from the area's left edge, pixels
        float alpha = 0;
        String label;
    };

    explicit Timebar(Rectangle<int> rectangle) : area(rectangle) {}

    // The scale of a span of `span` ns across `widthPoints` points; empty (step 0) for a span
    // or width that isn't positive.
    static Scale ChooseScale(int64_t span, float widthPoints);
    // The label of a tick at `t`: microseconds within the millisecond (" uS") for steps below
    // 100 us, milliseconds within the second (" mS") below 100 ms, else seconds within 1,000 s
    // (" S"), one decimal.
    static String FormatLabel(int64_t t, int64_t step);
    // The ticks from the first multiple of the step beyond `visibleEnd` down to the last one
    // after `visibleStart`, right to left, placed across `width` pixels. None for an empty
    // scale or a span that isn't positive; never more than one per pixel of width and two more.
    static void BuildTicks(Scale const& scale, int64_t visibleStart, int64_t visibleEnd, int32_t width,
                           std::vector<Tick>& ticks);

    // Draws the ticks and labels in the theme's primary colour; nothing without a frame, with
    // a zero span or width. A label that would run past the area's left edge is left out: cut
    // there, it would show another time ("-20.0 S" as "0.0 S").
    void Render(PassProcessorGfx& pass, AppState const& state) const;

    Rectangle<int> area;

private:
    // Whether the tick's label, drawn left of it, lies whole inside the area.
    bool LabelFits(GlyphMap& glyphMap, Tick const& tick, float scale) const;
};

}  // namespace kesh
