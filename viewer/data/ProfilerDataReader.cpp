#include "viewer/data/ProfilerDataReader.h"

#include "viewer/data/MappedStringsArray.h"
#include "viewer/data/ProfilerDataUploader.h"

#include "kesh-gfx/kesh-vkengine/ITransferManager.h"

#include <boost/container/small_vector.hpp>

#include <algorithm>
#include <atomic>
#include <cassert>
#include <chrono>
#include <limits>

namespace kesh {

namespace {

// Stored times come from files: their sums wrap instead of overflowing.
int64_t EndOf(int64_t start, int64_t duration) {
    return static_cast<int64_t>(static_cast<uint64_t>(start) + static_cast<uint64_t>(duration));
}

// Brings a live table's read view up to date, keeping its mapping; empty when it can't be
// mapped.
template <typename Row>
ArrayProxy<Row const> LiveRows(MappedArray<Row>& table, std::vector<std::shared_ptr<MappedFile>>& mappings) {
    if (!table.Refresh())
        return {};
    MappedArrayView<Row> view = table.GetReadView();
    mappings.push_back(std::move(view.mapping));
    return view.rows;
}

bool StartsBefore(DataBucket const* a, DataBucket const* b) { return a->timespan.start < b->timespan.start; }

// One bucket's rows of the visited channel, with a position in each array.
struct Cursor {
    int64_t bucketStart;
    ArrayProxy<RecurringActivityValue const> recurring;
    ArrayProxy<ActivityValue const> named;
    size_t recurringPosition = 0;
    size_t namedPosition = 0;
    RecurringActivityValue const* recurringHead = nullptr;
    ActivityValue const* namedHead = nullptr;
};

// Moves past the rows that end at or before s, and past those that start at or after e; a
// level-0 row that starts at or after e ends the array, since rows complete in order and
// every row stored after it starts later still. Returns the first row inside the span.
template <typename Row>
Row const* AdvanceToHead(ArrayProxy<Row const> rows, size_t& position, int64_t s, int64_t e) {
    while (position < rows.size()) {
        Row const& row = rows[position];
        if (EndOf(row.start, row.duration) <= s) {
            ++position;
        } else if (row.start >= e) {
            if (row.level == 0)
                position = rows.size();
            else
                ++position;
        } else {
            return &row;
        }
    }
    return nullptr;
}

}  // namespace

void ProfilerData::IndexBuckets() {
    if (bucketsIndexed == buckets.size())
        return;
    size_t const sortedCount = bucketsByStart.size();
    for (size_t i = bucketsIndexed; i < buckets.size(); ++i)
        bucketsByStart.push_back(buckets[i].get());
    bucketsIndexed = buckets.size();
    // A live store adds the next second at the end; a loaded one adds all its buckets at once
    // in the folder listing's order; a late value may add an earlier second.
    auto const middle = bucketsByStart.begin() + static_cast<ptrdiff_t>(sortedCount);
    std::sort(middle, bucketsByStart.end(), StartsBefore);
    if (sortedCount > 0 && StartsBefore(*middle, *(middle - 1)))
        std::inplace_merge(bucketsByStart.begin(), middle, bucketsByStart.end(), StartsBefore);
}

ProfilerDataReader ProfilerData::CreateReadProxy(ITransferManager& transferManager, DataVisibilityFilter const& filter,
                                                 std::vector<TransferHandle<VertexHandle>>* unfinishedUploads) {
    assert(gatherer == nullptr && "the rows gathered must be written before a snapshot is built");
    static std::atomic<uint64_t> builds{0};
    ProfilerDataReader reader;
    reader.build = builds.fetch_add(1, std::memory_order_relaxed) + 1;
    reader.timeBounds = {Time(minTime.load(std::memory_order_acquire)), Time(maxTime.load(std::memory_order_acquire))};
    reader.filter = filter;
    reader.stringsSize = strings.GetUsedSize();
    reader.strings = strings.GetMapping();
    reader.liveCounters = LiveRows(liveCounters, reader.mappings);
    reader.liveActivityChannels = LiveRows(liveChannels, reader.mappings);
    reader.liveRecurringActivities = LiveRows(liveRecurring, reader.mappings);

    size_t const firstNewBucket = bucketsIndexed;
    IndexBuckets();
    Time const filterStart = filter.timespan.start;
    auto const afterStart = std::upper_bound(bucketsByStart.begin(), bucketsByStart.end(), filterStart,
                                             [](Time t, DataBucket const* bucket) { return t < bucket->timespan.start; });
    DataBucket* const counterBucket = afterStart == bucketsByStart.begin() ? nullptr : *(afterStart - 1);
    if (counterBucket != nullptr)
        reader.counterValues = counterBucket->SnapshotCounterValues(filterStart);

    for (auto& [channelID, state] : openActivities) {
        if (!state.open.empty())
            reader.openActivities.emplace(channelID, state.open.Share());
    }

    // Buckets that may hold mappings or buffers for readers and are not visible now give them
    // back: those read by the last build, those added since, and those the counter values or
    // the writer just touched. Any other bucket was given back when it left the span.
    auto releaseIfHidden = [&filter](DataBucket* bucket) {
        if (bucket != nullptr && !filter.Overlaps(bucket->timespan))
            bucket->ReleaseForReading();
    };
    for (DataBucket* bucket : bucketsShown)
        releaseIfHidden(bucket);
    for (size_t i = firstNewBucket; i < buckets.size(); ++i)
        releaseIfHidden(buckets[i].get());
    releaseIfHidden(counterBucket);
    releaseIfHidden(lastUsedBucket);

    ProfilerDataUploader uploader(transferManager);
    uploader.keepRows = uploadKeepRows;
    uploader.unfinished = unfinishedUploads;
    std::optional<DataBucketReader> global;
    if (globalBucket != nullptr)
        global = globalBucket->CreateReadProxy(uploader, filter, reader.liveRecurringActivities);

    // The visible one-second buckets: those that end after the filter's start and start
    // before its end. Every such bucket spans one second, so ends ascend with starts.
    auto const firstVisible = std::partition_point(bucketsByStart.begin(), bucketsByStart.end(),
                                                   [&](DataBucket const* bucket) { return bucket->timespan.end <= filterStart; });
    auto const endVisible = std::partition_point(firstVisible, bucketsByStart.end(), [&](DataBucket const* bucket) {
        return bucket->timespan.start < filter.timespan.end;
    });
    bucketsShown.clear();
    reader.buckets.reserve(static_cast<size_t>(endVisible - firstVisible) + 1);
    std::chrono::nanoseconds const budget(uploadBudget.GetNanos());
    std::chrono::nanoseconds uploadTime{0};
    auto it = firstVisible;
    for (; it != endVisible && uploadTime <= budget; ++it) {
        DataBucket* bucket = *it;
        auto const started = std::chrono::steady_clock::now();
        uint64_t const takenBefore = uploader.sharedTaken;
        std::optional<DataBucketReader> bucketReader =
            bucket->CreateReadProxy(uploader, filter, reader.liveRecurringActivities);
        bucketsShown.push_back(bucket);
        if (bucketReader)
            reader.buckets.push_back(std::move(*bucketReader));
        // Only uploads through the shared staging buffer count against the budget.
        if (uploader.sharedTaken != takenBefore)
            uploadTime += std::chrono::steady_clock::now() - started;
    }
    reader.incomplete = uploader.exhausted || uploadTime > budget;
    // The seconds that the budget left out are in view all the same: they keep what earlier
    // builds gave them until they leave the view, and give it back then.
    bucketsShown.insert(bucketsShown.end(), it, endVisible);

    // "Global/" goes by its start too, ahead of the second that starts with it: every walk of
    // the snapshot meets the buckets in start order, also when there are seconds before 0.
    if (global) {
        auto const place =
            std::partition_point(reader.buckets.begin(), reader.buckets.end(), [&](DataBucketReader const& bucket) {
                return bucket.timespan.start < global->timespan.start;
            });
        reader.buckets.insert(place, std::move(*global));
    }
    return reader;
}

std::string_view ProfilerDataReader::GetName(uint32_t offset) const {
    return MappedStringsArray::ResolveName(strings != nullptr ? strings->GetData() : nullptr, stringsSize, offset);
}

CountersValueSnapshot ProfilerDataReader::SnapshotCounterValues(Time t) const {
    if (t < filter.timespan.start || t >= filter.timespan.end)
        return {};
    auto const after = std::upper_bound(buckets.begin(), buckets.end(), t, [](Time time, DataBucketReader const& bucket) {
        return time < bucket.timespan.start;
    });
    if (after == buckets.begin())
        return counterValues;
    return (after - 1)->SnapshotCounterValues(t);
}

void ProfilerDataReader::VisitActivitiesInCompletionOrder(Timespan span, uint16_t channelID,
                                                          ConstActivityVisitor& visitor) const {
    if (span.end <= filter.timespan.start || span.start >= filter.timespan.end)
        return;
    int64_t const s = span.start.GetNanos();
    int64_t const e = span.end.GetNanos();

    static OpenActivityList const kNoOpenActivities;
    auto const openEntry = openActivities.find(channelID);
    OpenActivityList const& open = openEntry != openActivities.end() ? openEntry->second : kNoOpenActivities;

    // A bucket without rows of the channel could only ever give an empty cursor.
    // "Global/" holds what crosses a second boundary, which may end at any time, even before
    // 0 where "Global/" starts: its cursor goes first and is never passed over; the seconds
    // follow by their start.
    boost::container::small_vector<Cursor, 32> cursors;
    for (DataBucketReader const& bucket : buckets) {
        bool const global = bucket.IsGlobal();
        if (!global && (bucket.timespan.end <= span.start || bucket.timespan.start >= span.end))
            continue;
        auto const channel = bucket.activityChannels.find(channelID);
        if (channel == bucket.activityChannels.end())
            continue;
        Cursor const cursor{global ? std::numeric_limits<int64_t>::min() : bucket.timespan.start.GetNanos(),
                            channel->second.recurringActivities, channel->second.activities};
        if (global)
            cursors.insert(cursors.begin(), cursor);
        else
            cursors.push_back(cursor);
    }

    // Each cursor's heads move only when they are visited, so the heads are found once and
    // then again only for the array whose head was taken.
    for (Cursor& cursor : cursors) {
        cursor.recurringHead = AdvanceToHead(cursor.recurring, cursor.recurringPosition, s, e);
        cursor.namedHead = AdvanceToHead(cursor.named, cursor.namedPosition, s, e);
    }

    // Running activities end at the snapshot's last time; they are taken from the most
    // recently started down, one per round, as each becomes the smallest end.
    int64_t const last = timeBounds.end.GetNanos();
    size_t openLeft = open.size();
    for (;;) {
        int64_t h = std::numeric_limits<int64_t>::max();
        int g = -1;
        size_t openIndex = openLeft;
        if (last > s) {
            for (size_t i = openLeft; i-- > 0;) {
                if (open[i].start.GetNanos() < e) {
                    openIndex = i;
                    break;
                }
            }
        }
        if (openIndex < openLeft) {
            h = last;
            g = open[openIndex].level;
        } else {
            openLeft = 0;
        }

        auto note = [&h, &g](int64_t end, int level) {
            if (end < h) {
                h = end;
                g = level;
            } else if (end == h) {
                g = std::max(g, level);
            }
        };
        // "Global/" comes first, then the seconds by their start, and a second's rows end no
        // earlier than it starts: the seconds that start after the smallest end so far can't
        // have a smaller one.
        for (Cursor const& cursor : cursors) {
            if (cursor.bucketStart > h)
                break;
            if (cursor.recurringHead != nullptr)
                note(EndOf(cursor.recurringHead->start, cursor.recurringHead->duration), cursor.recurringHead->level);
            if (cursor.namedHead != nullptr)
                note(EndOf(cursor.namedHead->start, cursor.namedHead->duration), cursor.namedHead->level);
        }
        if (h == std::numeric_limits<int64_t>::max())
            return;

        if (openIndex < openLeft && h == last && g == open[openIndex].level) {
            visitor.VisitOpenActivity(open[openIndex]);
            openLeft = openIndex;
            continue;
        }
        bool exhausted = false;
        for (Cursor& cursor : cursors) {
            if (cursor.bucketStart > h)
                break;
            RecurringActivityValue const* recurring = cursor.recurringHead;
            ActivityValue const* named = cursor.namedHead;
            if (recurring != nullptr && EndOf(recurring->start, recurring->duration) == h && recurring->level == g) {
                visitor.VisitRecurringActivity(*recurring);
                ++cursor.recurringPosition;
                cursor.recurringHead = AdvanceToHead(cursor.recurring, cursor.recurringPosition, s, e);
            } else if (named != nullptr && EndOf(named->start, named->duration) == h && named->level == g) {
                visitor.VisitActivity(*named);
                ++cursor.namedPosition;
                cursor.namedHead = AdvanceToHead(cursor.named, cursor.namedPosition, s, e);
            }
            exhausted = exhausted || (cursor.recurringHead == nullptr && cursor.namedHead == nullptr);
        }
        if (exhausted) {
            cursors.erase(std::remove_if(cursors.begin(), cursors.end(),
                                         [](Cursor const& cursor) {
                                             return cursor.recurringHead == nullptr && cursor.namedHead == nullptr;
                                         }),
                          cursors.end());
        }
    }
}

}  // namespace kesh
