// Cost of sampling another process: one pass (stop, walk, resume) over 1 and 8 threads that
// sleep at the bottom of a ten-deep recursion, or over one thread that runs, and the
// symbolication of one such stack with a cold and with a warm cache. Then sampling as a
// session does, at 1,000 Hz for 5 s, a program built without frame pointers whose 4 threads
// never sleep, by call-frame information and by frame records alone: the rate reached, how
// long each thread is held stopped, the sampling thread's share of a core and how many of
// the stacks reach their thread's start. And the walk of one stack copy alone.

#include "VeApi/Internal/Sampling/Native/Linux/CallFrameUnwinderLinux.h"
#include "VeApi/Internal/Sampling/Native/Linux/CallFrameWalkLinux.h"
#include "VeApi/Internal/Sampling/Native/Linux/ProcessHandleLinux.h"
#include "VeApi/Internal/Sampling/Native/Linux/SymbolReaderELF.h"
#include "VeApi/Internal/Sampling/Native/Linux/ThreadStopLinux.h"
#include "VeApi/Internal/Sampling/Sampler/Sample.h"
#include "VeApi/Internal/Sampling/Sampler/SampleTimer.h"
#include "VeApi/Internal/Sampling/Sampler/Sampler.h"
#include "VeApi/tests/ChildProcess.h"
#include "VeApi/tests/SamplingTargetProcess.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <sstream>
#include <vector>

namespace kesh {
namespace {

constexpr int kSleepers = 8;

test::SamplingTargetProcess& Target() {
    static test::SamplingTargetProcess target(kSleepers);
    if (!target.IsRunning())
        std::abort();
    return target;
}

void BM_SamplingPass(benchmark::State& state) {
    std::unique_ptr<Sampler> sampler = Sampler::Create(Target().GetProcessInfo());
    for (int i = 0; i < state.range(0); ++i)
        sampler->AddThread(ThreadID(Target().sleeperThreads[static_cast<size_t>(i)]));
    for (auto _ : state) {
        std::unique_ptr<Sample> sample = sampler->SampleProcess();
        benchmark::DoNotOptimize(sample->GetNumStacks());
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_SamplingPass)->Arg(1)->Arg(8)->UseRealTime();

void BM_SamplingPassOfARunningThread(benchmark::State& state) {
    std::unique_ptr<Sampler> sampler = Sampler::Create(Target().GetProcessInfo());
    sampler->AddThread(ThreadID(Target().busyThread));
    for (auto _ : state) {
        std::unique_ptr<Sample> sample = sampler->SampleProcess();
        benchmark::DoNotOptimize(sample->GetNumStacks());
    }
}
BENCHMARK(BM_SamplingPassOfARunningThread)->UseRealTime();

std::vector<uint64_t> OneStack() {
    std::unique_ptr<Sampler> sampler = Sampler::Create(Target().GetProcessInfo());
    sampler->AddThread(ThreadID(Target().recursionThread));
    std::unique_ptr<Sample> sample = sampler->SampleProcess();
    if (sample->GetNumStacks() != 1)
        std::abort();
    auto const& addresses = sample->GetAddressStack(0);
    return {addresses.begin(), addresses.end()};
}

void Symbolicate(SymbolReader& reader, std::vector<uint64_t> const& stack) {
    for (uint64_t address : stack)
        benchmark::DoNotOptimize(reader.GetSymbol(address));
}

// A fresh reader for every stack: each function is looked up in the ELF symbol tables,
// loaded on first use. Making the reader (reading the maps) is not counted.
void BM_SymbolicateColdStack(benchmark::State& state) {
    std::vector<uint64_t> const stack = OneStack();
    for (auto _ : state) {
        state.PauseTiming();
        std::unique_ptr<SymbolReaderELF> reader = SymbolReaderELF::Create(Target().GetPID());
        state.ResumeTiming();
        Symbolicate(*reader, stack);
        state.PauseTiming();
        reader.reset();
        state.ResumeTiming();
    }
    state.counters["frames"] = static_cast<double>(stack.size());
}
BENCHMARK(BM_SymbolicateColdStack);

void BM_SymbolicateWarmStack(benchmark::State& state) {
    std::vector<uint64_t> const stack = OneStack();
    std::unique_ptr<SymbolReaderELF> reader = SymbolReaderELF::Create(Target().GetPID());
    Symbolicate(*reader, stack);
    for (auto _ : state)
        Symbolicate(*reader, stack);
    state.counters["frames"] = static_cast<double>(stack.size());
}
BENCHMARK(BM_SymbolicateWarmStack);

// The stop times of the running benchmark, from the sampler's hook on the benchmark's thread.
std::vector<uint64_t>* stopTimes = nullptr;

void RecordStop(uint64_t nanoseconds) {
    stopTimes->push_back(nanoseconds);
}

double ThreadCPUSeconds() {
    timespec time{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &time);
    return static_cast<double>(time.tv_sec) + static_cast<double>(time.tv_nsec) * 1e-9;
}

double Percentile(std::vector<uint64_t>& values, double fraction) {
    if (values.empty())
        return 0;
    size_t const index = std::min(values.size() - 1, static_cast<size_t>(fraction * static_cast<double>(values.size())));
    std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(index), values.end());
    return static_cast<double>(values[index]);
}

// Argument 0: by call-frame information; 1: by frame records alone.
void BM_SampleBusyProgramAt1000Hz(benchmark::State& state) {
    Sampler::StackWalk const walk = state.range(0) == 0 ? Sampler::StackWalk::CallFrames : Sampler::StackWalk::FrameRecords;
    test::ChildProcess target({KESH_UNWIND_TARGET, "--busy"});
    std::istringstream ready(target.ReadLine());
    std::string word;
    std::vector<uint64_t> threads(4);
    ready >> word >> threads[0] >> threads[1] >> threads[2] >> threads[3];
    std::unique_ptr<Sampler> sampler = word == "ready" ? Sampler::Create(target.GetProcessInfo(), walk) : nullptr;
    if (sampler == nullptr) {
        state.SkipWithError("the unwind target didn't start");
        return;
    }
    for (uint64_t tid : threads)
        sampler->AddThread(ThreadID(tid));

    constexpr auto kDuration = std::chrono::seconds(5);
    std::vector<uint64_t> stops;
    stops.reserve(4 * 1000 * 6);
    double samples = 0;
    double stacks = 0;
    double frames = 0;
    double complete = 0;
    double wallSeconds = 0;
    double cpuSeconds = 0;
    for (auto _ : state) {
        stops.clear();
        stopTimes = &stops;
        Sampler::SetStopHookForTesting(RecordStop);
        std::unique_ptr<SampleTimer> const timer = SampleTimer::Create(1000);
        double const cpuStart = ThreadCPUSeconds();
        auto const start = std::chrono::steady_clock::now();
        while (std::chrono::steady_clock::now() - start < kDuration) {
            std::unique_ptr<Sample> const sample = sampler->SampleProcess();
            sample->Symbolicate(sampler->GetSymbolReader());
            ++samples;
            for (size_t i = 0; i < sample->GetNumStacks(); ++i) {
                auto const& stack = sample->GetSymbolStack(i);
                ++stacks;
                frames += static_cast<double>(stack.size());
                complete += stack.size() > 0 && (stack[0].name == "clone3" || stack[0].name == "__clone3");
            }
            timer->WaitForNextTick();
        }
        cpuSeconds += ThreadCPUSeconds() - cpuStart;
        wallSeconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        Sampler::SetStopHookForTesting(nullptr);
        stopTimes = nullptr;
    }
    state.counters["rate_Hz"] = samples / wallSeconds;
    state.counters["stop_median_us"] = Percentile(stops, 0.5) * 1e-3;
    state.counters["stop_p99_us"] = Percentile(stops, 0.99) * 1e-3;
    state.counters["sampler_cpu_pct"] = 100 * cpuSeconds / wallSeconds;
    state.counters["frames_per_stack"] = stacks > 0 ? frames / stacks : 0;
    state.counters["complete_pct"] = stacks > 0 ? 100 * complete / stacks : 0;
}
BENCHMARK(BM_SampleBusyProgramAt1000Hz)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// The walk alone, after the stop: one stack copy of a thread of the unwind target (argument
// 0: the 4-deep chain; 1: the 100-deep recursion), walked again and again with the rules
// found on the first walk.
void BM_WalkStackCopy(benchmark::State& state) {
    test::ChildProcess target({KESH_UNWIND_TARGET});
    std::istringstream ready(target.ReadLine());
    std::string word;
    uint64_t threads[2] = {};
    ready >> word >> threads[0] >> threads[1];
    std::unique_ptr<ProcessHandleLinux> process = ProcessHandleLinux::Open(target.GetProcessInfo().id);
    std::unique_ptr<CallFrameUnwinderLinux> unwinder =
        process != nullptr ? CallFrameUnwinderLinux::Create(process->GetID()) : nullptr;
    if (word != "ready" || unwinder == nullptr) {
        state.SkipWithError("the unwind target didn't start");
        return;
    }
    std::vector<unsigned char> copy(64 * 1024);
    StackSnapshotLinux snapshot;
    {
        ThreadStopLinux stop(process->GetID(), threads[state.range(0)]);
        std::optional<ThreadStopLinux::Registers> registers = stop.ReadRegisters();
        if (!registers) {
            state.SkipWithError("the thread couldn't be stopped");
            return;
        }
        snapshot.registers = *registers;
        snapshot.base = registers->GetStackPointer();
        snapshot.bytes = {copy.data(), process->ReadReadableMemory(snapshot.base, copy.data(), copy.size())};
    }
    uint64_t addresses[kMaxStackDepth];
    size_t count = unwinder->Unwind(snapshot, addresses);
    for (auto _ : state) {
        count = unwinder->Unwind(snapshot, addresses);
        benchmark::DoNotOptimize(addresses);
    }
    state.counters["frames"] = static_cast<double>(count);
}
BENCHMARK(BM_WalkStackCopy)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace kesh
