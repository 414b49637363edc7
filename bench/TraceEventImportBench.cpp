// Importing a generated trace-event file of about 100 MB into a new session store, end to
// end (reading, parsing, pairing, ordering, replaying): its throughput and the peak resident
// memory the import adds, against the file's size, with the time of its three phases as
// the progress texts mark them: reading the events, ordering them, replaying them into the
// store. The trace has complete events on 8 threads nested 6 deep, begin/end pairs,
// counters and metadata.
//
// The anchor, BM_CountEventsWithRapidJSON, reads the same file with RapidJSON's SAX reader
// and merely counts the events: the least any reader of the text must do. BM_ParseTrace
// times the reading of the events alone, on one thread and on four. Run them with
// --benchmark_enable_random_interleaving=true so that their repetitions share the load.
#include "bench/BenchCacheFolder.h"
#include "bench/BenchGraphicsEngine.h"
#include "viewer/data/CTrace/TraceEventImport.h"
#include "viewer/data/CTrace/TraceEventParser.h"
#include "viewer/data/ProfilerData.h"
#include "viewer/data/ProfilerDataReader.h"

#include "kesh-gfx/kesh-vkengine/TransferManager.h"
#include "kesh-gfx/kesh-vkengine/TransferManagerMemory.h"

#include <benchmark/benchmark.h>
#include <rapidjson/filereadstream.h>
#include <rapidjson/reader.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace kesh {
namespace {

constexpr uint64_t kTraceBytes = uint64_t(100) << 20;
constexpr int kThreads = 8;
constexpr int kDepth = 6;

// Writes the trace: each thread repeats frames of 1 ms, a nest of kDepth complete events
// whose innermost is a begin/end pair, with a counter value per frame.
uint64_t WriteTrace(std::string const& path, uint64_t traceBytes = kTraceBytes, int threads = kThreads) {
    std::string text = "{\"traceEvents\":[\n";
    for (int tid = 1; tid <= threads; ++tid) {
        text += "{\"name\":\"thread_name\",\"ph\":\"M\",\"pid\":1,\"tid\":" + std::to_string(tid) +
                ",\"args\":{\"name\":\"Worker " + std::to_string(tid) + "\"}},\n";
        text += "{\"name\":\"thread_sort_index\",\"ph\":\"M\",\"pid\":1,\"tid\":" + std::to_string(tid) +
                ",\"args\":{\"sort_index\":" + std::to_string(threads - tid) + "}},\n";
    }
    std::ofstream file(path, std::ios::binary);
    uint64_t written = 0;
    for (int64_t frame = 0; written + text.size() < traceBytes; ++frame) {
        for (int tid = 1; tid <= threads; ++tid) {
            int64_t const start = frame * 1000 + tid;
            std::string const thread = ",\"pid\":1,\"tid\":" + std::to_string(tid);
            for (int level = 0; level < kDepth - 1; ++level) {
                text += "{\"name\":\"Function" + std::to_string(level) + "\",\"cat\":\"app\",\"ph\":\"X\",\"ts\":" +
                        std::to_string(start + level * 10) + ",\"dur\":" + std::to_string(900 - level * 100) +
                        thread + ",\"args\":{}},\n";
            }
            int64_t const inner = start + (kDepth - 1) * 10;
            text += "{\"name\":\"Leaf\",\"cat\":\"app\",\"ph\":\"B\",\"ts\":" + std::to_string(inner) + thread + "},\n";
            text += "{\"name\":\"Leaf\",\"cat\":\"app\",\"ph\":\"E\",\"ts\":" + std::to_string(inner + 50) + thread + "},\n";
        }
        text += "{\"name\":\"Queue\",\"ph\":\"C\",\"pid\":1,\"ts\":" + std::to_string(frame * 1000) +
                ",\"args\":{\"value\":" + std::to_string(frame % 17) + "}},\n";
        if (text.size() > (1 << 20)) {
            file << text;
            written += text.size();
            text.clear();
        }
    }
    text += "{\"name\":\"End\",\"ph\":\"i\",\"pid\":1,\"tid\":1,\"ts\":0}\n]}\n";
    file << text;
    written += text.size();
    return written;
}

using Clock = std::chrono::steady_clock;

double Millis(Clock::duration duration) {
    return std::chrono::duration<double, std::milli>(duration).count();
}

// This process's resident memory in bytes: now, or its peak since the last reset.
uint64_t ReadResident(char const* field) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind(field, 0) == 0)
            return std::stoull(line.substr(std::string(field).size())) * 1024;
    }
    return 0;
}

void ResetPeakResident() {
    // Writing 5 sets the peak resident size to the current one.
    std::ofstream("/proc/self/clear_refs") << "5";
}

// The trace, written once for every benchmark of the run.
struct TraceFile {
    TraceFile() : path(folder.path + "trace.json"), bytes(WriteTrace(path)) {}
    bench::CacheFolder const folder;
    std::string const path;
    uint64_t const bytes;
};

TraceFile const& GetTraceFile() {
    static TraceFile const file;
    return file;
}

void BM_ImportTrace(benchmark::State& state) {
    bench::CacheFolder const folder;
    std::string const trace = GetTraceFile().path;
    uint64_t const traceBytes = GetTraceFile().bytes;
    uint64_t peakAdded = 0;
    double readMs = 0, orderMs = 0, replayMs = 0;
    int run = 0;
    for (auto _ : state) {
        File const cache(String(folder.path + "Store" + std::to_string(run++) + "/"));
        ResetPeakResident();
        uint64_t const before = ReadResident("VmRSS:");
        std::unique_ptr<ProfilerData> store = ProfilerData::Create(cache);
        auto const start = Clock::now();
        Clock::time_point ordering, replaying;
        auto publish = [&](String const& text) {
            if (text.GetView() == "Finding timebase: 0%")
                ordering = Clock::now();
            else if (text.GetView() == "Processing metadata: 0%")
                replaying = Clock::now();
        };
        if (!ImportTraceEvents(*store, File(String(trace)), publish, [] { return false; }))
            state.SkipWithError("the trace did not import");
        auto const end = Clock::now();
        readMs += Millis(ordering - start);
        orderMs += Millis(replaying - ordering);
        replayMs += Millis(end - replaying);
        peakAdded = std::max(peakAdded, ReadResident("VmHWM:") - before);
        state.PauseTiming();
        store.reset();
        std::filesystem::remove_all(cache.GetSTDPath());
        state.ResumeTiming();
    }
    state.SetBytesProcessed(static_cast<int64_t>(traceBytes) * state.iterations());
    state.counters["trace_MB"] = static_cast<double>(traceBytes) / (1 << 20);
    state.counters["peak_added_MB"] = static_cast<double>(peakAdded) / (1 << 20);
    state.counters["peak_per_file_size"] = static_cast<double>(peakAdded) / static_cast<double>(traceBytes);
    double const runs = static_cast<double>(state.iterations());
    state.counters["read_ms"] = readMs / runs;
    state.counters["order_ms"] = orderMs / runs;
    state.counters["replay_ms"] = replayMs / runs;
}

BENCHMARK(BM_ImportTrace)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(5)->UseRealTime();

// From "shown" to "whole": once the import is done the timeline shows the whole trace, and the
// file source builds snapshots of it back to back, each under the store's upload budget, until
// one holds every second of it. Timed: those builds (with host-memory transfers, so the GPU's
// copies are not in the figure) or, with the argument 1, through the transfer manager of an
// engine on lavapipe as the viewer makes them; their number, the time of the first (what shows
// at once) and the resident memory they add. VESPANE_BENCH_TRACE_MB sets the trace's size
// (default 100), VESPANE_BENCH_TRACE_THREADS its threads (default 8): 72 threads make a
// trace as dense as one of 10 million events over 20 seconds.
void BM_ShownToWhole(benchmark::State& state) {
    char const* const megabytes = std::getenv("VESPANE_BENCH_TRACE_MB");
    uint64_t const traceBytes = (megabytes != nullptr ? std::strtoull(megabytes, nullptr, 10) : 100) << 20;
    bench::CacheFolder const folder;
    std::string const trace = folder.path + "shown.json";
    char const* const threads = std::getenv("VESPANE_BENCH_TRACE_THREADS");
    uint64_t const written =
        WriteTrace(trace, traceBytes, threads != nullptr ? std::max(1, std::atoi(threads)) : kThreads);
    TransferManagerMemory memory;
    ITransferManager* transferManager = &memory;
    if (state.range(0) != 0) {
        GraphicsEngine* const engine = bench::GetSharedEngineOrSkip(state);
        if (engine == nullptr)
            return;
        transferManager = engine->GetTransferManager();
    }
    ITransferManager& transfers = *transferManager;
    double builds = 0, firstMs = 0, addedMB = 0, seconds = 0;
    int run = 0;
    for (auto _ : state) {
        state.PauseTiming();
        File const cache(String(folder.path + "Store" + std::to_string(run++) + "/"));
        std::unique_ptr<ProfilerData> store = ProfilerData::Create(cache);
        if (!ImportTraceEvents(*store, File(String(trace)), [](String const&) {}, [] { return false; })) {
            state.SkipWithError("the trace did not import");
            break;
        }
        DataVisibilityFilter filter;
        filter.timespan = {Time(store->minTime.load()), Time(store->maxTime.load() + 1)};
        seconds = static_cast<double>((filter.timespan.end - filter.timespan.start).GetNanos()) * 1e-9;
        {
            // The channels and counters the rows show, as the controller's filter lists them.
            ProfilerDataReader const rows = store->CreateReadProxy(transfers, DataVisibilityFilter{});
            for (LiveActivityChannel const& channel : rows.liveActivityChannels)
                filter.activityChannels.push_back(channel.channelID);
            for (LiveCounter const& counter : rows.liveCounters)
                filter.counters.push_back(counter.counterID);
        }
        uint64_t const before = ReadResident("VmRSS:");
        state.ResumeTiming();
        auto const start = Clock::now();
        ProfilerDataReader reader = store->CreateReadProxy(transfers, filter);
        firstMs += Millis(Clock::now() - start);
        builds += 1;
        while (reader.incomplete) {
            reader = store->CreateReadProxy(transfers, filter);
            builds += 1;
        }
        state.PauseTiming();
        addedMB += static_cast<double>(ReadResident("VmRSS:") - before) / (1 << 20);
        reader = {};
        store.reset();
        std::filesystem::remove_all(cache.GetSTDPath());
        state.ResumeTiming();
    }
    std::filesystem::remove(trace);
    double const runs = static_cast<double>(std::max<int64_t>(state.iterations(), 1));
    state.counters["trace_MB"] = static_cast<double>(written) / (1 << 20);
    state.counters["trace_s"] = seconds;
    state.counters["builds"] = builds / runs;
    state.counters["first_build_ms"] = firstMs / runs;
    state.counters["added_MB"] = addedMB / runs;
}

BENCHMARK(BM_ShownToWhole)->ArgName("lavapipe")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(3)->UseRealTime();

// Reading the same file's events alone, on one thread as the import read them before it
// read large texts in stretches, and on up to four (range(0)).
void BM_ParseTrace(benchmark::State& state) {
    std::string const trace = GetTraceFile().path;
    uint64_t const traceBytes = GetTraceFile().bytes;
    size_t events = 0;
    for (auto _ : state) {
        TraceEventParser parser{File(String(trace))};
        parser.parallelThreads = static_cast<unsigned>(state.range(0));
        ParsedTrace parsed;
        if (parser.Parse(parsed, [] { return false; }) != TraceEventParser::Result::Parsed)
            state.SkipWithError("the trace did not parse");
        events = parsed.events.size();
        state.counters["stretches_taken"] = static_cast<double>(parser.GetStretchesTaken());
    }
    state.SetBytesProcessed(static_cast<int64_t>(traceBytes) * state.iterations());
    state.counters["records"] = static_cast<double>(events);
}

BENCHMARK(BM_ParseTrace)->ArgName("threads")->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(5)->UseRealTime();

// Counts the elements of the root's "traceEvents" array (the objects at depth 2).
struct EventCounter : rapidjson::BaseReaderHandler<rapidjson::UTF8<>, EventCounter> {
    bool Default() { return true; }
    bool StartObject() {
        events += depth == 2 ? 1 : 0;
        ++depth;
        return true;
    }
    bool EndObject(rapidjson::SizeType) {
        --depth;
        return true;
    }
    bool StartArray() {
        ++depth;
        return true;
    }
    bool EndArray(rapidjson::SizeType) {
        --depth;
        return true;
    }
    uint64_t depth = 0;
    uint64_t events = 0;
};

void BM_CountEventsWithRapidJSON(benchmark::State& state) {
    std::string const trace = GetTraceFile().path;
    uint64_t const traceBytes = GetTraceFile().bytes;
    uint64_t events = 0;
    std::vector<char> buffer(size_t{256} << 10);
    for (auto _ : state) {
        FILE* file = std::fopen(trace.c_str(), "rb");
        rapidjson::FileReadStream stream(file, buffer.data(), buffer.size());
        EventCounter counter;
        rapidjson::Reader reader;
        if (reader.Parse(stream, counter).IsError())
            state.SkipWithError("the trace is no JSON");
        std::fclose(file);
        events = counter.events;
    }
    state.SetBytesProcessed(static_cast<int64_t>(traceBytes) * state.iterations());
    state.counters["events"] = static_cast<double>(events);
}

BENCHMARK(BM_CountEventsWithRapidJSON)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(5)->UseRealTime();

}  // namespace
}  // namespace kesh
