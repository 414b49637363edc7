// The instrumentation library's hot paths as an instrumented program calls them: through
// the exported C functions of libVeApi.so. At the end it prints what an activity costs
// against one read of the steady clock measured in the same run, and what a running trace
// output adds, from the medians of the repetitions, with the machine's load.
#include "VeApi/VeApi.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <string>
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

// Times are per iteration over all threads ("Time" × threads is one thread's cost); the CPU
// column is one thread's cost while no thread waits.

// The yardstick: one read of the steady clock.
void BM_SteadyClockNow(benchmark::State& state) {
    for (auto _ : state)
        benchmark::DoNotOptimize(std::chrono::steady_clock::now());
}
BENCHMARK(BM_SteadyClockNow)->UseRealTime();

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
            if (!run.error_occurred && (run.run_type == Run::RT_Iteration || median))
                times[run.run_name.str()].push_back(run.GetAdjustedRealTime());
        }
        ConsoleReporter::ReportRuns(runs);
    }

    // The median time of the named benchmark's runs; 0 when it didn't run.
    double Median(std::string const& name) const {
        auto const found = times.find(name);
        if (found == times.end() || found->second.empty())
            return 0.0;
        std::vector<double> sorted = found->second;
        std::sort(sorted.begin(), sorted.end());
        size_t const middle = sorted.size() / 2;
        return sorted.size() % 2 != 0 ? sorted[middle] : (sorted[middle - 1] + sorted[middle]) / 2.0;
    }

    void PrintRatio(char const* what, std::string const& name, std::string const& yardstick) const {
        double const value = Median(name);
        double const base = Median(yardstick);
        if (value > 0.0 && base > 0.0)
            std::printf("%s: %.2f (%.1f ns / %.1f ns)\n", what, value / base, value, base);
    }

private:
    std::map<std::string, std::vector<double>> times;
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
    reporter.PrintRatio("Activity pair, 1 thread, against one steady_clock::now()", pair + "1",
                        "BM_SteadyClockNow/real_time");
    reporter.PrintRatio("Activity pair with a trace output, 1 thread, against none", traced + "1", pair + "1");
    reporter.PrintRatio("Activity pair with a trace output, 4 threads, against none", traced + "4", pair + "4");
    std::string load;
    std::getline(std::ifstream("/proc/loadavg"), load);
    std::printf("Load average: %s\n", load.c_str());
    return 0;
}
