#pragma once

#include "viewer/data/CountersValueSnapshot.h"
#include "viewer/data/DataBucketReader.h"
#include "viewer/data/DataVisibilityFilter.h"
#include "viewer/data/ProfilerData.h"
#include "viewer/data/TableRows.h"
#include "viewer/data/Timespan.h"

#include "kesh-core/ArrayProxy.h"
#include "kesh-core/IO/MappedFile.h"

#include <cstdint>
#include <memory>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace kesh {

// Receives a channel's activities in the order in which they completed. Implementers live on
// the caller's stack.
class ConstActivityVisitor {
public:
    virtual void VisitRecurringActivity(RecurringActivityValue const& activity) = 0;
    virtual void VisitActivity(ActivityValue const& activity) = 0;
    // An activity still running when the snapshot was built; it is taken to end at the
    // snapshot's last time.
    virtual void VisitOpenActivity(OpenActivityValue const& activity) = 0;

protected:
    ~ConstActivityVisitor() = default;
};

// The read snapshot of a whole session store under one visibility filter: what the filter
// shows, frozen at the build, with the visible activities uploaded. It keeps every mapping
// and vertex buffer it points into alive, so it stays readable while the store grows,
// remaps or closes its files. Built on the thread that writes the store
// (ProfilerData::CreateReadProxy), never changed afterwards: any number of threads may copy
// it and query it at once; copies share the rows and the buffers.
class ProfilerDataReader {
public:
    // The earliest and latest time stored; (max, min) for an empty store.
    Timespan timeBounds{Time(0), Time(0)};
    DataVisibilityFilter filter;
    uint32_t stringsSize = 0;
    std::shared_ptr<MappedFile> strings;
    ArrayProxy<LiveCounter const> liveCounters;
    ArrayProxy<LiveActivityChannel const> liveActivityChannels;
    // Indexed by recurring activity ID.
    ArrayProxy<LiveRecurringActivity const> liveRecurringActivities;
    // The counter values at the filter's start.
    CountersValueSnapshot counterValues;
    // Per channel, its activities still running at the build, in the order they started.
    // Shared with the store and the other snapshots, never copied into each.
    std::unordered_map<uint16_t, OpenActivityList> openActivities;
    // The visible buckets by ascending start, "Global/" (start 0) ahead of the second that
    // starts at 0.
    std::vector<DataBucketReader> buckets;
    // The build left something out (staging memory or its time budget ran out); a newer
    // snapshot is needed.
    bool incomplete = false;
    std::vector<std::shared_ptr<MappedFile>> mappings;
    // Numbers the builds of all stores in this process from 1 on, so that two readers with the
    // same number are copies of one snapshot; 0 for a reader that no build made.
    uint64_t build = 0;

    // The name at `offset` of the string table as of the build; empty when there is no table,
    // the offset is not below stringsSize, or the name's end lies beyond it.
    std::string_view GetName(uint32_t offset) const;

    // The counter values at `t`: those of the last bucket that starts at or before `t`, at
    // `t`. Empty for a `t` outside [start, end) of the filter, before the first one-second
    // bucket, or in a second without a bucket.
    CountersValueSnapshot SnapshotCounterValues(Time t) const;

    // Calls the visitor once for each activity of the channel that overlaps [s, e), in the
    // order in which they completed: ascending end, the deeper level first at equal ends, at
    // equal end and level the running activity first, then the buckets in order with the
    // recurring row before the named one. Running activities end at the snapshot's last time,
    // the most recently started first. No call when the span does not overlap the filter's.
    void VisitActivitiesInCompletionOrder(Timespan span, uint16_t channelID, ConstActivityVisitor& visitor) const;
};

}  // namespace kesh
