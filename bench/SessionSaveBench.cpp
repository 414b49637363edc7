// Saving a session's cache of 100 MB in 2,000 files into the traces folder, as a folder and
// as a ".vtr" archive, through the save task on the task pool while the main thread runs
// JUCE's message loop in 10 ms slices; reported: the bytes per second and the main thread's
// longest slice between two returns to its loop.
#include "viewer/app/SessionSaver.h"

#include "BenchScratchFolder.h"

#include <juce_events/juce_events.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

namespace kesh {
namespace {

constexpr int kFiles = 2000;
constexpr size_t kFileBytes = (size_t(100) << 20) / kFiles;

// Table files of 24-byte rows like the store's: rising times, small durations and ids, so
// that they compress about as much as real ones.
void WriteCache(std::string const& folder) {
    std::mt19937 random(11);
    std::vector<uint8_t> bytes(kFileBytes);
    for (int i = 0; i < kFiles; ++i) {
        uint64_t time = uint64_t(i) * 1'000'000'000;
        for (size_t offset = 0; offset + 24 <= bytes.size(); offset += 24) {
            time += random() % 5000;
            uint64_t const duration = random() % 20000;
            uint64_t const id = random() % 64;
            std::memcpy(&bytes[offset], &time, 8);
            std::memcpy(&bytes[offset + 8], &duration, 8);
            std::memcpy(&bytes[offset + 16], &id, 8);
        }
        std::string const sub = folder + std::to_string(i / 10) + "/";
        std::filesystem::create_directories(sub);
        File(String(sub + "Table" + std::to_string(i) + (i % 2 ? ".bin" : ".osbin")))
            .ReplaceContents(bytes.data(), bytes.size());
    }
}

class BenchHost : public ISessionSaveHost {
public:
    BenchHost(File cache, File traces) : cacheFolder(std::move(cache)), tracesFolder(std::move(traces)) {}

    void DisconnectLiveSession() override {}
    File GetSessionCacheFolder() const override { return cacheFolder; }
    File GetTracesFolder() const override { return tracesFolder; }
    void ShowSaveProgress(float) override {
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
