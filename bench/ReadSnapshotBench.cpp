// The read side of the session store: a snapshot build over the visible minute of a short and
// of a long session, and the hot path of a million activities on the task pool.
#include "viewer/data/HotPath.h"
#include "viewer/data/ProfilerData.h"
#include "viewer/data/ProfilerDataReader.h"

#include "kesh-core/ProductInfo.h"
#include "kesh-gfx/kesh-vkengine/TransferManagerMemory.h"

#include "BenchCacheFolder.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace kesh {
namespace {

constexpr int64_t kSecond = 1'000'000'000;

using bench::CacheFolder;

DataVisibilityFilter FilterOf(int64_t start, int64_t end, uint16_t channel) {
    DataVisibilityFilter filter;
    filter.timespan = {Time(start), Time(end)};
    filter.activityChannels.push_back(channel);
    filter.counters.push_back(1);
    return filter;
}

// A live session of `seconds` seconds: per second 200 nested activities on two channels and
// 100 counter values. Each iteration adds one activity in the last second, as a decoder pass
// does, and builds the snapshot of the last minute.
void BM_SnapshotOfTheLastMinute(benchmark::State& state) {
    int64_t const seconds = state.range(0);
    CacheFolder folder;
    std::unique_ptr<ProfilerData> store = ProfilerData::Create(folder.Store());
    store->AddActivityChannel(1, "Main", 0);
    store->AddActivityChannel(2, "Worker", 0);
    store->AddCounter(1, "Load", 0);
    store->AddRecurringActivity(0, "Frame", 0);
    uint64_t id = 0;
    for (int64_t second = 0; second < seconds; ++second) {
        for (int64_t i = 0; i < 100; ++i) {
            int64_t const start = second * kSecond + i * 10'000'000;
            for (uint16_t channel : {1, 2}) {
                uint64_t const outer = ++id;
                store->ActivityStarted(channel, outer, Time(start), 0);
                store->ActivityStarted(channel, ++id, Time(start + 1000), "Inner", 0);
                store->ActivityStopped(channel, id, Time(start + 5'000'000));
                store->ActivityStopped(channel, outer, Time(start + 9'000'000));
            }
            store->AddCounterValue(1, Time(start), static_cast<float>(i));
        }
    }
    TransferManagerMemory transfers;
    int64_t const end = seconds * kSecond;
    DataVisibilityFilter const filter = FilterOf(end - 60 * kSecond, end, 1);
    ProfilerDataReader reader = store->CreateReadProxy(transfers, filter);
    int64_t next = end - kSecond + 995'000'000;
    for (auto _ : state) {
        store->ActivityStarted(1, ++id, Time(next), 0);
        store->ActivityStopped(1, id, Time(next + 1));
        next += 2;
        reader = store->CreateReadProxy(transfers, filter);
        benchmark::DoNotOptimize(reader.buckets.data());
    }
    state.counters["buckets"] = static_cast<double>(reader.buckets.size());
}
BENCHMARK(BM_SnapshotOfTheLastMinute)->Arg(60)->Arg(3600)->Unit(benchmark::kMicrosecond);

// One channel, 1,048,576 activities: full binary call trees eight levels deep whose names
// are drawn from 100 recurring activities.
void BM_HotPathOfAMillionActivities(benchmark::State& state) {
    CacheFolder folder;
    std::unique_ptr<ProfilerData> store = ProfilerData::Create(folder.Store());
    store->AddActivityChannel(1, "Main", 0);
    for (uint32_t name = 0; name < 100; ++name)
        store->AddRecurringActivity(name, "Function " + std::to_string(name), 0);
    uint64_t id = 0;
    uint32_t random = 12345;
    auto nextName = [&random] {
        random = random * 1103515245u + 12345u;
        return (random >> 16) % 100;
    };
    // A node at `level` covers `width` ns from `start`; below level 7 it has two children.
    auto emit = [&](auto& self, int level, int64_t start, int64_t width) -> void {
        uint64_t const activity = ++id;
        store->ActivityStarted(1, activity, Time(start), nextName());
        if (level < 7) {
            int64_t const half = width / 2;
            self(self, level + 1, start + 1, half - 2);
            self(self, level + 1, start + half, half - 2);
        }
        store->ActivityStopped(1, activity, Time(start + width));
    };
    int const kTrees = static_cast<int>(state.range(0));  // trees of 255 activities
    for (int tree = 0; tree < kTrees; ++tree)
        emit(emit, 0, static_cast<int64_t>(tree) * 1'000'000, 900'000);
    int64_t const end = static_cast<int64_t>(kTrees) * 1'000'000;
    TransferManagerMemory transfers;
    ProfilerDataReader const reader = store->CreateReadProxy(transfers, FilterOf(0, end, 1));
    uint16_t const channels[] = {1};
    for (auto _ : state) {
        auto promise = HotPath::Create({Time(0), Time(end)}, reader, channels);
        promise->done.WaitForTrigger();
        benchmark::DoNotOptimize(promise->result->get());
        state.counters["nodes"] = static_cast<double>((*promise->result)->nodes.size());
    }
    state.counters["activities"] = static_cast<double>(id);
}
BENCHMARK(BM_HotPathOfAMillionActivities)->Arg(64)->Arg(1 << 12)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace kesh
