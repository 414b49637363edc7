/*
 * Walks a loaded store through its read interface and folds what it finds into one number. The
 * strings pointer and their used size are taken once, up front, and names are resolved against
 * that pair. The live tables come first, because the recurring rows are needed again to name the
 * recurring activities inside the buckets. The global bucket and then the others follow, and a
 * bucket's tables are closed as soon as it has been read.
 */
#pragma once

#include "viewer/data/ProfilerData.h"

#include <cstdint>
#include <string_view>

namespace kesh::test {

// Reads everything a loaded store offers the way the read side does: every row of every
// table, every name through the string table, marker texts, counter snapshots and time
// bounds. Returns a sum of what it read, so that nothing is optimised away.
inline uint64_t ReadEverything(ProfilerData& store) {
    uint64_t sum = 0;
    // Stays null when no strings are mapped; names are still asked for, so the walk covers that
    // state too.
    uint8_t const* strings = store.strings.IsMapped() ? store.strings.GetMapping()->GetData() : nullptr;
    uint32_t const usedSize = store.strings.GetUsedSize();
    auto name = [&](uint32_t offset) { sum += MappedStringsArray::ResolveName(strings, usedSize, offset).size(); };
    auto rows = [](auto& table) {
        table.Refresh();
        return table.GetReadView().rows;
    };
    for (LiveCounter const& row : rows(store.liveCounters))
        name(row.nameOffset);
    for (LiveActivityChannel const& row : rows(store.liveChannels))
        name(row.nameOffset);
    auto const recurring = rows(store.liveRecurring);
    for (LiveRecurringActivity const& row : recurring)
        name(row.nameOffset);

    auto readBucket = [&](DataBucket& bucket) {
        for (CounterData& data : bucket.counters) {
            for (CounterValue const& row : rows(data.values))
                sum += static_cast<uint64_t>(row.time);
        }
        for (ActivityChannelData& data : bucket.activityChannels) {
            for (RecurringActivityValue const& row : rows(data.recurring)) {
                // A damaged row can hold an ID past the live table, such as 999 beside a single
                // recurring activity. Indexing with it would read outside the array, so the row is
                // passed over.
                if (row.recurringID < recurring.size())
                    name(recurring[row.recurringID].nameOffset);
            }
            for (ActivityValue const& row : rows(data.named))
                name(row.nameOffset);
        }
        for (FlowValue const& row : rows(bucket.flows))
            sum += static_cast<uint64_t>(row.stopTime);
        for (MarkerValue const& row : rows(bucket.markers))
            sum += row.GetText().size();
        // Both edges of the bucket and a point half a second in, since the edges take their values
        // from other places than the middle does.
        for (Time time : {bucket.timespan.start, bucket.timespan.start + Time(500'000'000), bucket.timespan.end})
            sum += bucket.SnapshotCounterValues(time).GetSize();
        std::pair<Time, Time> const bounds = bucket.GetValueTimeBounds();
        sum += static_cast<uint64_t>(bounds.first.GetNanos()) ^ static_cast<uint64_t>(bounds.second.GetNanos());
        bucket.CloseTables();
    };
    if (store.globalBucket != nullptr)
        readBucket(*store.globalBucket);
    for (std::unique_ptr<DataBucket>& bucket : store.buckets)
        readBucket(*bucket);
    return sum;
}

}  // namespace kesh::test
