// The instrumentation library's hot paths as an instrumented program calls them: through
// the exported C functions of libVeApi.so. At the end it prints what an activity costs
// against one read of the steady clock and against one bare read of the processor's
// time-stamp counter measured in the same run, what a running trace output adds, what a
// pair costs when the trace output writes it and when a viewer reads it, from the medians of
// the repetitions, with the machine's load. The pair read by a viewer needs the TCP output,
// which announces itself by broadcast: it runs only inside the private network namespace
// (scripts/in-private-network.sh build/release/bench/veapi-bench), and is skipped elsewhere.
#include "VeApi/VeApi.h"
#include "tests/support/NetworkSandbox.h"
#include "tests/support/TestViewer.h"

#include <benchmark/benchmark.h>

#include <unistd.h>
#include <x86intrin.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

// Trace output to a file that takes everything and keeps nothing: the writer thread runs,
// the disk plays no part.
constexpr char kTracePath[] = "/dev/null";

uint16_t ChannelOfThisThread() {
    return veAddActivityChannelForCurrentThread("Bench", 0);
}

void StartOutputOnFirstThread(benchmark::State& state, uint16_t& output) {
    if (state.thread_index() == 0)
        output = veSetupGoogleTraceOutput(kTracePath, true);
}

void RemoveOutputOnFirstThread(benchmark::State& state, uint16_t output) {
    if (state.thread_index() == 0)
        veRemoveOutput(output);
}

// Keeps the calling thread busy for at least 1.1 µs: an activity held this long is written
// to the trace file (shorter ones round to 0 µs and are left out).
void Hold() {
    auto const until = std::chrono::steady_clock::now() + std::chrono::nanoseconds(1100);
    while (std::chrono::steady_clock::now() < until) {
    }
}

// Each thread of the written-pair benchmarks keeps one activity open on each of this many
// channels of its own and, per iteration, stops the oldest and starts the next in its place:
// every activity stays open for the pairs of all the other channels, at least 127 pairs of
// two clock readings each, well past the microsecond the trace output needs to write it.
// So no hold is timed, and nothing has to be taken off: each iteration is one written pair.
constexpr size_t kRotatingChannels = 128;
constexpr int kMaxBenchThreads = 4;

// A thread's channels, made by the first run that needs them and kept for the later ones:
// channel identifiers are never reused, and a run each time would use them up.
std::vector<uint16_t>& RotatingChannels(benchmark::State& state) {
    static std::vector<uint16_t> channels[kMaxBenchThreads];
    std::vector<uint16_t>& own = channels[state.thread_index()];
    while (own.size() < kRotatingChannels)
        own.push_back(veAddActivityChannel(("Bench " + std::to_string(own.size())).c_str(), 0));
    return own;
}

void RunRotatingPairs(benchmark::State& state) {
    std::vector<uint16_t> const& channels = RotatingChannels(state);
    std::vector<uint64_t> open;
    for (uint16_t channel : channels)
        open.push_back(veStartActivity(channel, "Work", 0xFF));
    size_t next = 0;
    for (auto _ : state) {
        veStopActivity(open[next]);
        open[next] = veStartActivity(channels[next], "Work", 0xFF);
        next = next + 1 == kRotatingChannels ? 0 : next + 1;
    }
    for (uint64_t activity : open)
        veStopActivity(activity);
}

// Times are per iteration over all threads ("Time" × threads is one thread's cost); the CPU
// column is one thread's cost while no thread waits.

// The yardstick: one read of the steady clock.
void BM_SteadyClockNow(benchmark::State& state) {
    for (auto _ : state)
        benchmark::DoNotOptimize(std::chrono::steady_clock::now());
}
BENCHMARK(BM_SteadyClockNow)->UseRealTime();

// The floor of a time stamp: one bare read of the time-stamp counter, without a fence.
void BM_BareCounterRead(benchmark::State& state) {
    for (auto _ : state)
        benchmark::DoNotOptimize(__rdtsc());
}
BENCHMARK(BM_BareCounterRead)->Threads(1)->Threads(4)->UseRealTime();

// One start and stop of a named activity per iteration, each thread on its own channel.
void BM_ActivityPair(benchmark::State& state) {
    uint16_t const channel = ChannelOfThisThread();
    for (auto _ : state)
        veStopActivity(veStartActivity(channel, "Work", 0xFF));
}
BENCHMARK(BM_ActivityPair)->Threads(1)->Threads(4)->UseRealTime();

// The same with a trace output running. Pairs this short (under a microsecond) are left out
// of the file, so this measures the event path up to the writer's queue.
void BM_ActivityPairTraceRunning(benchmark::State& state) {
    static uint16_t output;
    StartOutputOnFirstThread(state, output);
    uint16_t const channel = ChannelOfThisThread();
    for (auto _ : state)
        veStopActivity(veStartActivity(channel, "Work", 0xFF));
    RemoveOutputOnFirstThread(state, output);
}
BENCHMARK(BM_ActivityPairTraceRunning)->Threads(1)->Threads(4)->UseRealTime();

// Pairs that the trace output writes, every one (above), and the same pairs with no output.
void BM_WrittenActivityPair(benchmark::State& state) {
    static uint16_t output;
    StartOutputOnFirstThread(state, output);
    RunRotatingPairs(state);
    RemoveOutputOnFirstThread(state, output);
}
BENCHMARK(BM_WrittenActivityPair)->Threads(1)->Threads(kMaxBenchThreads)->UseRealTime();

void BM_RotatingActivityPairNoOutput(benchmark::State& state) {
    RunRotatingPairs(state);
}
BENCHMARK(BM_RotatingActivityPairNoOutput)->Threads(1)->Threads(kMaxBenchThreads)->UseRealTime();

// A viewer that drains the stream as fast as it comes, on a thread of its own: it connects to
// the port on loopback and reads until told to stop.
class DrainingViewer {
public:
    explicit DrainingViewer(uint16_t port) : thread([this, port] { Run(port); }) {}
    ~DrainingViewer() {
        running = false;
        thread.join();
    }
    // Whether the stream has begun (the replay of the channels comes first) within 10 s.
    bool WaitForStream() const {
        auto const deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (received.load(std::memory_order_relaxed) == 0) {
            if (std::chrono::steady_clock::now() > deadline)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return true;
    }

private:
    void Run(uint16_t port) {
        kesh::test::StreamClient client(port);
        while (running && client.IsConnected())
            received.fetch_add(client.Drain(10), std::memory_order_relaxed);
    }

    std::atomic<bool> running{true};
    std::atomic<uint64_t> received{0};
    std::thread thread;
};

// The TCP output running with a viewer that drains it, for the threads of one run.
struct ReadStream {
    uint16_t output = 0xFFFF;
    std::unique_ptr<DrainingViewer> viewer;

    // Null, with the output removed, when it did not start or no viewer could read it.
    static std::unique_ptr<ReadStream> Start() {
        auto stream = std::make_unique<ReadStream>();
        kesh::test::DiscoverySocket discovery(true);
        stream->output = veSetupTCPOutput("Bench", true);
        if (stream->output == 0xFFFF)
            return nullptr;
        std::optional<kesh::test::Hello> const hello =
            discovery.ReceiveHello(0, 10'000, static_cast<uint64_t>(getpid()) & 0xFFFF'FFFF'FFFF);
        if (hello)
            stream->viewer = std::make_unique<DrainingViewer>(hello->port);
        if (!hello || !stream->viewer->WaitForStream())
            return nullptr;
        return stream;
    }
    ~ReadStream() {
        // The stop says bye to the viewer, which reads what was queued meanwhile.
        if (output != 0xFFFF)
            veRemoveOutput(output);
        viewer.reset();
    }
};

// One start and stop per iteration, each thread on its own channel, every record sent to a
// viewer that reads all of it as a viewer on this machine would.
void BM_ActivityPairRead(benchmark::State& state) {
    static std::unique_ptr<ReadStream> stream;
    if (!kesh::test::IsNetworkPrivate()) {
        state.SkipWithError("needs the private network namespace");
        return;
    }
    uint16_t const channel = ChannelOfThisThread();
    if (state.thread_index() == 0)
        stream = ReadStream::Start();
    for (auto _ : state)
        veStopActivity(veStartActivity(channel, "Work", 0xFF));
    if (state.thread_index() == 0) {
        if (stream == nullptr)
            state.SkipWithError("no viewer could read the TCP output");
        stream.reset();
    }
}
BENCHMARK(BM_ActivityPairRead)->Threads(1)->Threads(kMaxBenchThreads)->UseRealTime();

// Activities held long enough to be written, without and with the trace output: the
// difference is what writing every activity costs the program.
void BM_HeldActivityPair(benchmark::State& state) {
    uint16_t const channel = ChannelOfThisThread();
    for (auto _ : state) {
        uint64_t const activity = veStartActivity(channel, "Work", 0xFF);
        Hold();
        veStopActivity(activity);
    }
}
BENCHMARK(BM_HeldActivityPair)->Threads(1)->Threads(4)->UseRealTime();

void BM_HeldActivityPairTraceRunning(benchmark::State& state) {
    static uint16_t output;
    StartOutputOnFirstThread(state, output);
    uint16_t const channel = ChannelOfThisThread();
    for (auto _ : state) {
        uint64_t const activity = veStartActivity(channel, "Work", 0xFF);
        Hold();
        veStopActivity(activity);
    }
    RemoveOutputOnFirstThread(state, output);
}
BENCHMARK(BM_HeldActivityPairTraceRunning)->Threads(1)->Threads(4)->UseRealTime();

// Each thread sets a counter of its own.
void BM_CounterValue(benchmark::State& state) {
    uint16_t const counter = veAddCounter("Bench", 0);
    float value = 0.0f;
    for (auto _ : state)
        veSetCounterValue(counter, value += 1.0f);
    veRemoveCounter(counter);
}
BENCHMARK(BM_CounterValue)->Threads(1)->Threads(4)->UseRealTime();

// Every value is queued for the writer thread and written to the file.
void BM_CounterValueTraceRunning(benchmark::State& state) {
    static uint16_t output;
    StartOutputOnFirstThread(state, output);
    uint16_t const counter = veAddCounter("Bench", 0);
    float value = 0.0f;
    for (auto _ : state)
        veSetCounterValue(counter, value += 1.0f);
    veRemoveCounter(counter);
    RemoveOutputOnFirstThread(state, output);
}
BENCHMARK(BM_CounterValueTraceRunning)->Threads(1)->Threads(4)->UseRealTime();

// Names registered once each, none of them known before: one run per size, as each run
// leaves its names in the process's table.
void BM_AddRecurringActivities(benchmark::State& state) {
    static unsigned run = 0;
    std::vector<std::string> names;
    for (int64_t i = 0; i < state.range(0); ++i)
        names.push_back("Recurring " + std::to_string(run) + "/" + std::to_string(i));
    ++run;
    for (auto _ : state) {
        for (std::string const& name : names)
            benchmark::DoNotOptimize(veAddRecurringActivity(name.c_str(), 0xFF));
    }
}
BENCHMARK(BM_AddRecurringActivities)->Arg(10'000)->Arg(40'000)->Arg(100'000)->Iterations(1)
    ->Unit(benchmark::kMillisecond);

// Shows the runs as the console does and keeps each run's time per iteration by name.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(std::vector<Run> const& runs) override {
        // Repetitions reported as aggregates only bring their median instead.
        for (Run const& run : runs) {
            bool const median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
            if (!run.error_occurred && (run.run_type == Run::RT_Iteration || median)) {
                times[run.run_name.str()].push_back(run.GetAdjustedRealTime());
                cpuTimes[run.run_name.str()].push_back(run.GetAdjustedCPUTime());
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }

    // The median time of the named benchmark's runs, by the clock or the threads' processor
    // time; 0 when it didn't run.
    double Median(std::string const& name, bool cpu = false) const {
        auto const& kept = cpu ? cpuTimes : times;
        auto const found = kept.find(name);
        if (found == kept.end() || found->second.empty())
            return 0.0;
        std::vector<double> sorted = found->second;
        std::sort(sorted.begin(), sorted.end());
        size_t const middle = sorted.size() / 2;
        return sorted.size() % 2 != 0 ? sorted[middle] : (sorted[middle - 1] + sorted[middle]) / 2.0;
    }

    // By the clock, or by the threads' processor time (one thread's per iteration), which a
    // loaded machine disturbs less: a thread that waits for the processor is not charged.
    void PrintRatio(char const* what, std::string const& name, std::string const& yardstick, bool cpu = false) const {
        double const value = Median(name, cpu);
        double const base = Median(yardstick, cpu);
        if (value > 0.0 && base > 0.0)
            std::printf("%s: %.2f (%.1f ns / %.1f ns%s)\n", what, value / base, value, base,
                        cpu ? ", processor time" : "");
    }

private:
    std::map<std::string, std::vector<double>> times;
    std::map<std::string, std::vector<double>> cpuTimes;
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (veInitialize(VEAPI_INTERFACE_VERSION, nullptr) == nullptr)
        return 1;
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    veRelease();

    std::string const pair = "BM_ActivityPair/real_time/threads:";
    std::string const traced = "BM_ActivityPairTraceRunning/real_time/threads:";
    std::string const written = "BM_WrittenActivityPair/real_time/threads:";
    std::string const bare = "BM_BareCounterRead/real_time/threads:";
    std::string const read = "BM_ActivityPairRead/real_time/threads:";
    reporter.PrintRatio("Activity pair, 1 thread, against one steady_clock::now()", pair + "1",
                        "BM_SteadyClockNow/real_time");
    // In bare counter reads of as many threads: the time of a run of 4 threads is per
    // iteration over all 4, on both sides.
    for (char const* threads : {"1", "4"}) {
        for (bool cpu : {false, true}) {
            std::string const suffix = std::string(", ") + threads + " thread(s), in bare counter reads";
            reporter.PrintRatio(("Activity pair with no output" + suffix).c_str(), pair + threads, bare + threads, cpu);
            reporter.PrintRatio(("Activity pair with a trace output" + suffix).c_str(), traced + threads,
                                bare + threads, cpu);
            reporter.PrintRatio(("Written activity pair" + suffix).c_str(), written + threads, bare + threads, cpu);
            reporter.PrintRatio(("Activity pair read by a viewer" + suffix).c_str(), read + threads, bare + threads,
                                cpu);
        }
    }
    reporter.PrintRatio("Activity pair with a trace output, 1 thread, against none", traced + "1", pair + "1");
    reporter.PrintRatio("Activity pair with a trace output, 4 threads, against none", traced + "4", pair + "4");
    // A written pair against the plain pair with no output, and against the same rotation with
    // no output.
    std::string const rotating = "BM_RotatingActivityPairNoOutput/real_time/threads:";
    for (char const* threads : {"1", "4"}) {
        for (bool cpu : {false, true}) {
            std::string const what = std::string("Written activity pair, ") + threads + " thread(s), against the pair";
            reporter.PrintRatio(what.c_str(), written + threads, pair + threads, cpu);
            std::string const same = what + " rotated with no output";
            reporter.PrintRatio(same.c_str(), written + threads, rotating + threads, cpu);
        }
    }
    std::string load;
    std::getline(std::ifstream("/proc/loadavg"), load);
    std::printf("Load average: %s\n", load.c_str());
    return 0;
}
