// A large imported trace from the moment it shows to the moment its opening window is whole:
// a generated trace-event file (complete events of 16 us on 8 threads, back to back over
// 20 s) is imported into a new session store as the viewer imports it, then the snapshot of
// the opening window (all 20 s, every thread a row) is built through the renderer's transfer
// manager on lavapipe again and again, as the file source's thread does, until a build takes
// in every bucket. The figures: the time from the end of the import to the whole snapshot,
// the builds it took, the longest build, and the resident memory at each end.
//
// BM_FileSourceShownToWhole does the same through the viewer's source of a trace file.
//
//   file-session-fill-bench --benchmark_filter=BM_ShownToWhole/10000000
#include "bench/BenchCacheFolder.h"
#include "bench/BenchGraphicsEngine.h"
#include "viewer/data/CTrace/ProfilerOutputCTraceClient.h"
#include "viewer/data/CTrace/TraceEventImport.h"
#include "viewer/data/DataVisibilityFilter.h"
#include "viewer/data/ProfilerData.h"
#include "viewer/data/ProfilerDataReader.h"

#include "kesh-gfx/kesh-vkengine/TransferManager.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

namespace kesh {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int kThreads = 8;
constexpr int64_t kTraceMicros = 20'000'000;

// The resident memory of the process in bytes, from /proc.
double ResidentBytes() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0)
            return std::stod(line.substr(6)) * 1024.0;
    }
    return 0.0;
}

// `events` complete events spread evenly over 20 s on kThreads threads.
void WriteTrace(std::string const& path, int64_t events) {
    std::ofstream file(path, std::ios::binary);
    file << "{\"traceEvents\":[\n";
    int64_t const perThread = events / kThreads;
    int64_t const step = kTraceMicros / perThread;
    std::string text;
    for (int64_t i = 0; i < perThread; ++i) {
        for (int tid = 1; tid <= kThreads; ++tid) {
            text += (i == 0 && tid == 1 ? "" : ",\n");
            text += "{\"name\":\"Work" + std::to_string(i % 16) + "\",\"ph\":\"X\",\"pid\":1,\"tid\":" +
                    std::to_string(tid) + ",\"ts\":" + std::to_string(i * step) +
                    ",\"dur\":" + std::to_string(std::max<int64_t>(step - 1, 1)) + "}";
        }
        if (text.size() > (4 << 20)) {
            file << text;
            text.clear();
        }
    }
    file << text << "]}\n";
}

void BM_ShownToWhole(benchmark::State& state) {
    GraphicsEngine* engine = bench::GetSharedEngineOrSkip(state);
    if (engine == nullptr)
        return;
    int64_t const events = state.range(0);
    bench::CacheFolder const folder;
    std::string const trace = folder.path + "trace.json";
    WriteTrace(trace, events);
    double seconds = 0, builds = 0, longestBuild = 0, residentShown = 0, residentWhole = 0, buckets = 0, channels = 0;
    for (auto _ : state) {
        state.PauseTiming();
        File const cache(String(folder.path + "Store/"));
        std::unique_ptr<ProfilerData> store = ProfilerData::Create(cache);
        if (!ImportTraceEvents(*store, File(String(trace)), [](String const&) {}, [] { return false; })) {
            state.SkipWithError("the trace did not import");
            break;
        }
        DataVisibilityFilter filter;
        filter.timespan = {Time(store->minTime.load()), Time(store->maxTime.load())};
        // Every channel a row, as the session opens with them: the channels from a snapshot
        // of nothing.
        for (LiveActivityChannel const& channel :
             store->CreateReadProxy(*engine->GetTransferManager(), DataVisibilityFilter()).liveActivityChannels)
            filter.activityChannels.push_back(channel.channelID);
        if (filter.activityChannels.empty()) {
            state.SkipWithError("the import made no channel");
            break;
        }
        channels = static_cast<double>(filter.activityChannels.size());
        residentShown = ResidentBytes();
        state.ResumeTiming();

        auto const start = Clock::now();
        int count = 0;
        ProfilerDataReader reader;
        do {
            auto const buildStart = Clock::now();
            reader = store->CreateReadProxy(*engine->GetTransferManager(), filter);
            longestBuild = std::max(longestBuild, std::chrono::duration<double>(Clock::now() - buildStart).count());
            ++count;
        } while (reader.incomplete);
        seconds = std::chrono::duration<double>(Clock::now() - start).count();
        builds = count;
        buckets = static_cast<double>(reader.buckets.size());

        state.PauseTiming();
        residentWhole = ResidentBytes();
        reader = ProfilerDataReader();
        store.reset();
        std::filesystem::remove_all(cache.GetSTDPath());
        state.ResumeTiming();
    }
    state.counters["shown_to_whole_s"] = seconds;
    state.counters["builds"] = builds;
    state.counters["longest_build_s"] = longestBuild;
    state.counters["buckets"] = buckets;
    state.counters["channels"] = channels;
    state.counters["resident_shown_MB"] = residentShown / 1e6;
    state.counters["resident_whole_MB"] = residentWhole / 1e6;
}
BENCHMARK(BM_ShownToWhole)->Arg(1'000'000)->Arg(10'000'000)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// The same through the viewer's own source of a trace file, on its thread: the import, then
// the snapshots of the opening window as the source builds them (its budget growing while it
// catches up), from the first snapshot to one that is not incomplete. No frame is drawn here,
// so no upload waits for one: in the viewer on lavapipe each snapshot's frame adds its time.
void BM_FileSourceShownToWhole(benchmark::State& state) {
    GraphicsEngine* engine = bench::GetSharedEngineOrSkip(state);
    if (engine == nullptr)
        return;
    int64_t const events = state.range(0);
    bench::CacheFolder const folder;
    std::string const trace = folder.path + "trace.json";
    WriteTrace(trace, events);
    double seconds = 0, snapshots = 0, residentWhole = 0;
    for (auto _ : state) {
        state.PauseTiming();
        File const cache(String(folder.path + "Store/"));
        std::unique_ptr<ProfilerData> store = ProfilerData::Create(cache);
        auto source = std::make_unique<ProfilerOutputCTraceClient>(*engine->GetTransferManager(), *store,
                                                                   File(String(trace)));
        while (source->GetState() == ProfilerDataServer::State::FileReading)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        if (source->GetState() == ProfilerDataServer::State::FileReadingFailed) {
            state.SkipWithError("the trace did not import");
            break;
        }
        DataVisibilityFilter filter;
        filter.timespan = {Time(store->minTime.load()), Time(store->maxTime.load())};
        for (LiveActivityChannel const& channel :
             store->CreateReadProxy(*engine->GetTransferManager(), DataVisibilityFilter()).liveActivityChannels)
            filter.activityChannels.push_back(channel.channelID);
        state.ResumeTiming();

        // From the filter handed over, as the view shows its rows, to the first snapshot of
        // it that is not incomplete.
        Clock::time_point const shown = Clock::now();
        source->SetVisibilityFilter(filter);
        uint64_t lastBuild = 0;
        int count = 0;
        while (true) {
            ProfilerDataReader const reader = source->GetDataReader();
            if (reader.build != lastBuild && reader.filter.timespan == filter.timespan &&
                reader.filter.activityChannels == filter.activityChannels) {
                lastBuild = reader.build;
                ++count;
                if (!reader.incomplete)
                    break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        seconds = std::chrono::duration<double>(Clock::now() - shown).count();
        snapshots = count;

        state.PauseTiming();
        residentWhole = ResidentBytes();
        source.reset();
        store.reset();
        std::filesystem::remove_all(cache.GetSTDPath());
        state.ResumeTiming();
    }
    state.counters["shown_to_whole_s"] = seconds;
    state.counters["snapshots_seen"] = snapshots;
    state.counters["resident_whole_MB"] = residentWhole / 1e6;
}
BENCHMARK(BM_FileSourceShownToWhole)->Arg(10'000'000)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
}  // namespace kesh

BENCHMARK_MAIN();
