#include "viewer/views/FlameGraph.h"

#include "kesh-gfx/kesh-vkengine/Frame/PassProcessor.h"
#include "kesh-gfx/kesh-vkengine/Frame/TransientAllocator.h"
#include "kesh-gui/UITheme.h"
#include "viewer/state/AppState.h"
#include "viewer/views/ActivityChannels.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <optional>
#include <utility>
#include <vector>

namespace kesh {

namespace {

// Whether a bucket can hold an activity that shows in [v0, v1]: every activity of a one-second
// bucket lies inside its second, and "Global/" spans all time.
bool MayShow(DataBucketReader const& bucket, Time v0, Time v1) {
    return bucket.timespan.start <= v1 && bucket.timespan.end >= v0;
}

ActivityInstance MakeInstance(int64_t start, int64_t duration, uint8_t const (&colour)[3], uint8_t level) {
    auto const startBits = static_cast<uint64_t>(start);
    auto const durationBits = static_cast<uint64_t>(duration);
    return {static_cast<uint32_t>(startBits >> 32), static_cast<uint32_t>(startBits),
            static_cast<uint32_t>(durationBits >> 32), static_cast<uint32_t>(durationBits),
            {colour[0], colour[1], colour[2]}, level, 0};
}

// Below this many nanoseconds a pixel, bars are not merged: a pixel column's edge, given in
// whole nanoseconds, would land too far from where the column begins.
constexpr double kFinestMergedNanosPerPixel = 16.0;

// The bars of one row of one frame, as instances that cover the pixels the bars cover. The
// program draws a bar narrower than a pixel one pixel wide, from its start: it covers the one
// column whose centre lies in that pixel, and many such bars in one column and level cover
// nothing more than one does. So a bar at least a pixel wide is an instance as stored, and the
// narrower ones only mark their column in their level, taking the colour of the last one
// marked there; each run of marked columns of one colour becomes one instance. A frame then
// draws about as many instances as the row has pixel columns and levels, however many bars
// are in view. Narrow bars stay instances of their own at a zoom finer than
// kFinestMergedNanosPerPixel, and next to an edge of the selection box.
class RowBars {
public:
    // A row `width` x `height` pixels, levels `rowHeight` pixels high, showing the chart
    // [start, start + span) (span > 0); the selection box in pixels of the row, if any.
    RowBars(int32_t width, int32_t height, int32_t rowHeight, int64_t chartStart, int64_t chartSpan,
            std::optional<Rectangle<float>> const& box)
        : columns(width), start(chartStart), span(chartSpan),
          pixelsPerNano(static_cast<double>(width) / static_cast<double>(chartSpan)),
          merges(static_cast<double>(chartSpan) / static_cast<double>(width) >= kFinestMergedNanosPerPixel) {
        // A level whose band begins at or above the row's top covers no pixel.
        if (rowHeight > 0)
            levels = static_cast<uint32_t>((height + rowHeight - 1) / rowHeight);
        if (box.has_value())
            boxEdges = {std::min(box->x0, box->x1), std::max(box->x0, box->x1)};
    }

    void Add(int64_t barStart, int64_t duration, uint8_t const (&colour)[3], uint8_t level) {
        if (level >= levels)
            return;
        // Relative to the chart's start in wrapping 64-bit arithmetic, as the program works.
        auto const offset = static_cast<int64_t>(static_cast<uint64_t>(barStart) - static_cast<uint64_t>(start));
        int64_t const length = std::max<int64_t>(duration, 0);
        // Entirely left or right of the chart: no pixel centre inside.
        if (offset > span || (offset < 0 && length <= -(offset + 1)))
            return;
        double const x0 = static_cast<double>(offset) * pixelsPerNano;
        if (!merges || static_cast<double>(length) * pixelsPerNano >= 1.0 || NearBoxEdge(x0)) {
            bars.push_back(MakeInstance(barStart, duration, colour, level));
            return;
        }
        // The column whose centre lies in [x0, x0 + 1).
        double const column = std::ceil(x0 - 0.5);
        if (column < 0.0 || column >= static_cast<double>(columns))
            return;
        size_t const at = static_cast<size_t>(level) * static_cast<size_t>(columns) + static_cast<size_t>(column);
        if (marks.size() <= at)
            marks.resize((static_cast<size_t>(level) + 1) * static_cast<size_t>(columns), 0);
        marks[at] = kMarked | uint32_t{colour[0]} | uint32_t{colour[1]} << 8 | uint32_t{colour[2]} << 16;
    }

    // The runs of marked columns, then the bars at least a pixel wide in the order added (a
    // narrow bar drawn into the column where the next bar begins gives way to it, as it did
    // when every bar was drawn in stop order). Empty when nothing shows.
    std::vector<ActivityInstance> const& Finish() {
        std::vector<ActivityInstance> runs;
        auto const edge = [&](size_t column) {
            return start + std::llround(static_cast<double>(column) / pixelsPerNano);
        };
        size_t const width = static_cast<size_t>(columns);
        for (size_t level = 0; width != 0 && level < marks.size() / width; ++level) {
            uint32_t const* const row = marks.data() + level * width;
            for (size_t first = 0; first < width;) {
                if (row[first] == 0) {
                    ++first;
                    continue;
                }
                size_t last = first + 1;
                while (last < width && row[last] == row[first])
                    ++last;
                uint8_t const colour[3] = {static_cast<uint8_t>(row[first]), static_cast<uint8_t>(row[first] >> 8),
                                           static_cast<uint8_t>(row[first] >> 16)};
                int64_t const runStart = edge(first);
                runs.push_back(MakeInstance(runStart, edge(last) - runStart, colour, static_cast<uint8_t>(level)));
                first = last;
            }
        }
        bars.insert(bars.begin(), runs.begin(), runs.end());
        return bars;
    }

private:
    static constexpr uint32_t kMarked = 1u << 24;

    // Whether a narrow bar from pixel x0 lies near an edge of the selection box: the program
    // dims each instance by whether it overlaps the box, so bars there keep their own.
    bool NearBoxEdge(double x0) const {
        if (!boxEdges.has_value())
            return false;
        auto const [low, high] = boxEdges.value();
        auto const near = [x0](float edge) { return x0 - 2.0 <= edge && edge <= x0 + 3.0; };
        return near(low) || near(high);
    }

    int32_t columns;
    int64_t start;
    int64_t span;
    double pixelsPerNano;
    bool merges;
    uint32_t levels = 256;
    std::optional<std::pair<float, float>> boxEdges;
    // Per level from 0, `columns` entries: 0, or kMarked with the colour's bytes.
    std::vector<uint32_t> marks;
    std::vector<ActivityInstance> bars;
};

}  // namespace

void FlameGraph::RenderActivities(PassProcessorGfx& pass, AppState const& state) const {
    if (!state.frameInfo.has_value())
        return;
    PassRect const viewport = pass.GetViewport();
    Time const v0 = state.frameInfo->visibleSpan.start;
    Time const v1 = state.frameInfo->visibleSpan.end;
    int64_t const span = (v1 - v0).GetNanos();
    if (span <= 0 || viewport.x1 <= viewport.x0 || viewport.y1 <= viewport.y0)
        return;
    float const s = state.frameInfo->displayScale;
    auto const rowHeight =
        static_cast<int32_t>(s * static_cast<float>(UITheme::Instance().PointSizeOr("activityHeight", 24)));
    auto const widthPoints = static_cast<int>(static_cast<float>(viewport.x1 - viewport.x0) / s);
    std::optional<Rectangle<float>> box = state.BuildTimelineSelectionBoxPt(widthPoints);
    if (box.has_value())
        box = Rectangle<float>{box->x0 * s, box->y0 * s, box->x1 * s, box->y1 * s};
    ActivityUniformBlock const block = BuildActivityUniforms(viewport, v0.GetNanos(), span, rowHeight, box);

    if (!SetupActivityPipeline(pass))
        return;
    ProfilerDataReader const& reader = state.reader;
    uint64_t const recurringRows = reader.liveRecurringActivities.size();
    std::optional<Rectangle<float>> boxInRow;
    if (box.has_value()) {
        auto const left = static_cast<float>(viewport.x0);
        boxInRow = Rectangle<float>{box->x0 - left, box->y0, box->x1 - left, box->y1};
    }
    RowBars bars(viewport.x1 - viewport.x0, viewport.y1 - viewport.y0, rowHeight, v0.GetNanos(), span, boxInRow);
    for (DataBucketReader const& bucket : reader.buckets) {
        if (!MayShow(bucket, v0, v1))
            continue;
        DataBucketReader::ActivityData const data = bucket.GetActivityData(channelID);
        // Bars come from the rows; a bucket whose records never went up shows none yet.
        if (!data.vertices.IsValid())
            continue;
        // Every recurring row, then every named one. A recurring ID without a row in the
        // reader has no colour to show.
        for (RecurringActivityValue const& row : data.recurringActivities) {
            if (row.recurringID < recurringRows) [[likely]]
                bars.Add(row.start, row.duration, reader.liveRecurringActivities[row.recurringID].colour, row.level);
        }
        for (ActivityValue const& row : data.activities)
            bars.Add(row.start, row.duration, row.colour, row.level);
    }
    std::vector<ActivityInstance> const& closed = bars.Finish();
    if (!closed.empty()) {
        StreamedVertices const region =
            pass.GetTransientAllocator().AllocateVertexRegion(closed.size() * sizeof(ActivityInstance));
        // A region without mapped memory would draw whatever the page held before.
        if (!region.IsEmpty() && BindActivityUniforms(pass, block)) {
            std::memcpy(region.mappedData, closed.data(), closed.size() * sizeof(ActivityInstance));
            if (pass.BindVertexBuffer(region))
                pass.Draw(6, closed.size());
        }
    }

    auto const open = reader.openActivities.find(channelID);
    if (open == reader.openActivities.end() || open->second.empty())
        return;
    OpenActivityList const& entries = open->second;
    StreamedVertices const region =
        pass.GetTransientAllocator().AllocateVertexRegion(entries.size() * sizeof(ActivityInstance));
    if (region.IsEmpty())
        return;
    int64_t const last = reader.timeBounds.end.GetNanos();
    auto* out = static_cast<uint8_t*>(region.mappedData);
    uint64_t written = 0;
    for (OpenActivityValue const& entry : entries) {
        uint8_t color[3] = {255, 255, 255};
        if (entry.kind == OpenActivityValue::Named) {
            std::memcpy(color, entry.colour, 3);
        } else if (entry.kind == OpenActivityValue::Recurring) {
            if (entry.recurringIDOrName >= recurringRows)
                continue;
            std::memcpy(color, reader.liveRecurringActivities[entry.recurringIDOrName].colour, 3);
        }
        int64_t const start = entry.start.GetNanos();
        // Data of an activity that started after the last recorded time: nothing has run yet.
        int64_t const duration = last > start ? last - start : 0;
        ActivityInstance const instance = MakeInstance(start, duration, color, entry.level);
        std::memcpy(out + written * sizeof(ActivityInstance), &instance, sizeof(instance));
        ++written;
    }
    if (written == 0 || !BindActivityUniforms(pass, block) || !pass.BindVertexBuffer(region))
        return;
    pass.Draw(6, written);
}

void FlameGraph::RenderLabels(PassProcessorGfx& pass, AppState const& state) const {
    if (!state.frameInfo.has_value())
        return;
    PassRect const viewport = pass.GetViewport();
    int64_t const v0 = state.frameInfo->visibleSpan.start.GetNanos();
    int64_t const v1 = state.frameInfo->visibleSpan.end.GetNanos();
    int64_t const span = v1 - v0;
    if (span <= 0 || !(viewport.x1 > viewport.x0))
        return;
    ActivityLabels labels(pass, state.frameInfo->displayScale, v0, span);
    if (!labels.HasFont())
        return;
    int64_t const shortest = labels.GetShortestLabelled();
    auto const shows = [&](int64_t start, int64_t duration) {
        return start <= v1 && start + duration >= v0 && duration >= shortest;
    };
    ProfilerDataReader const& reader = state.reader;
    uint64_t const recurringRows = reader.liveRecurringActivities.size();
    for (DataBucketReader const& bucket : reader.buckets) {
        if (!MayShow(bucket, Time(v0), Time(v1)))
            continue;
        // A one-second bucket holds only activities within its second: none of them is long
        // enough for a label when the shortest labelled one is longer.
        if (!bucket.IsGlobal() && (bucket.timespan.end - bucket.timespan.start).GetNanos() < shortest)
            continue;
        DataBucketReader::ActivityData const data = bucket.GetActivityData(channelID);
        for (RecurringActivityValue const& row : data.recurringActivities) {
            if (!shows(row.start, row.duration) || row.recurringID >= recurringRows)
                continue;
            labels.Add(row.start, row.duration, row.level,
                       reader.GetName(reader.liveRecurringActivities[row.recurringID].nameOffset));
        }
        for (ActivityValue const& row : data.activities) {
            if (shows(row.start, row.duration))
                labels.Add(row.start, row.duration, row.level, reader.GetName(row.nameOffset));
        }
    }
    // Activities still open run to the last recorded time, as their bars do.
    auto const open = reader.openActivities.find(channelID);
    if (open != reader.openActivities.end()) {
        int64_t const last = reader.timeBounds.end.GetNanos();
        for (OpenActivityValue const& entry : open->second) {
            int64_t const start = entry.start.GetNanos();
            int64_t const duration = last > start ? last - start : 0;
            if (!shows(start, duration))
                continue;
            if (entry.kind == OpenActivityValue::Named) {
                labels.Add(start, duration, entry.level, reader.GetName(entry.recurringIDOrName));
            } else if (entry.recurringIDOrName < recurringRows) {
                labels.Add(start, duration, entry.level,
                           reader.GetName(reader.liveRecurringActivities[entry.recurringIDOrName].nameOffset));
            }
        }
    }
    // All labels are one text mesh, drawn once.
    labels.Draw(pass);
}

}  // namespace kesh
