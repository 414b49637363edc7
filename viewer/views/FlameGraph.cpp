#include "viewer/views/FlameGraph.h"

#include "kesh-gfx/kesh-vkengine/Frame/PassProcessor.h"
#include "kesh-gfx/kesh-vkengine/Frame/TransientAllocator.h"
#include "kesh-gui/UITheme.h"
#include "viewer/state/AppState.h"
#include "viewer/views/ActivityChannels.h"

#include <cstring>

namespace kesh {

namespace {

// Whether a bucket can hold an activity that shows in [v0, v1]: every activity of a one-second
// bucket lies inside its second, and "Global/" spans all time.
bool MayShow(DataBucketReader const& bucket, Time v0, Time v1) {
    return bucket.timespan.start <= v1 && bucket.timespan.end >= v0;
}

// Draws `count` records of the buffer from record `first` on.
void DrawRecords(PassProcessorGfx& pass, VertexHandle const& vertices, uint64_t first, uint64_t count) {
    if (count == 0)
        return;
    VertexBufferBinding const binding{vertices, first * sizeof(ActivityInstance)};
    if (!pass.BindVertexBuffers(0, ArrayProxy<VertexBufferBinding const>(&binding, 1)))
        return;
    pass.Draw(6, count);
}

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
    for (DataBucketReader const& bucket : reader.buckets) {
        if (!MayShow(bucket, v0, v1))
            continue;
        DataBucketReader::ActivityData const data = bucket.GetActivityData(channelID);
        if (!data.vertices.IsValid())
            continue;
        if (!BindActivityUniforms(pass, block))
            return;
        // Every recurring record, then every named one, as one buffer holds them: a bucket
        // uploaded in parts draws the recurring records of each part, then the named ones.
        bool const inParts = data.earlierChunks != nullptr && !data.earlierChunks->empty();
        data.ForEachVertexChunk([&](DataBucketReader::VertexChunk const& chunk) {
            // Runs of recurring records whose IDs have rows; in one part, the named records
            // follow the last. Only a chunk with an ID past the rows is looked into: reading
            // the rows of every chunk would be a pass over every record of the bucket each frame.
            uint64_t runStart = 0;
            if (chunk.largestRecurringID >= recurringRows) {
                for (uint64_t i = 0; i < chunk.recurringCount; ++i) {
                    if (data.recurringActivities[chunk.firstRecurring + i].recurringID < recurringRows) [[likely]]
                        continue;
                    DrawRecords(pass, chunk.vertices, runStart, i - runStart);
                    runStart = i + 1;
                }
            }
            DrawRecords(pass, chunk.vertices, runStart, chunk.recurringCount + (inParts ? 0 : chunk.namedCount) - runStart);
        });
        if (inParts) {
            data.ForEachVertexChunk([&](DataBucketReader::VertexChunk const& chunk) {
                DrawRecords(pass, chunk.vertices, chunk.recurringCount, chunk.namedCount);
            });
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
        auto const startBits = static_cast<uint64_t>(start);
        auto const durationBits = static_cast<uint64_t>(duration);
        ActivityInstance const instance{static_cast<uint32_t>(startBits >> 32),
                                        static_cast<uint32_t>(startBits),
                                        static_cast<uint32_t>(durationBits >> 32),
                                        static_cast<uint32_t>(durationBits),
                                        {color[0], color[1], color[2]},
                                        entry.level,
                                        0};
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
