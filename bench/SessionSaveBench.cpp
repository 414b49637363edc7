// Saving a session's cache of 100 MB in 2,000 files into the traces folder, as a folder and
// as a ".vtr" archive, through the save task on the task pool while the main thread runs
// JUCE's message loop in 10 ms slices; reported: the bytes per second and the main thread's
// longest slice between two returns to its loop. And saving a session with a table of 1 GiB:
// reported, how far the resident memory rose above the viewer's own during the save.
#include "viewer/app/SessionSaver.h"

#include "BenchScratchFolder.h"

#include <juce_events/juce_events.h>

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

namespace kesh {
namespace {

constexpr int kFiles = 2000;
constexpr size_t kFileBytes = (size_t(100) << 20) / kFiles;

// 24-byte rows like the store's: rising times, small durations and ids, so that they
// compress about as much as real ones.
void FillRows(std::vector<uint8_t>& bytes, uint64_t time, std::mt19937& random) {
    for (size_t offset = 0; offset + 24 <= bytes.size(); offset += 24) {
        time += random() % 5000;
        uint64_t const duration = random() % 20000;
        uint64_t const id = random() % 64;
        std::memcpy(&bytes[offset], &time, 8);
        std::memcpy(&bytes[offset + 8], &duration, 8);
        std::memcpy(&bytes[offset + 16], &id, 8);
    }
}

void WriteCache(std::string const& folder) {
    std::mt19937 random(11);
    std::vector<uint8_t> bytes(kFileBytes);
    for (int i = 0; i < kFiles; ++i) {
        FillRows(bytes, uint64_t(i) * 1'000'000'000, random);
        std::string const sub = folder + std::to_string(i / 10) + "/";
        std::filesystem::create_directories(sub);
        File(String(sub + "Table" + std::to_string(i) + (i % 2 ? ".bin" : ".osbin")))
            .ReplaceContents(bytes.data(), bytes.size());
    }
}

// The process's resident memory now, in bytes.
uint64_t ResidentBytes() {
    std::ifstream statm("/proc/self/statm");
    uint64_t size = 0, resident = 0;
    statm >> size >> resident;
    return resident * uint64_t(sysconf(_SC_PAGESIZE));
}

class BenchHost : public ISessionSaveHost {
public:
    BenchHost(File cache, File traces) : cacheFolder(std::move(cache)), tracesFolder(std::move(traces)) {}

    void DisconnectLiveSession() override {}
    File GetSessionCacheFolder() const override { return cacheFolder; }
    File GetTracesFolder() const override { return tracesFolder; }
    void ShowSaveProgress(float) override {
        peakResident = std::max(peakResident, ResidentBytes());
        auto const now = std::chrono::steady_clock::now();
        longestSlice = std::max(longestSlice, now - sliceStart);
        sliceStart = now;
    }
    void SaveEnded(bool ok, String const&) override { succeeded = ok; }
    void RunMessageLoop(int milliseconds) override {
        juce::MessageManager::getInstance()->runDispatchLoopUntil(milliseconds);
    }

    File cacheFolder;
    File tracesFolder;
    std::chrono::steady_clock::time_point sliceStart;
    std::chrono::steady_clock::duration longestSlice{};
    uint64_t peakResident = 0;
    bool succeeded = false;
};

void BM_SaveSession(benchmark::State& state) {
    bool const archive = state.range(0) != 0;
    bench::ScratchFolder scratch;
    WriteCache(scratch.path + "Cache/");
    BenchHost host(File(String(scratch.path + "Cache/")), File(String(scratch.path + "Traces/")));
    SessionSaver saver(host);
    std::chrono::steady_clock::duration longest{};
    int run = 0;
    for (auto _ : state) {
        String const name("Run" + std::to_string(run++));
        host.sliceStart = std::chrono::steady_clock::now();
        host.longestSlice = {};
        saver.Save(name, archive);
        if (!host.succeeded)
            state.SkipWithError("the save failed");
        longest = std::max(longest, host.longestSlice);
        state.PauseTiming();
        std::filesystem::remove_all(SessionSaver::GetTarget(host.tracesFolder, name, archive).GetSTDPath());
        state.ResumeTiming();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kFiles) * int64_t(kFileBytes));
    state.counters["longest_slice_ms"] = std::chrono::duration<double, std::milli>(longest).count();
}
BENCHMARK(BM_SaveSession)->ArgName("archive")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// One table of 1 GiB (a large string table) beside a small one, written a slice at a time so
// that making it takes no memory; the main thread samples the resident memory every 10 ms.
void BM_SaveSessionWithALargeTable(benchmark::State& state) {
    bool const archive = state.range(0) != 0;
    bench::ScratchFolder scratch;
    std::string const cache = scratch.path + "Cache/";
    std::filesystem::create_directories(cache);
    {
        std::mt19937 random(7);
        std::vector<uint8_t> slice(size_t(16) << 20);
        std::ofstream table(cache + "Strings.bin", std::ios::binary);
        for (int i = 0; i < 64; ++i) {
            FillRows(slice, uint64_t(i) << 32, random);
            table.write(reinterpret_cast<char const*>(slice.data()), static_cast<std::streamsize>(slice.size()));
        }
        File(String(cache + "Small.bin")).ReplaceContents("rows", 4);
    }
    BenchHost host(File(String(cache)), File(String(scratch.path + "Traces/")));
    SessionSaver saver(host);
    uint64_t rise = 0;
    int run = 0;
    for (auto _ : state) {
        String const name("Large" + std::to_string(run++));
        uint64_t const before = ResidentBytes();
        host.peakResident = before;
        saver.Save(name, archive);
        if (!host.succeeded)
            state.SkipWithError("the save failed");
        rise = std::max(rise, host.peakResident - before);
        state.PauseTiming();
        std::filesystem::remove_all(SessionSaver::GetTarget(host.tracesFolder, name, archive).GetSTDPath());
        state.ResumeTiming();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * (int64_t(1) << 30));
    state.counters["peak_rss_rise_MB"] = static_cast<double>(rise) / 1e6;
}
BENCHMARK(BM_SaveSessionWithALargeTable)->ArgName("archive")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

// The same loop without a save, as the baseline the machine's load gives the slices.
void BM_MessageLoopWithoutSave(benchmark::State& state) {
    BenchHost host{File(), File()};
    std::chrono::steady_clock::duration longest{};
    for (auto _ : state) {
        host.sliceStart = std::chrono::steady_clock::now();
        host.longestSlice = {};
        for (int slice = 0; slice < 150; ++slice) {
            host.RunMessageLoop(10);
            host.ShowSaveProgress(0.5f);
        }
        longest = std::max(longest, host.longestSlice);
    }
    state.counters["longest_slice_ms"] = std::chrono::duration<double, std::milli>(longest).count();
}
BENCHMARK(BM_MessageLoopWithoutSave)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace
}  // namespace kesh
