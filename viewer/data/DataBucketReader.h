#pragma once

#include "viewer/data/CountersValueSnapshot.h"
#include "viewer/data/MarkerOrder.h"
#include "viewer/data/TableRows.h"
#include "viewer/data/Timespan.h"

#include "kesh-core/ArrayProxy.h"
#include "kesh-core/IO/MappedFile.h"
#include "kesh-gfx/kesh-vkengine/Handle.h"

#include <cstdint>
#include <memory>
#include <unordered_map>
#include <vector>

namespace kesh {

// One record of a bucket's vertex buffer: one per stored activity, drawn as an instance.
// Times are split into upper and lower 32 bits; the colour bytes are those stored, the level
// is the stack level (0 = outermost). The layout is what the timeline's shaders read.
struct ActivityVertex {
    uint32_t startUpper;
    uint32_t startLower;
    uint32_t durationUpper;
    uint32_t durationLower;
    uint8_t colour[3];
    uint8_t level;
    uint32_t padding;
};
static_assert(sizeof(ActivityVertex) == 24 && offsetof(ActivityVertex, colour) == 16 &&
              offsetof(ActivityVertex, level) == 19, "vertex layout is what the shaders read");

// The read snapshot of one data bucket under a visibility filter: the rows of its visible
// counters and channels, its flows and (when shown) its markers, as arrays that point into
// the bucket's table mappings, which the reader keeps alive; and per visible channel the
// bucket's vertex buffer. Never changed after its build: any thread may read it and its
// copies, which share the rows and the buffer.
class DataBucketReader {
public:
    // Part of a channel's records in one buffer: from the handle's byte offset on, one
    // ActivityVertex per recurring row from `firstRecurring` on (`recurringCount` of them),
    // then one per named row from `firstNamed` on (`namedCount`). `largestRecurringID` is the
    // largest recurring ID among those recurring rows (0 without any), taken when they went
    // up: a frame that knows every ID up to it draws the chunk without looking at its rows.
    struct VertexChunk {
        VertexHandle vertices;
        uint64_t firstRecurring = 0;
        uint64_t recurringCount = 0;
        uint64_t firstNamed = 0;
        uint64_t namedCount = 0;
        uint32_t largestRecurringID = 0;
    };
    using VertexChunks = std::vector<VertexChunk>;

    // One channel of the bucket. When `vertices` is not empty, the buffer holds from its
    // byte offset on exactly one ActivityVertex per row of `recurringActivities`, then one
    // per row of `activities`, in that order, except for the rows of `earlierChunks`: a
    // bucket that keeps growing while it is shown is uploaded in parts, and then `vertices`
    // holds only the rows after the earlier parts' (ForEachVertexChunk walks them all).
    struct ActivityData {
        VertexHandle vertices;
        ArrayProxy<RecurringActivityValue const> recurringActivities;
        ArrayProxy<ActivityValue const> activities;
        // Oldest first, each holding the rows that follow the one before; null for none.
        std::shared_ptr<VertexChunks const> earlierChunks = {};
        // The largest recurring ID among the recurring rows in `vertices` (0 without any).
        uint32_t largestRecurringID = 0;

        // Calls `visit(VertexChunk const&)` for each part of the records in order: the
        // earlier chunks, then `vertices` with the rows after them. No call without a buffer.
        template <typename Visit>
        void ForEachVertexChunk(Visit&& visit) const {
            if (!vertices.IsValid())
                return;
            uint64_t recurringFrom = 0;
            uint64_t namedFrom = 0;
            if (earlierChunks != nullptr) {
                for (VertexChunk const& chunk : *earlierChunks) {
                    visit(chunk);
                    recurringFrom = chunk.firstRecurring + chunk.recurringCount;
                    namedFrom = chunk.firstNamed + chunk.namedCount;
                }
            }
            visit(VertexChunk{vertices, recurringFrom, recurringActivities.size() - recurringFrom, namedFrom,
                              activities.size() - namedFrom, largestRecurringID});
        }
    };

    // Only while building: enters (or replaces) the channel's data and keeps both mappings.
    void AddActivityChannelData(uint16_t channelID, VertexHandle const& vertices,
                                ArrayProxy<RecurringActivityValue const> recurringActivities,
                                std::shared_ptr<MappedFile> recurringMapping,
                                ArrayProxy<ActivityValue const> activities, std::shared_ptr<MappedFile> activitiesMapping,
                                std::shared_ptr<VertexChunks const> earlierChunks = {},
                                uint32_t largestRecurringID = 0);

    // A copy of the channel's data; an empty handle and empty arrays for a channel that is
    // not in the snapshot.
    ActivityData GetActivityData(uint16_t channelID) const;

    // The values in force just before `t`: the bucket's initial values, updated by every row
    // of the visible counters that lies before `t`. Empty when `t` is outside
    // [start, end) of the bucket.
    CountersValueSnapshot SnapshotCounterValues(Time t) const;

    // Whether this is "Global/", whose span [0, max) reaches past every second: it holds what
    // crosses a second boundary, which may lie anywhere in time.
    bool IsGlobal() const { return timespan.end == Time::Max(); }

    // The marker at `position` (below markers.size()) of the markers in time order.
    MarkerValue const& GetMarkerInTimeOrder(size_t position) const {
        return markerOrder != nullptr ? markers[(*markerOrder)[position]] : markers[position];
    }

    Timespan timespan;
    CountersValueSnapshot initialCounterValues;
    std::unordered_map<uint16_t, ArrayProxy<CounterValue const>> counterValues;
    std::unordered_map<uint16_t, ActivityData> activityChannels;
    ArrayProxy<FlowValue const> flows;
    ArrayProxy<MarkerValue const> markers;
    // The index of every marker row by ascending time, equal times in row order, when the
    // rows are not stored in time order; null when they are. Never changed: the bucket makes
    // a new list when rows come.
    std::shared_ptr<MarkerIndices const> markerOrder;
    std::vector<std::shared_ptr<MappedFile>> mappings;
};

}  // namespace kesh
