#pragma once

#include "kesh-core/ArrayProxy.h"
#include "kesh-core/Math/Vector.h"
#include "kesh-core/String.h"
#include "kesh-core/Time.h"
#include "viewer/data/CountersValueSnapshot.h"

#include <boost/container/small_vector.hpp>

#include <cstdint>
#include <optional>
#include <vector>

namespace kesh {

class AppState;
class ImageHandle;
class PassProcessorGfx;
class TransferManager;

// The text of a counter value: below 1,000 in magnitude with 3 - trunc(log10 |v|) decimals
// (0 gives "0.000"), from 1,000 on with one decimal and the integer digits grouped by ",".
// Not-a-number and infinities are written as the number formatter writes them, never
// converted to an integer.
String FormatCounterValue(float value);

// The counters of one counters row of the timeline: for each a stepped line over the visible
// span (a value holds until the next), all on one value range whose bounds are written at the
// row's left edge, and, with a cursor time, a disc and the value of each counter at that time
// on a vertical line. A row without a value to show says "No Value". Made on the stack for one
// row of one frame, after the pass's viewport was set to the row; render thread only.
class LinearCounterGraph {
public:
    struct Counter {
        uint16_t counterID = 0;
        Vector3f color;
    };

    // The shared value range; hi is not a number when no counter has a value to show.
    struct Range {
        float lo = 0;
        float hi = 0;

        bool HasValue() const { return hi == hi; }
    };

    // One vertex of a line's triangle strip: pixels of the row, and v across the line.
    struct StripVertex {
        float x = 0;
        float y = 0;
        float v = 0;
    };

    using PointList = boost::container::small_vector<Vector2f, 2048>;

    // A value the line steps to: its x in pixels of the row, and the value.
    struct Step {
        float x = 0;
        float value = 0;
    };
    using StepList = boost::container::small_vector<Step, 1024>;

    static constexpr size_t kDenseValuesPerColumn = 8;

    // Takes the start time (the later of the visible start and the reader's filter start)
    // and the counter values in force there, those set at that instant included. Without a
    // frame, the start is the filter's.
    explicit LinearCounterGraph(AppState const& appState);

    // Rounds the smallest and largest value found to the range drawn: steps of a quarter of
    // the decade of the larger magnitude, 0..1 or -1..0 below 1, -1..1 for all zeros. The
    // sentinels (FLT_MAX, -FLT_MAX) of no value give a hi that is not a number.
    static Range RoundRange(float lo, float hi);
    // The range over every counter of the list: start values (at or before the start time),
    // and stored values strictly inside (start time, visible end), which the line steps to.
    Range ComputeRange() const;
    // The line's corners in pixels of a row `width` x `height`: the start value, then a
    // horizontal and a vertical step to each value in [visible start, visible end) (a value
    // on the last point's column, or left of it, replaces that point), then the last value held to the end of
    // the data. With more than `kDenseValuesPerColumn` values a pixel column on average (and
    // `reduceDenseValues` set), a pixel column of more than four values is stepped through only
    // its smallest, largest and last value, close around the column's centre: the same pixels
    // lit as by the steps through all of them (a little brighter or dimmer at the ends of a
    // column's run), and the cost follows the width, not the values.
    void BuildPoints(Counter const& counter, Range const& range, float width, float height, PointList& points) const;
    // The steps of the counter's line in a row `width` wide (as BuildPoints says), and the
    // smallest and largest of its values after the start time and before the visible end,
    // folded into `lo` and `hi`: the range's share of the counter but its start value.
    void GatherSteps(Counter const& counter, float width, StepList& steps, float& lo, float& hi) const;
    // The line's corners from the start value, `steps` and the end of the data.
    void StepPoints(Counter const& counter, ArrayProxy<Step const> steps, Range const& range, float width,
                    float height, PointList& points) const;
    // The strip of a 3-pixel-wide line through `points` (two or more): two vertices per
    // point, in `vertices` (2 x the points).
    static void BuildStrip(ArrayProxy<Vector2f const> points, StripVertex* vertices);

    // The fade across a counter line, brightest on its centre, as `Render` takes it; invalid
    // when the upload failed.
    static ImageHandle UploadLineFade(TransferManager& transfers);

    // Draws the lines, the range's bounds and the cursor readout into the pass's viewport;
    // a line whose pipeline, uniforms or vertices can't be bound is left out.
    void Render(PassProcessorGfx& pass, AppState const& appState, ImageHandle const& lineFade) const;

    AppState const& state;
    std::vector<Counter> counters;
    std::optional<Time> cursor;
    // Dense counters are drawn from three values a pixel column; off, every value is stepped
    // to, as to compare the two drawings.
    bool reduceDenseValues = true;
    Time startTime;
    CountersValueSnapshot startValues;
};

}  // namespace kesh
