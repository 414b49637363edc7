// The session store's write path, as a live session drives it: activity starts and stops,
// counter values, all on the data source's one thread.
#include "viewer/app/SessionCache.h"
#include "viewer/app/SessionCloser.h"
#include "viewer/data/ProfilerData.h"

#include "kesh-core/IO/MappedFile.h"
#include "kesh-core/ProductInfo.h"

#include "BenchCacheFolder.h"

#include <benchmark/benchmark.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace kesh {
namespace {

constexpr int kChannels = 8;
constexpr int kDepth = 4;

using bench::CacheFolder;

// What the folder's files and sub-folders take on the disk: their allocated blocks.
uint64_t DiskBytes(std::string const& path) {
    uint64_t bytes = 0;
    for (auto const& entry : std::filesystem::recursive_directory_iterator(path)) {
        struct stat status{};
        if (stat(entry.path().c_str(), &status) == 0)
            bytes += static_cast<uint64_t>(status.st_blocks) * 512;
    }
    return bytes;
}

uint64_t FolderBytes(std::string const& path, char const* extension) {
    uint64_t bytes = 0;
    for (auto const& entry : std::filesystem::recursive_directory_iterator(path)) {
        if (entry.is_regular_file() && entry.path().extension() == extension)
            bytes += entry.file_size();
    }
    return bytes;
}

// Bytes of this process's mappings of files under the folder: of the string table, or of
// every other table.
uint64_t MappedBytesUnder(std::string const& path, bool stringTable) {
    std::ifstream maps("/proc/self/maps");
    uint64_t bytes = 0;
    for (std::string line; std::getline(maps, line);) {
        if (line.find(path) == std::string::npos || (line.find("Strings.bin") != std::string::npos) != stringTable)
            continue;
        uint64_t start = 0;
        uint64_t end = 0;
        std::sscanf(line.c_str(), "%lx-%lx", &start, &end);
        bytes += end - start;
    }
    return bytes;
}

// Drives `pairs` activities through the store: each channel in turn opens a stack of four
// named activities and closes it again, trace time advancing `stepNanos` per record; one
// counter value follows every 10 activities. Returns the records written.
uint64_t Drive(ProfilerData& store, uint64_t pairs, int64_t stepNanos, int64_t& time, uint64_t& nextID) {
    static char const* const names[kDepth] = {"Frame::Update______", "Physics::Simulate__", "Broadphase::Collide",
                                              "Contacts::Solve____"};  // 19 bytes + the NUL
    uint64_t records = 0;
    for (uint64_t done = 0; done < pairs; done += kDepth) {
        uint16_t const channel = static_cast<uint16_t>(done / kDepth % kChannels);
        uint64_t const first = nextID;
        for (int level = 0; level < kDepth; ++level) {
            time += stepNanos;
            store.ActivityStarted(channel, nextID++, Time(time), names[level], 0);
        }
        for (int level = kDepth - 1; level >= 0; --level) {
            time += stepNanos;
            store.ActivityStopped(channel, first + static_cast<uint64_t>(level), Time(time));
        }
        records += 2 * kDepth;
        if (done % 10 < kDepth) {
            store.AddCounterValue(static_cast<uint16_t>(done / kDepth % 4), Time(time), static_cast<float>(done));
            ++records;
        }
    }
    return records;
}

void AddChannelsAndCounters(ProfilerData& store) {
    for (uint16_t channel = 0; channel < kChannels; ++channel)
        store.AddActivityChannel(channel, "Worker " + std::to_string(channel), 0);
    for (uint16_t counter = 0; counter < 4; ++counter)
        store.AddCounter(counter, "Counter " + std::to_string(counter), 0);
}

// 10 million activities over about ten seconds of trace time; with range(0) 0 the pages
// ahead of the cursors are prepared on the writer's thread, as before the store had a
// preparer thread of its own (the anchor).
void BM_StoreTenMillionActivities(benchmark::State& state) {
    uint64_t const pairs = 10'000'000;
    uint64_t totalRecords = 0;
    for (auto _ : state) {
        state.PauseTiming();
        CacheFolder folder;
        std::unique_ptr<ProfilerData> store = ProfilerData::Create(folder.Store());
        store->preparePagesAhead = state.range(0) != 0;
        AddChannelsAndCounters(*store);
        int64_t time = 0;
        uint64_t nextID = 0;
        state.ResumeTiming();
        uint64_t const records = Drive(*store, pairs, 500, time, nextID);
        state.PauseTiming();
        totalRecords += records;
        state.counters["records_per_second"] =
            benchmark::Counter(static_cast<double>(totalRecords), benchmark::Counter::kIsRate);
        // What an activity costs on disk: its row in the activity tables and its name; the
        // files themselves are larger by the room their last growth left.
        uint64_t rows = 0;
        auto countRows = [&](DataBucket& bucket) {
            for (ActivityChannelData const& channel : bucket.activityChannels)
                rows += channel.named.GetRowCount();
        };
        countRows(*store->globalBucket);
        for (std::unique_ptr<DataBucket> const& bucket : store->buckets) {
            bucket->CloseTables();
            for (ActivityChannelData& channel : bucket->activityChannels)
                channel.named.EnsureMapped();
            countRows(*bucket);
        }
        double const activities = static_cast<double>(rows);
        state.counters["activities"] = activities;
        state.counters["row_bytes_per_activity"] = static_cast<double>(rows * sizeof(ActivityValue)) / activities;
        state.counters["file_bytes_per_activity"] = static_cast<double>(FolderBytes(folder.path, ".osbin")) / activities;
        state.counters["name_bytes_per_activity"] = static_cast<double>(store->strings.GetUsedSize()) / activities;
        store.reset();
        state.ResumeTiming();
    }
}
BENCHMARK(BM_StoreTenMillionActivities)
    ->ArgName("prepared_ahead")
    ->Arg(1)
    ->Arg(0)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->UseRealTime();

// A program that started a million activities on four channels and never stopped them has
// ended: the store stops them all at the latest time, as the live client does at the end of
// the connection, and the session closes (the store goes). Goal: under 2 s on one core.
void BM_StopAMillionOpenActivitiesAndClose(benchmark::State& state) {
    constexpr uint16_t kOpenChannels = 4;
    constexpr uint64_t kOpen = 1'000'000;
    for (auto _ : state) {
        state.PauseTiming();
        std::optional<CacheFolder> folder;
        folder.emplace();
        std::unique_ptr<ProfilerData> store = ProfilerData::Create(folder->Store());
        for (uint16_t channel = 0; channel < kOpenChannels; ++channel)
            store->AddActivityChannel(channel, "Worker " + std::to_string(channel), 0);
        for (uint64_t i = 0; i < kOpen; ++i)
            store->ActivityStarted(static_cast<uint16_t>(i % kOpenChannels), i, Time(static_cast<int64_t>(i) * 200),
                                   "Job::Run", 0);
        state.ResumeTiming();
        store->StopOpenActivities(Time(store->maxTime.load()));
        store.reset();
        state.PauseTiming();
        folder.reset();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kOpen));
}
BENCHMARK(BM_StopAMillionOpenActivitiesAndClose)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// A program with range(0) channels ran one activity on each, spread over two seconds of
// trace time, and ended; the session closes: the store goes, then its cache
// folder. The time of each step is a counter (seconds): storing the rows, destroying the
// store, removing the folder. Each channel's row goes into a table file of its own; the
// store keeps no more than its budget of tables mapped, so that 65,535 channels fit in the
// process's map count (65,530 by default) too.
void BM_OneActivityOnEveryChannelAndClose(benchmark::State& state) {
    auto const channels = static_cast<uint32_t>(state.range(0));
    using Clock = std::chrono::steady_clock;
    double storeSeconds = 0;
    double destroySeconds = 0;
    double removeSeconds = 0;
    for (auto _ : state) {
        std::optional<CacheFolder> folder;
        folder.emplace();
        std::unique_ptr<ProfilerData> store = ProfilerData::Create(folder->Store());
        for (uint32_t channel = 0; channel < channels; ++channel)
            store->AddActivityChannel(static_cast<uint16_t>(channel), "Thread " + std::to_string(channel), 0);
        int64_t const step = 2'000'000'000 / channels;
        Clock::time_point const start = Clock::now();
        for (uint32_t channel = 0; channel < channels; ++channel) {
            auto const id = static_cast<uint16_t>(channel);
            int64_t const at = static_cast<int64_t>(channel) * step;
            store->ActivityStarted(id, channel, Time(at), "Job::Run", 0);
            store->ActivityStopped(id, channel, Time(at + step / 2));
        }
        Clock::time_point const stored = Clock::now();
        store.reset();
        Clock::time_point const destroyed = Clock::now();
        folder.reset();
        Clock::time_point const removed = Clock::now();
        storeSeconds += std::chrono::duration<double>(stored - start).count();
        destroySeconds += std::chrono::duration<double>(destroyed - stored).count();
        removeSeconds += std::chrono::duration<double>(removed - destroyed).count();
    }
    auto const n = static_cast<double>(state.iterations());
    state.counters["store_s"] = storeSeconds / n;
    state.counters["destroy_s"] = destroySeconds / n;
    state.counters["remove_s"] = removeSeconds / n;
}
BENCHMARK(BM_OneActivityOnEveryChannelAndClose)
    ->Arg(10'000)
    ->Arg(30'000)
    ->Arg(65'535)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->UseRealTime();

// What the bytes of the run above cost to touch for the first time, and nothing else: 24
// bytes of row and 20 of name per activity written into a fresh file mapping. On virtual
// machines whose first touch of a page is slow this is most of the store's time.
void BM_FirstTouchOfTheSameBytes(benchmark::State& state) {
    uint64_t const bytes = 10'000'000ull * (24 + 20);
    for (auto _ : state) {
        state.PauseTiming();
        CacheFolder folder;
        std::shared_ptr<MappedFile> mapping = MappedFile::Create(File(String(folder.path + "touch.bin")), bytes);
        state.ResumeTiming();
        uint8_t* data = mapping->GetData();
        for (uint64_t offset = 0; offset + 24 <= bytes; offset += 24)
            std::memset(data + offset, 1, 24);
        benchmark::DoNotOptimize(data);
        state.PauseTiming();
        mapping.reset();
        state.ResumeTiming();
    }
}
BENCHMARK(BM_FirstTouchOfTheSameBytes)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// The run of BM_OneActivityOnEveryChannelAndClose, ended as the viewer quits: the store goes leaving its mappings to the
// process's end, and its folder (marked and held as the viewer's) is discarded, renamed for
// the next start to delete. Counters (seconds): `quit_s`, what the quit waits on (both
// steps); `next_start_s`, the deletion of the discarded folder by the next start's
// clean-up. The mappings stay until the process ends: run one size per process
// (--benchmark_filter='QuitWith.*/20000').
void BM_QuitWithAnActivityOnEveryChannel(benchmark::State& state) {
    auto const channels = static_cast<uint32_t>(state.range(0));
    using Clock = std::chrono::steady_clock;
    double quitSeconds = 0;
    double nextStartSeconds = 0;
    for (auto _ : state) {
        CacheFolder folder;
        File const cache(String(folder.path + "Sessions/"));
        File const session = cache.GetChildFile("Session/");
        std::unique_ptr<ProfilerData> store = ProfilerData::Create(session);
        SessionFolderHold hold = SessionCache::MarkSessionFolder(session);
        if (store == nullptr || !hold) {
            state.SkipWithError("no store");
            return;
        }
        for (uint32_t channel = 0; channel < channels; ++channel)
            store->AddActivityChannel(static_cast<uint16_t>(channel), "Thread " + std::to_string(channel), 0);
        int64_t const step = 2'000'000'000 / channels;
        for (uint32_t channel = 0; channel < channels; ++channel) {
            auto const id = static_cast<uint16_t>(channel);
            int64_t const at = static_cast<int64_t>(channel) * step;
            store->ActivityStarted(id, channel, Time(at), "Job::Run", 0);
            store->ActivityStopped(id, channel, Time(at + step / 2));
        }
        Clock::time_point const start = Clock::now();
        store->KeepMappingsUntilExit();
        store.reset();
        SessionCache::DiscardSessionFolder(std::move(hold), cache);
        Clock::time_point const quit = Clock::now();
        SessionCache::DeleteSessionFolders(cache);
        Clock::time_point const deleted = Clock::now();
        quitSeconds += std::chrono::duration<double>(quit - start).count();
        nextStartSeconds += std::chrono::duration<double>(deleted - quit).count();
    }
    auto const n = static_cast<double>(state.iterations());
    state.counters["quit_s"] = quitSeconds / n;
    state.counters["next_start_s"] = nextStartSeconds / n;
}
BENCHMARK(BM_QuitWithAnActivityOnEveryChannel)
    ->Arg(20'000)
    ->Arg(30'000)
    ->Arg(65'535)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->UseRealTime();

// A ten-minute session at a steady 80,000 activities a second: the tables' mapped bytes stay
// those of the last seconds and "Global/", whatever the session's length; the string table,
// which holds every name once per use, is mapped whole.
void BM_MappedBytesOfATenMinuteSession(benchmark::State& state) {
    for (auto _ : state) {
        CacheFolder folder;
        std::unique_ptr<ProfilerData> store = ProfilerData::Create(folder.Store());
        AddChannelsAndCounters(*store);
        int64_t time = 0;
        uint64_t nextID = 0;
        constexpr uint64_t kPerSecond = 80'000;
        constexpr int64_t kStep = 1'000'000'000 / (2 * kPerSecond);
        Drive(*store, 10 * kPerSecond, kStep, time, nextID);
        double const tablesAfter10s = static_cast<double>(MappedBytesUnder(folder.path, false));
        double const stringsAfter10s = static_cast<double>(MappedBytesUnder(folder.path, true));
        Drive(*store, 590 * kPerSecond, kStep, time, nextID);
        double const mebibyte = 1 << 20;
        state.counters["tables_MiB_10s"] = tablesAfter10s / mebibyte;
        state.counters["tables_MiB_600s"] = static_cast<double>(MappedBytesUnder(folder.path, false)) / mebibyte;
        state.counters["strings_MiB_10s"] = stringsAfter10s / mebibyte;
        state.counters["strings_MiB_600s"] = static_cast<double>(MappedBytesUnder(folder.path, true)) / mebibyte;
        state.counters["buckets"] = static_cast<double>(store->buckets.size());
    }
}
BENCHMARK(BM_MappedBytesOfATenMinuteSession)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

// The disk that markers and counter values take per record, as a dense stream gives them
// (range(0) records in every second, over 20 seconds) and as a sparse one does (one record a
// second, over 2,000 seconds): every table file and bucket folder counted by its blocks.
void BM_DiskBytesPerRecord(benchmark::State& state) {
    int64_t const perSecond = state.range(0);
    int64_t const seconds = perSecond == 1 ? 2000 : 20;
    double diskPerRecord = 0;
    double bucketsMade = 0;
    for (auto _ : state) {
        CacheFolder folder;
        {
            std::unique_ptr<ProfilerData> store = ProfilerData::Create(folder.Store());
            store->AddCounter(0, "load", 0);
            for (int64_t second = 0; second < seconds; ++second) {
                for (int64_t i = 0; i < perSecond; ++i) {
                    Time const at(second * 1'000'000'000 + 1000 + i * (1'000'000'000 / perSecond));
                    if (i % 2 == 0) {
                        DataBucket* bucket = store->FindOrCreateBucket({at, at});
                        if (bucket == nullptr || !bucket->AddMarker(at, "frame"))
                            state.SkipWithError("a marker was not stored");
                    } else {
                        store->AddCounterValue(0, at, static_cast<float>(i));
                    }
                }
            }
            bucketsMade = static_cast<double>(store->buckets.size());
        }
        diskPerRecord = static_cast<double>(DiskBytes(folder.path)) / static_cast<double>(seconds * perSecond);
    }
    state.counters["disk_bytes_per_record"] = diskPerRecord;
    state.counters["buckets"] = bucketsMade;
}
// The process's resident memory in MiB.
double ResidentMiB() {
    std::ifstream statm("/proc/self/statm");
    uint64_t pages = 0;
    uint64_t resident = 0;
    statm >> pages >> resident;
    return static_cast<double>(resident * static_cast<uint64_t>(sysconf(_SC_PAGESIZE))) / (1 << 20);
}

// A live session whose program started 16 million activities that never stopped, on a thread
// of its own as the live client's, with snapshots sharing the open lists as they grew; then
// the connection ended (every activity stopped) and the session was closed: by the session
// closer (range(0) = 1), as the viewer closes it, or by deleting the store on a thread
// (range(0) = 0). The counter is the resident memory that the session left behind; the goal
// is less than 100 MiB.
void BM_ResidentAfterClosingASessionOfOpenActivities(benchmark::State& state) {
    constexpr uint64_t kOpen = 16'000'000;
    struct StoreClosing : SessionCloser::Closing {
        void End() override { store.reset(); }
        std::unique_ptr<ProfilerData> store;
    };
    double leftBehind = 0;
    double peak = 0;
    for (auto _ : state) {
        CacheFolder folder;
        double const before = ResidentMiB();
        std::unique_ptr<ProfilerData> store;
        std::thread live([&] {
            store = ProfilerData::Create(folder.Store());
            store->AddActivityChannel(0, "Main", 0);
            store->AddRecurringActivity(0, "Open", 0);
            std::vector<OpenActivityList> snapshots;
            for (uint64_t i = 0; i < kOpen; ++i) {
                store->ActivityStarted(0, i + 1, Time(static_cast<int64_t>(i)), 0u);
                if (i % 100'000 == 0) {
                    snapshots.push_back(store->openActivities[0].open.Share());
                    if (snapshots.size() > 2)
                        snapshots.erase(snapshots.begin());
                }
            }
            peak = ResidentMiB() - before;
            snapshots.clear();
            store->StopOpenActivities(Time(store->maxTime.load()));
        });
        live.join();
        if (state.range(0) == 1) {
            SessionCloser closer;
            auto closing = std::make_unique<StoreClosing>();
            closing->store = std::move(store);
            closer.HandOver(std::move(closing));
            closer.WaitUntilIdle();
        } else {
            std::thread([&] { store.reset(); }).join();
        }
        leftBehind = ResidentMiB() - before;
    }
    state.counters["peak_MiB"] = peak;
    state.counters["left_behind_MiB"] = leftBehind;
}
BENCHMARK(BM_ResidentAfterClosingASessionOfOpenActivities)
    ->ArgName("session closer")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->UseRealTime();

BENCHMARK(BM_DiskBytesPerRecord)
    ->ArgName("records per second")
    ->Arg(1)
    ->Arg(10'000)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->UseRealTime();

}  // namespace
}  // namespace kesh
