// The read side of the session store: a snapshot build over the visible minute of a short and
// of a long session, and the hot path of a million activities on the task pool beside the
// same built in one part and the way it was first built.
#include "viewer/data/HotPath.h"
#include "viewer/data/ProfilerData.h"
#include "viewer/data/ProfilerDataReader.h"
#include "viewer/data/tests/HotPathReference.h"

#include "kesh-core/ProductInfo.h"
#include "kesh-gfx/kesh-vkengine/TransferManagerMemory.h"

#include "BenchCacheFolder.h"

#include <benchmark/benchmark.h>

#include <malloc.h>

#include <cstdlib>
#include <filesystem>
#include <limits>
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

// Bytes of the heap in use, the blocks that malloc maps on their own among them.
size_t HeapInUse() {
    struct mallinfo2 const info = mallinfo2();
    return info.uordblks + info.hblkhd;
}

// What an open activity costs the viewer's heap while a program starts activities and never
// stops them: a million starts on four channels, a snapshot built after every 10,000 (a
// decoding pass) and the last six of them kept alive, as the client, the state thread, the
// two mailboxes and the render thread keep theirs. "heap_bytes_per_open" is the heap in use
// afterwards over the activities open; the record of one is 32 bytes.
void BM_HeapOfAMillionOpenActivities(benchmark::State& state) {
    constexpr uint64_t kOpen = 1'000'000;
    constexpr uint64_t kPass = 10'000;
    constexpr size_t kSnapshotsAlive = 6;
    for (auto _ : state) {
        state.PauseTiming();
        CacheFolder folder;
        std::unique_ptr<ProfilerData> store = ProfilerData::Create(folder.Store());
        TransferManagerMemory transfers;
        for (uint16_t channel = 0; channel < 4; ++channel)
            store->AddActivityChannel(channel, "Worker " + std::to_string(channel), 0);
        // The visible span ends before the activities start: only the open lists count.
        DataVisibilityFilter const filter = FilterOf(-2 * kSecond, -kSecond, 0);
        std::vector<ProfilerDataReader> alive;
        size_t const heapBefore = HeapInUse();
        state.ResumeTiming();
        for (uint64_t i = 0; i < kOpen; ++i) {
            store->ActivityStarted(static_cast<uint16_t>(i % 4), i, Time(static_cast<int64_t>(i) * 100), 0u);
            if ((i + 1) % kPass == 0) {
                if (alive.size() == kSnapshotsAlive)
                    alive.erase(alive.begin());
                alive.push_back(store->CreateReadProxy(transfers, filter));
            }
        }
        state.PauseTiming();
        size_t const heapAfter = HeapInUse();
        state.counters["heap_bytes_per_open"] =
            static_cast<double>(heapAfter - heapBefore) / static_cast<double>(kOpen);
        alive.clear();
        store.reset();
        state.ResumeTiming();
    }
}
BENCHMARK(BM_HeapOfAMillionOpenActivities)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

// One channel of full binary call trees eight levels deep (255 activities each) whose names
// are drawn from 100 recurring activities: at random from all of them, or, when `repeated`,
// from three per level, so that the tree stays small while every activity still merges.
struct CallTrees {
    CallTrees(int trees, bool repeated) : store(ProfilerData::Create(folder.Store())) {
        // The snapshot must hold every tree, however long its uploads take on a loaded machine.
        store->uploadBudget = Time::Max();
        store->AddActivityChannel(1, "Main", 0);
        for (uint32_t name = 0; name < 100; ++name)
            store->AddRecurringActivity(name, "Function " + std::to_string(name), 0);
        uint64_t id = 0;
        uint32_t random = 12345;
        auto nextName = [&random, repeated](int level) -> uint32_t {
            random = random * 1103515245u + 12345u;
            return repeated ? static_cast<uint32_t>(level) * 3 + (random >> 16) % 3 : (random >> 16) % 100;
        };
        // A node at `level` covers `width` ns from `start`; below level 7 it has two children.
        auto emit = [&](auto& self, int level, int64_t start, int64_t width) -> void {
            uint64_t const activity = ++id;
            store->ActivityStarted(1, activity, Time(start), nextName(level));
            if (level < 7) {
                int64_t const half = width / 2;
                self(self, level + 1, start + 1, half - 2);
                self(self, level + 1, start + half, half - 2);
            }
            store->ActivityStopped(1, activity, Time(start + width));
        };
        for (int tree = 0; tree < trees; ++tree)
            emit(emit, 0, static_cast<int64_t>(tree) * 1'000'000, 900'000);
        end = static_cast<int64_t>(trees) * 1'000'000;
        reader = store->CreateReadProxy(transfers, FilterOf(0, end, 1));
        activities = id;
    }

    CacheFolder folder;
    std::unique_ptr<ProfilerData> store;
    TransferManagerMemory transfers;
    ProfilerDataReader reader;
    int64_t end = 0;
    uint64_t activities = 0;
};

// 64 and 4096 trees of random names, and 4096 whose names repeat per level.
void TreeSizes(benchmark::internal::Benchmark* bench) {
    bench->ArgNames({"trees", "repeated"})
        ->Args({64, 0})
        ->Args({1 << 12, 0})
        ->Args({1 << 12, 1})
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
}

// The hot path on the task pool, as the state controller asks for it. With range(1) the trees
// repeat their names per level, so nearly every activity merges into a node met before (a
// long session of the same calls); without it nearly every name is new. 4096 trees are
// 1,044,480 activities.
void BM_HotPathOfAMillionActivities(benchmark::State& state) {
    CallTrees const trees(static_cast<int>(state.range(0)), state.range(1) != 0);
    uint16_t const channels[] = {1};
    for (auto _ : state) {
        auto promise = HotPath::Create({Time(0), Time(trees.end)}, trees.reader, channels);
        promise->done.WaitForTrigger();
        benchmark::DoNotOptimize(promise->result->get());
        state.counters["nodes"] = static_cast<double>((*promise->result)->nodes.size());
    }
    state.counters["activities"] = static_cast<double>(trees.activities);
}
BENCHMARK(BM_HotPathOfAMillionActivities)->Apply(TreeSizes);

// The same hot path built in one part on the calling thread, as small spans are: what the
// parts and the task pool save.
void BM_HotPathInOnePart(benchmark::State& state) {
    CallTrees const trees(static_cast<int>(state.range(0)), state.range(1) != 0);
    uint16_t const channels[] = {1};
    for (auto _ : state) {
        std::shared_ptr<HotPath> const built =
            HotPath::Build({Time(0), Time(trees.end)}, trees.reader, channels, std::numeric_limits<uint64_t>::max());
        benchmark::DoNotOptimize(built.get());
        state.counters["nodes"] = static_cast<double>(built->nodes.size());
    }
    state.counters["activities"] = static_cast<double>(trees.activities);
}
BENCHMARK(BM_HotPathInOnePart)->Apply(TreeSizes);

// Not the viewer's hot path: the test's reference, the same trees built node by node with
// sibling scans and subtree merges as the hot path was first written, on the calling thread.
void BM_HotPathReferenceBuild(benchmark::State& state) {
    CallTrees const trees(static_cast<int>(state.range(0)), state.range(1) != 0);
    uint16_t const channels[] = {1};
    for (auto _ : state) {
        test::HotPathReference const reference({Time(0), Time(trees.end)}, trees.reader, channels);
        benchmark::DoNotOptimize(reference.nodes.data());
        state.counters["nodes"] = static_cast<double>(reference.nodes.size() - reference.freeList.size());
    }
    state.counters["activities"] = static_cast<double>(trees.activities);
}
BENCHMARK(BM_HotPathReferenceBuild)->Apply(TreeSizes);

// The completion-order walk alone, with a visitor that only counts: the floor under the hot
// path's time.
void BM_CompletionOrderWalk(benchmark::State& state) {
    CallTrees const trees(static_cast<int>(state.range(0)), false);
    struct Counter : ConstActivityVisitor {
        void VisitRecurringActivity(RecurringActivityValue const&) override { ++count; }
        void VisitActivity(ActivityValue const&) override { ++count; }
        void VisitOpenActivity(OpenActivityValue const&) override { ++count; }
        uint64_t count = 0;
    };
    for (auto _ : state) {
        Counter counter;
        trees.reader.VisitActivitiesInCompletionOrder({Time(0), Time(trees.end)}, 1, counter);
        benchmark::DoNotOptimize(counter.count);
    }
    state.counters["activities"] = static_cast<double>(trees.activities);
}
BENCHMARK(BM_CompletionOrderWalk)->Arg(1 << 12)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace kesh
