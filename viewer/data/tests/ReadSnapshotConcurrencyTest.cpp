#include "viewer/data/HotPath.h"
#include "viewer/data/tests/ReadSnapshotTestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

namespace kesh::test {
namespace {

// Counts visits and checks that ends never go down among completed activities.
class OrderCheck : public ConstActivityVisitor {
public:
    void VisitRecurringActivity(RecurringActivityValue const& activity) override { Completed(activity.start + activity.duration); }
    void VisitActivity(ActivityValue const& activity) override { Completed(activity.start + activity.duration); }
    void VisitOpenActivity(OpenActivityValue const&) override { ++open; }

    void Completed(int64_t end) {
        ordered = ordered && end >= lastEnd;
        lastEnd = end;
        ++completed;
    }

    int64_t lastEnd = std::numeric_limits<int64_t>::min();
    uint64_t completed = 0;
    uint64_t open = 0;
    bool ordered = true;
};

// The writer appends and builds snapshots on its thread while four readers copy the newest
// snapshot, walk it and build hot paths from it: the readers see only rows their snapshot
// counted, through mappings it keeps alive.
TEST_F(ReadSnapshotTest, ReadersVisitSnapshotsWhileTheWriterAppends) {
    ASSERT_TRUE(store->AddActivityChannel(1, "Main", 0));
    ASSERT_TRUE(store->AddCounter(1, "Load", 0));
    ASSERT_TRUE(store->AddRecurringActivity(0, "Tick", 0));
    DataVisibilityFilter const filter = Filter(0, 100 * kSecond, {1}, {1});

    std::mutex lock;
    std::shared_ptr<ProfilerDataReader const> newest = std::make_shared<ProfilerDataReader>(Build(filter));
    std::atomic<bool> writing{true};
    std::atomic<int> failures{0};

    std::vector<std::thread> readers;
    for (int r = 0; r < 4; ++r) {
        readers.emplace_back([&] {
            uint64_t lastCompleted = 0;
            while (writing.load()) {
                ProfilerDataReader copy;
                {
                    std::lock_guard<std::mutex> guard(lock);
                    copy = *newest;
                }
                OrderCheck check;
                copy.VisitActivitiesInCompletionOrder(copy.filter.timespan, 1, check);
                HotPath::Build(copy.filter.timespan, copy, std::vector<uint16_t>{1});
                copy.SnapshotCounterValues(copy.timeBounds.end);
                // Snapshots only grow: a later one never shows fewer completed activities.
                if (!check.ordered || check.completed < lastCompleted)
                    failures.fetch_add(1);
                lastCompleted = check.completed;
            }
        });
    }

    // Activities of 1 ms, nested two deep, across several seconds.
    constexpr int kActivities = 3000;
    for (int i = 0; i < kActivities; ++i) {
        int64_t const start = i * 2 * kMilli;
        uint64_t const outer = Start(1, start, "Outer");
        Recurring(1, start + 100, start + kMilli / 2, 0);
        Stop(1, outer, start + kMilli);
        ASSERT_TRUE(store->AddCounterValue(1, Time(start), static_cast<float>(i)));
        if (i % 100 == 99) {
            auto snapshot = std::make_shared<ProfilerDataReader>(Build(filter));
            std::lock_guard<std::mutex> guard(lock);
            newest = std::move(snapshot);
        }
    }
    writing.store(false);
    for (std::thread& reader : readers)
        reader.join();
    EXPECT_EQ(failures.load(), 0);

    OrderCheck all;
    newest->VisitActivitiesInCompletionOrder(filter.timespan, 1, all);
    EXPECT_EQ(all.completed, 2u * kActivities);
}

}  // namespace
}  // namespace kesh::test
