// The viewer as a user runs it: the real program with its library beside it, each run with a
// home of its own. Start-up to "Application initialization succeeded.", shutdown from SIGTERM
// to the end of the process, a saved session of about 10 MB opened from the command line to
// the first frame of its data, and the processor time of all its threads while it idles on
// the start screen and with that session loaded. It needs an X display and its discovery
// broadcasts: run it only inside the private network namespace with a virtual X server
// (scripts/in-private-network.sh bash scripts/with-xvfb.sh build/release/bench/app-bench).
#include "viewer/data/ProfilerData.h"

#include "kesh-core/FileSystem/FileSystemDirectory.h"
#include "kesh-core/ProductInfo.h"

#include "tests/support/ViewerRun.h"

#include "BenchScratchFolder.h"

#include <benchmark/benchmark.h>
#include <zip.h>

#include <signal.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace kesh {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using test::ViewerRun;

constexpr char kInitialized[] = "Application initialization succeeded.";
constexpr char kLoadedFrame[] = "Showing the loaded trace, ";

double Seconds(Clock::duration duration) { return std::chrono::duration<double>(duration).count(); }

// One run of the viewer in a fresh home, removed afterwards.
struct Viewer {
    explicit Viewer(std::vector<std::string> const& arguments = {})
        : run(fs::path(home.path), VESPANE_PATH, arguments) {}

    // Polls the log every millisecond, for timings, until it holds the line; false, with the
    // benchmark ended, when the viewer did not start or the line did not come.
    bool Reached(benchmark::State& state, char const* line) const {
        if (run.GetProcessID() != 0 && run.WaitForLine(line, std::chrono::seconds(60), std::chrono::milliseconds(1)))
            return true;
        state.SkipWithError((std::string("the viewer did not log '") + line + "'").c_str());
        return false;
    }
    // SIGTERM, then the wait for the end; false when it did not end in time.
    bool Terminate() {
        run.Signal(SIGTERM);
        run.WaitForExit(std::chrono::seconds(30));
        return run.GetProcessID() == 0;
    }
    // Processor time of all threads over `time`, as a share of one core in percent.
    double CoreSharePercent(std::chrono::seconds time) const {
        double const before = run.ProcessorSeconds();
        auto const start = Clock::now();
        std::this_thread::sleep_for(time);
        return 100.0 * (run.ProcessorSeconds() - before) / Seconds(Clock::now() - start);
    }

    bench::ScratchFolder home;
    ViewerRun run;
};

// A saved session of 60 s whose ".vtr" archive holds about 10 MB, as the viewer saves one: 24 MB
// of activity rows (which the archive compresses to about that size), on eight channels of
// recurring activities two levels deep with uneven starts and lengths, and a counter; in a
// folder of its own.
class SavedSession {
public:
    SavedSession() {
        ProductInfo::SetCurrent(ProductInfo::GetViewer());
        File const cache(String(folder.path + "Cache/"));
        std::unique_ptr<ProfilerData> store = ProfilerData::Create(cache);
        if (store == nullptr)
            return;
        constexpr int64_t kSecond = 1'000'000'000;
        constexpr int kChannels = 8;
        constexpr int kSeconds = 60;
        // Each activity of level 0 holds one of level 1: two rows of 24 bytes.
        constexpr int kOuterPerSecond = (24 << 20) / 24 / 2 / kChannels / kSeconds;
        constexpr int64_t kSpacing = kSecond / kOuterPerSecond;
        for (uint16_t channel = 0; channel < kChannels; ++channel)
            store->AddActivityChannel(channel, "Worker " + std::to_string(channel + 1), 0);
        for (uint32_t activity = 0; activity < 16; ++activity)
            store->AddRecurringActivity(activity, "Task " + std::to_string(activity), 0);
        store->AddCounter(0, "Queue Depth", 0);
        std::mt19937 random(61);
        uint64_t id = 0;
        for (int64_t outer = 0; outer < int64_t{kOuterPerSecond} * kSeconds; ++outer) {
            int64_t const slot = outer * kSpacing;
            for (uint16_t channel = 0; channel < kChannels; ++channel) {
                int64_t const start = slot + static_cast<int64_t>(random() % (kSpacing / 8));
                int64_t const length = kSpacing / 4 + static_cast<int64_t>(random() % (kSpacing / 2));
                uint64_t const outerID = ++id;
                uint64_t const innerID = ++id;
                store->ActivityStarted(channel, outerID, Time(start), random() % 16);
                store->ActivityStarted(channel, innerID, Time(start + length / 4), random() % 16);
                store->ActivityStopped(channel, innerID, Time(start + length / 2));
                store->ActivityStopped(channel, outerID, Time(start + length));
            }
            store->AddCounterValue(0, Time(slot), static_cast<float>(random() % 100));
        }
        store.reset();

        zipFile zip = zipOpen64(Archive().c_str(), APPEND_STATUS_CREATE);
        for (URI const& uri : FileSystemDirectory::Create(cache)->FindFiles("bin;osbin")) {
            std::vector<uint8_t> const bytes = cache.GetChildFile(uri.path).ReadAsBinary().value_or(std::vector<uint8_t>{});
            zip_fileinfo info{};
            zipOpenNewFileInZip64(zip, uri.path.GetCString(), &info, nullptr, 0, nullptr, 0, nullptr, Z_DEFLATED,
                                  Z_DEFAULT_COMPRESSION, 0);
            zipWriteInFileInZip(zip, bytes.data(), static_cast<unsigned>(bytes.size()));
            zipCloseFileInZip(zip);
            tableBytes += bytes.size();
        }
        zipClose(zip, nullptr);
    }

    std::string Archive() const { return folder.path + "Session.vtr"; }
    void SetCounters(benchmark::State& state) const {
        std::error_code error;
        state.counters["tablesMB"] = static_cast<double>(tableBytes) / (1 << 20);
        state.counters["archiveMB"] = static_cast<double>(fs::file_size(Archive(), error)) / (1 << 20);
    }

private:
    bench::ScratchFolder folder;
    uint64_t tableBytes = 0;
};

// From the process's start to its start-up's last log line.
void ViewerStartToInitialized(benchmark::State& state) {
    for (auto _ : state) {
        Viewer viewer;
        if (!viewer.Reached(state, kInitialized))
            return;
        state.SetIterationTime(Seconds(Clock::now() - viewer.run.GetStartTime()));
        viewer.Terminate();
    }
}
BENCHMARK(ViewerStartToInitialized)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

// From SIGTERM to the process's end, on the start screen.
void ViewerShutdown(benchmark::State& state) {
    for (auto _ : state) {
        Viewer viewer;
        if (!viewer.Reached(state, kInitialized))
            return;
        // Past the start-up's queued work: the start screen idles.
        std::this_thread::sleep_for(std::chrono::seconds(1));
        auto const start = Clock::now();
        if (!viewer.Terminate()) {
            state.SkipWithError("the viewer did not end");
            return;
        }
        state.SetIterationTime(Seconds(Clock::now() - start));
    }
}
BENCHMARK(ViewerShutdown)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

// From the process's start with "-t" and the saved session of about 10 MB to the log line of
// the first frame that shows its loaded data.
void ViewerOpenSavedSessionToFirstFrame(benchmark::State& state) {
    SavedSession const session;
    for (auto _ : state) {
        Viewer viewer({"-t", session.Archive()});
        if (!viewer.Reached(state, kLoadedFrame))
            return;
        state.SetIterationTime(Seconds(Clock::now() - viewer.run.GetStartTime()));
        viewer.Terminate();
    }
    session.SetCounters(state);
}
BENCHMARK(ViewerOpenSavedSessionToFirstFrame)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

// Processor time of all threads over 5 s, as a share of one core, from 2 s after the viewer
// started with the arguments logged the line.
void MeasureIdle(benchmark::State& state, std::vector<std::string> const& arguments, char const* line) {
    for (auto _ : state) {
        Viewer viewer(arguments);
        if (!viewer.Reached(state, line))
            return;
        std::this_thread::sleep_for(std::chrono::seconds(2));
        state.counters["core_share_percent"] = viewer.CoreSharePercent(std::chrono::seconds(5));
        viewer.Terminate();
    }
}

// On the idle start screen.
void ViewerIdleStartScreen(benchmark::State& state) { MeasureIdle(state, {}, kInitialized); }
BENCHMARK(ViewerIdleStartScreen)->Iterations(1)->Unit(benchmark::kSecond);

// With the saved session loaded and shown as it opens: its time bar and lists, no channel
// row added.
void ViewerIdleSavedSession(benchmark::State& state) {
    SavedSession const session;
    MeasureIdle(state, {"-t", session.Archive()}, kLoadedFrame);
}
BENCHMARK(ViewerIdleSavedSession)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
}  // namespace kesh

BENCHMARK_MAIN();
