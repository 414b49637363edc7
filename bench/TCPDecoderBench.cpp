// The live stream decoder alone: receive buffers of start/stop pairs with names and counter
// values, as a busy program sends them, cut into messages and written into a session store:
// each pass's rows written in bulk, as the live client does, or each record stored at once;
// and markers of several program threads.
#include "viewer/data/ProfilerData.h"
#include "viewer/data/ProfilerDataReader.h"
#include "viewer/data/TCP/TCPDataProcessor.h"

#include "kesh-core/ProductInfo.h"
#include "kesh-gfx/kesh-vkengine/TransferManagerMemory.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace kesh {
namespace {

constexpr int kChannels = 8;
constexpr int kDepth = 4;
constexpr size_t kReceiveSize = 256 * 1024;
constexpr size_t kChunkCount = 128;  // 32 MiB of stream, replayed

class StreamWriter {
public:
    void Record(uint8_t type, std::initializer_list<std::pair<uint64_t, int>> fields, std::string_view name = {}) {
        size_t const start = bytes.size();
        bytes.insert(bytes.end(), {0, 0, type});
        for (auto [value, count] : fields) {
            for (int i = 0; i < count; ++i)
                bytes.push_back(static_cast<uint8_t>(value >> (8 * i)));
        }
        bytes.insert(bytes.end(), name.begin(), name.end());
        size_t const length = bytes.size() - start;
        bytes[start] = static_cast<uint8_t>(length);
        bytes[start + 1] = static_cast<uint8_t>(length >> 8);
        ++records;
    }
    std::vector<uint8_t> bytes;
    uint64_t records = 0;
};

// Receive buffers of whole and cut messages, each passed to the decoder once a pass.
class ReplayedBuffers : public ITCPReceivedData {
public:
    std::vector<uint8_t> GetAvailableData(std::vector<uint8_t> spare) override {
        spare.assign(chunks[next].begin(), chunks[next].end());
        next = (next + 1) % chunks.size();
        return spare;
    }
    std::vector<std::vector<uint8_t>> chunks;
    size_t next = 0;
};

// The writer's stream cut into receive buffers, decoded over and over into one store in
// `folder`, which is removed at the end; bytes and records a second as counters.
void DecodeOverAndOver(benchmark::State& state, StreamWriter const& writer, std::string const& folder,
                       bool inBulk) {
    ReplayedBuffers buffers;
    for (size_t at = 0; at < writer.bytes.size(); at += kReceiveSize)
        buffers.chunks.emplace_back(writer.bytes.begin() + at,
                                    writer.bytes.begin() + std::min(at + kReceiveSize, writer.bytes.size()));
    double const recordsPerByte = double(writer.records) / double(writer.bytes.size());

    std::unique_ptr<ProfilerData> store = ProfilerData::Create(File(String(folder + "Cache/")));
    TCPDataProcessor processor(buffers, *store);
    processor.writeInBulk = inBulk;
    uint64_t bytes = 0;
    for (auto _ : state)
        bytes += processor.ProcessNewData();
    if (processor.GetStatus() != TCPDataProcessor::Status::Ok)
        state.SkipWithError("the decoder refused the stream");
    state.SetBytesProcessed(static_cast<int64_t>(bytes));
    state.counters["records"] = benchmark::Counter(double(bytes) * recordsPerByte, benchmark::Counter::kIsRate);
    store.reset();
    std::filesystem::remove_all(folder);
}

void BM_DecodeStartStopPairsAndCounterValues(benchmark::State& state) {
    std::string pattern = (std::filesystem::temp_directory_path() / "kesh-bench-XXXXXX").string();
    std::string const folder = std::string(mkdtemp(pattern.data())) + "/";
    ProductInfo::SetCurrent(ProductInfo::GetViewer());

    StreamWriter writer;
    for (int channel = 0; channel < kChannels; ++channel)
        writer.Record(5, {{uint64_t(channel), 2}, {0, 4}}, "Worker");
    writer.Record(3, {{0, 2}, {0, 4}}, "Load");
    uint64_t time = 1000;
    uint64_t sequence = 1;
    while (writer.bytes.size() < kChunkCount * kReceiveSize) {
        uint16_t const channel = static_cast<uint16_t>(sequence % kChannels);
        uint64_t const first = sequence;
        for (int level = 0; level < kDepth; ++level)
            writer.Record(8, {{channel, 2}, {sequence++, 6}, {time += 50, 7}, {0, 4}}, "UpdatePhysics");
        for (int level = kDepth - 1; level >= 0; --level)
            writer.Record(9, {{channel, 2}, {first + uint64_t(level), 6}, {time += 50, 7}});
        float const value = static_cast<float>(time % 1000);
        uint32_t bits;
        std::memcpy(&bits, &value, sizeof(bits));
        writer.Record(4, {{0, 2}, {time, 7}, {bits, 4}});
    }
    DecodeOverAndOver(state, writer, folder, state.range(0) != 0);
}
BENCHMARK(BM_DecodeStartStopPairsAndCounterValues)->ArgName("in bulk")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// A million activities nested on one channel, then stopped from the innermost out, as one
// stream in receive buffers: the whole stream per iteration, into a new store. The goal is
// two seconds for the million levels, whether each start's ID rises above the last or falls
// below it.
void BM_DecodeDeepNestingStoppedInnermostFirst(benchmark::State& state) {
    uint64_t const levels = static_cast<uint64_t>(state.range(0));
    bool const falling = state.range(1) != 0;
    auto const idOf = [&](uint64_t level) { return falling ? levels - level + 1 : level + 1; };
    std::string pattern = (std::filesystem::temp_directory_path() / "kesh-bench-XXXXXX").string();
    std::string const folder = std::string(mkdtemp(pattern.data())) + "/";
    ProductInfo::SetCurrent(ProductInfo::GetViewer());

    StreamWriter writer;
    writer.Record(5, {{0, 2}, {0, 4}}, "Main");
    writer.Record(6, {{0, 4}, {0, 4}}, "Deep");
    uint64_t time = 1000;
    for (uint64_t level = 0; level < levels; ++level)
        writer.Record(7, {{0, 2}, {idOf(level), 6}, {time++, 7}, {0, 4}});
    for (uint64_t level = levels; level-- > 0;)
        writer.Record(9, {{0, 2}, {idOf(level), 6}, {time++, 7}});
    ReplayedBuffers buffers;
    for (size_t at = 0; at < writer.bytes.size(); at += kReceiveSize)
        buffers.chunks.emplace_back(writer.bytes.begin() + at,
                                    writer.bytes.begin() + std::min(at + kReceiveSize, writer.bytes.size()));

    int run = 0;
    for (auto _ : state) {
        state.PauseTiming();
        auto store = ProfilerData::Create(File(String(folder + std::to_string(run++) + "/")));
        buffers.next = 0;
        TCPDataProcessor processor(buffers, *store);
        state.ResumeTiming();
        for (size_t pass = 0; pass < buffers.chunks.size(); ++pass)
            processor.ProcessNewData();
        if (processor.GetStatus() != TCPDataProcessor::Status::Ok || !store->openActivities[0].open.empty())
            state.SkipWithError("the stream was not decoded whole");
        state.PauseTiming();
        store.reset();
        state.ResumeTiming();
    }
    state.counters["levels"] = benchmark::Counter(double(levels));
    std::filesystem::remove_all(folder);
}
BENCHMARK(BM_DecodeDeepNestingStoppedInnermostFirst)
    ->ArgNames({"levels", "falling"})
    ->Args({100'000, 0})
    ->Args({1'000'000, 0})
    ->Args({300'000, 1})
    ->Args({1'000'000, 1})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

// Markers as four program threads send them: runs of each thread's markers in turn, their
// times overlapping, each with a name of its own or all with one name.
void BM_DecodeMarkersOfFourThreads(benchmark::State& state) {
    bool const freshNames = state.range(0) != 0;
    std::string pattern = (std::filesystem::temp_directory_path() / "kesh-bench-XXXXXX").string();
    std::string const folder = std::string(mkdtemp(pattern.data())) + "/";
    ProductInfo::SetCurrent(ProductInfo::GetViewer());

    constexpr int kThreads = 4;
    constexpr int kRun = 64;
    StreamWriter writer;
    uint64_t time = 1000;
    uint64_t number = 0;
    while (writer.bytes.size() < kChunkCount * kReceiveSize) {
        for (int thread = 0; thread < kThreads; ++thread) {
            for (int i = 0; i < kRun; ++i) {
                std::string const name = freshNames ? "Marker of thread " + std::to_string(thread) + " number " +
                                                          std::to_string(number++)
                                                    : std::string("Marker of thread 0 number 0000000000");
                uint64_t const at = time + uint64_t(i * kThreads + thread) * 50;
                writer.Record(10, {{at, 7}}, std::string_view(name.c_str(), name.size() + 1));
            }
        }
        time += kRun * kThreads * 50;
    }
    DecodeOverAndOver(state, writer, folder, true);
}
BENCHMARK(BM_DecodeMarkersOfFourThreads)->ArgName("fresh names")->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);

// The same markers of four threads once through, into a new store each iteration, with a
// read snapshot that shows the markers after every fourth receive buffer (about a live
// client's frame at a million markers a second): the time order kept up to date.
void BM_DecodeMarkersOfFourThreadsShown(benchmark::State& state) {
    std::string pattern = (std::filesystem::temp_directory_path() / "kesh-bench-XXXXXX").string();
    std::string const folder = std::string(mkdtemp(pattern.data())) + "/";
    ProductInfo::SetCurrent(ProductInfo::GetViewer());

    constexpr int kThreads = 4;
    constexpr int kRun = 64;
    StreamWriter writer;
    uint64_t time = 1000;
    while (writer.bytes.size() < kChunkCount * kReceiveSize) {
        for (int thread = 0; thread < kThreads; ++thread) {
            for (int i = 0; i < kRun; ++i) {
                uint64_t const at = time + uint64_t(i * kThreads + thread) * 300;
                writer.Record(10, {{at, 7}}, std::string_view("Marker of thread 0 number 0000000000", 37));
            }
        }
        time += kRun * kThreads * 300;
    }
    ReplayedBuffers buffers;
    for (size_t at = 0; at < writer.bytes.size(); at += kReceiveSize)
        buffers.chunks.emplace_back(writer.bytes.begin() + at,
                                    writer.bytes.begin() + std::min(at + kReceiveSize, writer.bytes.size()));
    DataVisibilityFilter filter;
    filter.timespan = {Time(0), Time::Max()};
    filter.showMarkers = true;
    TransferManagerMemory transfers;
    int run = 0;
    for (auto _ : state) {
        state.PauseTiming();
        auto store = ProfilerData::Create(File(String(folder + std::to_string(run++) + "/")));
        buffers.next = 0;
        TCPDataProcessor processor(buffers, *store);
        state.ResumeTiming();
        for (size_t pass = 0; pass < buffers.chunks.size(); ++pass) {
            processor.ProcessNewData();
            if (pass % 4 == 3)
                benchmark::DoNotOptimize(store->CreateReadProxy(transfers, filter));
        }
        if (processor.GetStatus() != TCPDataProcessor::Status::Ok)
            state.SkipWithError("the decoder refused the stream");
        state.PauseTiming();
        store.reset();
        state.ResumeTiming();
    }
    state.counters["records"] =
        benchmark::Counter(double(writer.records) * double(state.iterations()), benchmark::Counter::kIsRate);
    std::filesystem::remove_all(folder);
}
BENCHMARK(BM_DecodeMarkersOfFourThreadsShown)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace kesh

BENCHMARK_MAIN();
