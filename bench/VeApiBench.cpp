// The instrumentation library's hot paths as an instrumented program calls them: through
// the exported C functions of libVeApi.so.
#include "VeApi/VeApi.h"

#include <benchmark/benchmark.h>

#include <chrono>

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

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (veInitialize(VEAPI_INTERFACE_VERSION, nullptr) == nullptr)
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    veRelease();
    return 0;
}
