/*
 * Lets a test fill a live profiler store by hand and read back what a reader built from it holds.
 * A test records activities through the store's own start and stop calls, describes the wanted
 * time range and channels in a filter, and builds a reader from both. The vertex records go
 * through the fixture's transfer manager in host memory, so a test can copy them out and compare
 * them. Times are passed as plain nanosecond counts.
 */
#pragma once

#include "viewer/data/DataVisibilityFilter.h"
#include "viewer/data/ProfilerData.h"
#include "viewer/data/ProfilerDataReader.h"
#include "viewer/data/tests/DataStoreTestSupport.h"

#include "kesh-gfx/kesh-vkengine/TransferManagerMemory.h"

#include <cstring>
#include <initializer_list>
#include <memory>
#include <vector>

namespace kesh::test {

// In nanoseconds, so 5 * kMilli is 5'000'000.
inline constexpr int64_t kMilli = 1'000'000;

inline DataVisibilityFilter Filter(int64_t start, int64_t end, std::initializer_list<uint16_t> channels,
                                   std::initializer_list<uint16_t> counters = {}, bool showMarkers = false) {
    DataVisibilityFilter filter;
    filter.timespan = {Time(start), Time(end)};
    filter.activityChannels.assign(channels.begin(), channels.end());
    filter.counters.assign(counters.begin(), counters.end());
    filter.showMarkers = showMarkers;
    return filter;
}

// A live store, fed through its own operations, and a transfer manager in host memory.
class ReadSnapshotTest : public DataStoreTest {
protected:
    // Builds are not cut short by time: a loaded machine would make that happen anywhere.
    ReadSnapshotTest() : store(ProfilerData::Create(temporary.Child("Cache/"))) { store->uploadBudget = Time::Max(); }

    ProfilerDataReader Build(DataVisibilityFilter const& filter) { return store->CreateReadProxy(transfers, filter); }

    // IDs come from one counter shared with StartRecurring, so two activities of a test never have
    // the same ID, even on different channels. Keep the ID to stop the activity later, or drop it
    // to leave the activity open.
    uint64_t Start(uint16_t channel, int64_t start, char const* name) {
        uint64_t const id = nextActivity++;
        EXPECT_TRUE(store->ActivityStarted(channel, id, Time(start), name, 0));
        return id;
    }
    uint64_t StartRecurring(uint16_t channel, int64_t start, uint32_t recurringID) {
        uint64_t const id = nextActivity++;
        EXPECT_TRUE(store->ActivityStarted(channel, id, Time(start), recurringID));
        return id;
    }
    void Stop(uint16_t channel, uint64_t id, int64_t stop) { EXPECT_TRUE(store->ActivityStopped(channel, id, Time(stop))); }
    void Activity(uint16_t channel, int64_t start, int64_t stop, char const* name) {
        Stop(channel, Start(channel, start, name), stop);
    }
    void Recurring(uint16_t channel, int64_t start, int64_t stop, uint32_t recurringID) {
        Stop(channel, StartRecurring(channel, start, recurringID), stop);
    }

    // The records the channel's handle points at, as many as its arrays hold.
    std::vector<ActivityVertex> Vertices(DataBucketReader::ActivityData const& data) {
        size_t const count = data.recurringActivities.size() + data.activities.size();
        std::span<uint8_t const> const bytes = transfers.GetVertexData(data.vertices);
        EXPECT_GE(bytes.size(), count * sizeof(ActivityVertex));
        // The check above records a failure but goes on, so the count is cut to the whole records
        // the bytes hold and the copy stays inside them.
        std::vector<ActivityVertex> vertices(std::min(count, bytes.size() / sizeof(ActivityVertex)));
        std::memcpy(vertices.data(), bytes.data(), vertices.size() * sizeof(ActivityVertex));
        return vertices;
    }

    // Only a bucket that ends exactly kSecond after `start` matches; a longer one with the same
    // start is passed over. The pointer refers into `reader` and must not outlive its buckets.
    static DataBucketReader const* FindBucket(ProfilerDataReader const& reader, int64_t start) {
        for (DataBucketReader const& bucket : reader.buckets) {
            if (bucket.timespan.start.GetNanos() == start && bucket.timespan.end.GetNanos() == start + kSecond)
                return &bucket;
        }
        return nullptr;
    }

    std::unique_ptr<ProfilerData> store;
    TransferManagerMemory transfers;
    uint64_t nextActivity = 1;
};

}  // namespace kesh::test
