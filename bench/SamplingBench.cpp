// Cost of sampling another process: one pass (stop, walk, resume) over 1 and 8 threads that
// sleep at the bottom of a ten-deep recursion, or over one thread that runs, and the
// symbolication of one such stack with a cold and with a warm cache. Then sampling as a
// session does, at 1,000 Hz for 5 s, a program built without frame pointers whose 4 threads
// never sleep, by call-frame information and by frame records alone: the rate reached, how
// long each thread is held stopped, the sampling thread's share of a core and how many of
// the stacks reach their thread's start. And the walk of one stack copy alone.
//
// Passes per second of a 200-thread program of which one thread runs, against the same
// program with only that thread on the list, and the stops each pass makes. And what sampling
// costs the program sampled: the throughput of a CPU-bound Python loop, and of one and of
// four pairs of threads passing a byte over pipes (which switch off a CPU at every pass),
// alone, sampled at 1 kHz and at the default 10 kHz, and recorded by `perf record -F 1000`
// and `-F 10000 --call-graph dwarf` (Debian's linux-perf), the variants taking turns in one
// run. The pass rates and the cost
// are measured for both ways the sampler takes stacks: by stops, and from the kernel's own
// samples ("events"), also under the descriptor limits a desktop gives its programs (soft
// 1024, hard 65,536). And programs of thousands of threads by events: how soon the first pass
// and a session's first sample come, the rate after, and how long a sampler and a session
// take to go. And how long a session of a 21-thread program takes to make and to delete,
// over many cycles. And how far the share of time a thread running in bursts shorter than the
// sampling period is seen running strays from the truth. Each figure comes with the
// machine's load average, read before and after.

#include "VeApi/Instance.h"
#include "VeApi/IVeApiSamplingServer.h"
#include "VeApi/Internal/Sampling/Native/Linux/CallFrameUnwinderLinux.h"
#include "VeApi/Internal/Sampling/Native/Linux/CallFrameWalkLinux.h"
#include "VeApi/Internal/Sampling/Native/Linux/ProcessHandleLinux.h"
#include "VeApi/Internal/Sampling/Native/Linux/SymbolReaderELF.h"
#include "VeApi/Internal/Sampling/Monitor/ProcessInfo.h"
#include "VeApi/Internal/Sampling/Native/Linux/ThreadStopLinux.h"
#include "VeApi/Internal/Sampling/Sampler/Sample.h"
#include "VeApi/Internal/Sampling/Sampler/SampleTimer.h"
#include "VeApi/Internal/Sampling/Sampler/Sampler.h"
#include "VeApi/tests/ChildProcess.h"
#include "VeApi/tests/SamplingTargetProcess.h"
#include "VeApi/tests/SharesSeen.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>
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
                complete += stack.size() > 0 && (stack[0]->name == "clone3" || stack[0]->name == "__clone3");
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
        ThreadStopLinux stop(process->GetID(), threads[state.range(0)],
                             std::chrono::steady_clock::now() + std::chrono::seconds(5));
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

double LoadAverage() {
    double load = 0;
    std::ifstream("/proc/loadavg") >> load;
    return load;
}

// The stop hook of the variant that runs: how many stops, and how long each held its thread.
std::atomic<uint64_t> stopCount{0};

void CountAndRecordStop(uint64_t nanoseconds) {
    stopCount.fetch_add(1, std::memory_order_relaxed);
    if (stopTimes != nullptr)
        stopTimes->push_back(nanoseconds);
}

// Samples the target whole ("all") and only its Busy thread ("busy"), a second at a time by
// turns, as a session samples: pass, symbolicate, wait for the tick.
void MeasurePassRates(benchmark::State& state, test::SamplingTargetProcess& target, uint32_t rate,
                      Sampler::Way way = Sampler::Way::Stops) {
    auto const create = [&] {
        return target.IsRunning() ? Sampler::Create(target.GetProcessInfo(), Sampler::StackWalk::CallFrames, way, rate)
                                  : nullptr;
    };
    std::unique_ptr<Sampler> all = create();
    std::unique_ptr<Sampler> busy = create();
    std::unique_ptr<ProcessHandleLinux> process = ProcessHandleLinux::Open(target.GetPID());
    if (all == nullptr || busy == nullptr || process == nullptr) {
        state.SkipWithError("the sampling target didn't start");
        return;
    }
    if (all->GetWay() != way) {
        state.SkipWithError("the kernel refuses perf events");
        return;
    }
    for (uint64_t tid : process->GetThreadIDs())
        all->AddThread(ThreadID(tid));
    busy->AddThread(ThreadID(target.busyThread));
    // The passes open the threads' events first, a few milliseconds' worth each.
    auto const warmUpStart = std::chrono::steady_clock::now();
    while (all->GetNumThreadsAwaitingEvents() > 0 &&
           std::chrono::steady_clock::now() - warmUpStart < std::chrono::seconds(60))
        all->SampleProcess();
    state.counters["events_open_s"] =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - warmUpStart).count();
    state.counters["by_events"] = static_cast<double>(all->GetNumThreadsByEvents());

    struct Variant {
        Sampler* sampler = nullptr;
        double passes = 0;
        double seconds = 0;
        double stops = 0;
        double cpuSeconds = 0;
        std::vector<uint64_t> stopNanos;
    };
    Variant variants[2];
    variants[0].sampler = all.get();
    variants[1].sampler = busy.get();
    double const loadBefore = LoadAverage();
    for (auto _ : state) {
        for (int round = 0; round < 5; ++round) {
            for (Variant& variant : variants) {
                // A first pass of each turn stops what ran meanwhile; the turn is counted after it.
                variant.sampler->SampleProcess();
                stopTimes = &variant.stopNanos;
                stopCount = 0;
                Sampler::SetStopHookForTesting(CountAndRecordStop);
                std::unique_ptr<SampleTimer> const timer = SampleTimer::Create(rate);
                auto const start = std::chrono::steady_clock::now();
                double const cpuStart = ThreadCPUSeconds();
                uint64_t passes = 0;
                while (std::chrono::steady_clock::now() - start < std::chrono::seconds(1)) {
                    std::unique_ptr<Sample> const sample = variant.sampler->SampleProcess();
                    sample->Symbolicate(variant.sampler->GetSymbolReader());
                    ++passes;
                    timer->WaitForNextTick();
                }
                variant.seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
                variant.cpuSeconds += ThreadCPUSeconds() - cpuStart;
                Sampler::SetStopHookForTesting(nullptr);
                stopTimes = nullptr;
                variant.passes += static_cast<double>(passes);
                variant.stops += static_cast<double>(stopCount.load());
            }
        }
    }
    state.counters["all_passes_per_s"] = variants[0].passes / variants[0].seconds;
    state.counters["busy_passes_per_s"] = variants[1].passes / variants[1].seconds;
    state.counters["ratio"] = state.counters["all_passes_per_s"] / state.counters["busy_passes_per_s"];
    state.counters["all_stops_per_pass"] = variants[0].stops / variants[0].passes;
    state.counters["busy_stops_per_pass"] = variants[1].stops / variants[1].passes;
    // The sampling thread's own CPU time per pass, waits for the tick included: less at the
    // mercy of the machine's load than the passes per second.
    state.counters["all_cpu_us_per_pass"] = variants[0].cpuSeconds / variants[0].passes * 1e6;
    state.counters["busy_cpu_us_per_pass"] = variants[1].cpuSeconds / variants[1].passes * 1e6;
    state.counters["all_stop_median_us"] = Percentile(variants[0].stopNanos, 0.5) * 1e-3;
    state.counters["busy_stop_median_us"] = Percentile(variants[1].stopNanos, 0.5) * 1e-3;
    state.counters["load_before"] = loadBefore;
    state.counters["load_after"] = LoadAverage();
}
// Argument: the rate. A program of 200 threads (main, Recursion, Busy, the unnamed one and
// 196 sleepers that never wake).
void BM_PassRateOfManySleepingThreads(benchmark::State& state) {
    test::SamplingTargetProcess target(196);
    MeasurePassRates(state, target, static_cast<uint32_t>(state.range(0)));
}
BENCHMARK(BM_PassRateOfManySleepingThreads)->Arg(1000)->Arg(10000)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// Sets this process's soft descriptor limit for the scope to the one a desktop starts
// programs with (1024), or leaves it. The hard one stays: a desktop's is 65,536 or more
// (`prlimit --nofile=1024:65536` before the private network, whose namespace can't raise it).
class DesktopDescriptorLimits {
public:
    explicit DesktopDescriptorLimits(bool set) {
        getrlimit(RLIMIT_NOFILE, &saved);
        rlimit const desktop{1024, saved.rlim_max};
        changed = set && setrlimit(RLIMIT_NOFILE, &desktop) == 0;
    }
    ~DesktopDescriptorLimits() {
        if (changed)
            setrlimit(RLIMIT_NOFILE, &saved);
    }
    DesktopDescriptorLimits(DesktopDescriptorLimits const&) = delete;
    DesktopDescriptorLimits& operator=(DesktopDescriptorLimits const&) = delete;

    bool changed = false;

private:
    rlimit saved{};
};

// Arguments: the rate, the number of waking threads and their period in milliseconds, the
// way (0 stops, 1 the kernel's samples), and whether the descriptor limits are a desktop's
// (1) or this shell's (0). The program's four threads and that many threads that wake every
// period for a short run, each of which the sampler by stops must stop again. Run as an
// ordinary user (`setpriv --reuid=65534 --regid=65534 --clear-groups sampling-bench`), the
// kernel's way has samples of the threads' user space only.
void BM_PassRateOfWakingThreads(benchmark::State& state) {
    test::SamplingTargetProcess target(
        0, {"--waking", std::to_string(state.range(1)), std::to_string(state.range(2))});
    DesktopDescriptorLimits const limits(state.range(4) != 0);
    if (state.range(4) != 0 && !limits.changed) {
        state.SkipWithError("the descriptor limits can't be set");
        return;
    }
    MeasurePassRates(state, target, static_cast<uint32_t>(state.range(0)),
                     state.range(3) == 0 ? Sampler::Way::Stops : Sampler::Way::PerfEvents);
}
BENCHMARK(BM_PassRateOfWakingThreads)
    ->Args({1000, 200, 50, 0, 0})
    ->Args({10000, 200, 50, 0, 0})
    ->Args({1000, 2000, 1000, 0, 0})
    ->Args({10000, 2000, 1000, 0, 0})
    ->Args({1000, 200, 50, 1, 0})
    ->Args({10000, 200, 50, 1, 0})
    ->Args({1000, 2000, 1000, 1, 0})
    ->Args({10000, 2000, 1000, 1, 0})
    ->Args({1000, 200, 50, 1, 1})
    ->Args({1000, 2000, 1000, 1, 1})
    ->Args({1000, 2000, 50, 1, 0})
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

// Argument: the number of threads that wake every second, sampled by the kernel's samples at
// 1 kHz under a desktop's descriptor limits. How long after the threads were added the first
// pass ends, how long until every thread is sampled by its events, the passes a second
// after that against those of a sampler of the Busy thread alone, and how long the sampler
// takes to go.
void BM_ManyThreadsByEvents(benchmark::State& state) {
    auto const numThreads = static_cast<uint64_t>(state.range(0));
    test::SamplingTargetProcess target(0, {"--waking", std::to_string(numThreads), "1000"});
    DesktopDescriptorLimits const limits(true);
    std::unique_ptr<ProcessHandleLinux> process = ProcessHandleLinux::Open(target.GetPID());
    if (!limits.changed || !target.IsRunning() || process == nullptr) {
        state.SkipWithError("the target didn't start or the descriptor limits can't be set");
        return;
    }
    using Clock = std::chrono::steady_clock;
    auto const seconds = [](Clock::duration duration) { return std::chrono::duration<double>(duration).count(); };
    auto const passesPerSecond = [&](Sampler& sampler) {
        std::unique_ptr<SampleTimer> const timer = SampleTimer::Create(1000);
        auto const start = Clock::now();
        uint64_t passes = 0;
        while (Clock::now() - start < std::chrono::seconds(5)) {
            sampler.SampleProcess()->Symbolicate(sampler.GetSymbolReader());
            ++passes;
            timer->WaitForNextTick();
        }
        return static_cast<double>(passes) / seconds(Clock::now() - start);
    };
    double const loadBefore = LoadAverage();
    for (auto _ : state) {
        std::vector<uint64_t> const threads = process->GetThreadIDs();
        auto const start = Clock::now();
        std::unique_ptr<Sampler> sampler =
            Sampler::Create(target.GetProcessInfo(), Sampler::StackWalk::CallFrames, Sampler::Way::PerfEvents, 1000);
        for (uint64_t tid : threads)
            sampler->AddThread(ThreadID(tid));
        sampler->SampleProcess();
        state.counters["first_pass_s"] = seconds(Clock::now() - start);
        while (sampler->GetNumThreadsByEvents() < sampler->GetNumSampledThreads() &&
               Clock::now() - start < std::chrono::seconds(60))
            sampler->SampleProcess();
        state.counters["all_by_events_s"] = seconds(Clock::now() - start);
        state.counters["by_events"] = static_cast<double>(sampler->GetNumThreadsByEvents());
        state.counters["threads"] = static_cast<double>(sampler->GetNumSampledThreads());
        state.counters["all_passes_per_s"] = passesPerSecond(*sampler);
        std::unique_ptr<Sampler> busy =
            Sampler::Create(target.GetProcessInfo(), Sampler::StackWalk::CallFrames, Sampler::Way::PerfEvents, 1000);
        busy->AddThread(ThreadID(target.busyThread));
        state.counters["busy_passes_per_s"] = passesPerSecond(*busy);
        state.counters["ratio"] = state.counters["all_passes_per_s"] / state.counters["busy_passes_per_s"];
        auto const end = Clock::now();
        sampler.reset();
        state.counters["destroy_ms"] = seconds(Clock::now() - end) * 1e3;
    }
    state.counters["load_before"] = loadBefore;
    state.counters["load_after"] = LoadAverage();
}
BENCHMARK(BM_ManyThreadsByEvents)->Arg(2000)->Arg(10000)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// The sampling server's statistics of its session, as text, and one number of them.
std::string SessionStats(IVeApiSamplingServer& server) {
    uint64_t size = 0;
    server.GetSessionStats(nullptr, size);
    std::string text(size, '\0');
    server.GetSessionStats(reinterpret_cast<char8_t*>(text.data()), size);
    return text;
}

double StatsNumber(std::string const& text, std::string const& key) {
    size_t const at = text.find("\"" + key + "\":");
    return at == std::string::npos ? 0.0 : std::strtod(text.c_str() + at + key.size() + 3, nullptr);
}

// Asks the server for a session of every thread of the process at the rate: its status, and
// in `answer` its text (the session's name, or why it was refused).
uint16_t PostSessionOfWholeProcess(IVeApiSamplingServer& server, uint64_t pid, uint32_t rateHz,
                                   std::string* answer = nullptr) {
    std::string const body = "{\"pid\":" + std::to_string(pid) + ",\"threadIDs\":[],\"foldRecursions\":true," +
                             "\"sampleRateHz\":" + std::to_string(rateHz) + "}";
    std::vector<char8_t> buffer(body.begin(), body.end());
    buffer.resize(256, 0);
    uint64_t size = buffer.size();
    uint16_t const status = server.PostSession(buffer.data(), size, nullptr);
    if (answer != nullptr)
        answer->assign(reinterpret_cast<char const*>(buffer.data()), std::min<uint64_t>(size, buffer.size()));
    return status;
}

// Argument: the number of threads that wake every second. A session of the whole program
// through the sampling server at 1 kHz: how long making it takes, how long until its first
// sample, its rate after 5 s, how long deleting it takes, and how long until the deleted
// session is gone whole (its output's bye and its rows finish beside, and the instance's end
// waits for them).
void BM_SessionOfManyThreads(benchmark::State& state) {
    test::SamplingTargetProcess target(0, {"--waking", std::to_string(state.range(0)), "1000"});
    DesktopDescriptorLimits const limits(true);
    if (!target.IsRunning()) {
        state.SkipWithError("the target didn't start");
        return;
    }
    using Clock = std::chrono::steady_clock;
    double const loadBefore = LoadAverage();
    for (auto _ : state) {
        auto instance = std::make_unique<Instance>();
        IVeApiSamplingServer& server = *instance->GetSamplingServer();
        uint64_t size = 0;
        server.GetProcesses(nullptr, size);
        auto const start = Clock::now();
        if (PostSessionOfWholeProcess(server, target.GetPID(), 1000) != 200) {
            state.SkipWithError("the session was refused");
            return;
        }
        state.counters["post_ms"] = std::chrono::duration<double>(Clock::now() - start).count() * 1e3;
        while (StatsNumber(SessionStats(server), "numSamples") < 1 && Clock::now() - start < std::chrono::seconds(60))
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        state.counters["first_sample_s"] = std::chrono::duration<double>(Clock::now() - start).count();
        std::this_thread::sleep_for(std::chrono::seconds(8));
        std::string const last = SessionStats(server);
        state.counters["achieved_hz"] = StatsNumber(last, "achievedRateHz");
        state.counters["by_events"] = StatsNumber(last, "numThreadsByEvents");
        state.counters["by_stops"] = StatsNumber(last, "numThreadsByStops");
        auto const end = Clock::now();
        server.DeleteSession();
        state.counters["delete_ms"] = std::chrono::duration<double>(Clock::now() - end).count() * 1e3;
        instance.reset();
        state.counters["gone_whole_ms"] = std::chrono::duration<double>(Clock::now() - end).count() * 1e3;
    }
    state.counters["load_before"] = loadBefore;
    state.counters["load_after"] = LoadAverage();
}
BENCHMARK(BM_SessionOfManyThreads)->Arg(2000)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// Asks the server for a session of the listed threads (every thread, when none) at the rate,
// without folding, as the viewer's sampler page asks by default.
uint16_t PostSessionOfThreads(IVeApiSamplingServer& server, uint64_t pid, std::vector<uint64_t> const& threads,
                              uint32_t rateHz, uint16_t* port) {
    std::string list;
    for (uint64_t tid : threads)
        list += (list.empty() ? "" : ",") + std::to_string(tid);
    std::string const body = "{\"pid\":" + std::to_string(pid) + ",\"threadIDs\":[" + list +
                             "],\"foldRecursions\":false,\"sampleRateHz\":" + std::to_string(rateHz) + "}";
    std::vector<char8_t> buffer(body.begin(), body.end());
    buffer.resize(body.size() + 64, 0);
    uint64_t size = buffer.size();
    return server.PostSession(buffer.data(), size, port);
}

// A viewer of a session's stream: connects to the port and reads everything the session sends
// until it says bye and closes.
class StreamReader {
public:
    explicit StreamReader(uint16_t port) {
        handle = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(port);
        if (handle < 0 || connect(handle, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0)
            return;
        reader = std::thread([this] {
            std::vector<char> buffer(1 << 20);
            for (ssize_t got; (got = read(handle, buffer.data(), buffer.size())) > 0;)
                bytesRead.fetch_add(static_cast<uint64_t>(got), std::memory_order_relaxed);
        });
    }
    // What the viewer has taken in so far.
    uint64_t GetBytesRead() const { return bytesRead.load(std::memory_order_relaxed); }
    ~StreamReader() {
        if (reader.joinable()) {
            shutdown(handle, SHUT_RDWR);
            reader.join();
        }
        if (handle >= 0)
            close(handle);
    }
    StreamReader(StreamReader const&) = delete;
    StreamReader& operator=(StreamReader const&) = delete;

private:
    int handle = -1;
    std::atomic<uint64_t> bytesRead{0};
    std::thread reader;
};

// What a session through the server showed over `seconds` while a viewer read its stream,
// read from its statistics once a second as the viewer's page reads them: how long until its
// first sample, its achieved rate over the seconds after the first (the mean of the rates
// shown), its stops a second after the first second and after the second, and the bytes a
// second its stream brought the viewer.
struct SessionSeen {
    double firstSampleSeconds = 0;
    double ratePerSecond = 0;
    double stopsPerSecond = 0;
    // From the third second on, once the first stops of thousands of threads, which may take
    // more than the first second, are over.
    double laterStopsPerSecond = 0;
    double streamBytesPerSecond = 0;
    // At its end: the threads the kernel sampled, and those sampled by stops.
    double byEvents = 0;
    double byStops = 0;
};

SessionSeen WatchSession(IVeApiSamplingServer& server, uint64_t pid, std::vector<uint64_t> const& threads,
                         int seconds) {
    using Clock = std::chrono::steady_clock;
    auto const start = Clock::now();
    uint16_t port = 0;
    if (PostSessionOfThreads(server, pid, threads, 1000, &port) != 200)
        return {};
    StreamReader const viewer(port);
    SessionSeen seen;
    while (StatsNumber(SessionStats(server), "numSamples") < 1 && Clock::now() - start < std::chrono::seconds(30))
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    seen.firstSampleSeconds = std::chrono::duration<double>(Clock::now() - start).count();
    double stopsAfterFirstSecond = 0;
    double stopsAfterSecondSecond = 0;
    double rates = 0;
    for (int second = 1; second <= seconds; ++second) {
        std::this_thread::sleep_until(start + std::chrono::seconds(second));
        std::string const stats = SessionStats(server);
        if (second == 1) {
            stopsAfterFirstSecond = StatsNumber(stats, "numStops");
            continue;
        }
        rates += StatsNumber(stats, "achievedRateHz");
        if (second == 2)
            stopsAfterSecondSecond = StatsNumber(stats, "numStops");
        if (second != seconds)
            continue;
        seen.stopsPerSecond = (StatsNumber(stats, "numStops") - stopsAfterFirstSecond) / (seconds - 1);
        seen.laterStopsPerSecond = (StatsNumber(stats, "numStops") - stopsAfterSecondSecond) / (seconds - 2);
        seen.streamBytesPerSecond = static_cast<double>(viewer.GetBytesRead()) / seconds;
        seen.byEvents = StatsNumber(stats, "numThreadsByEvents");
        seen.byStops = StatsNumber(stats, "numThreadsByStops");
    }
    seen.ratePerSecond = rates / (seconds - 1);
    server.DeleteSession();
    return seen;
}

// Argument: the number of threads that wake every 50 ms for a short run. A 20 s session at
// 1 kHz of the whole program through the sampling server, as the viewer makes it and reads its
// stream, started 2 s after the program, against a session of its Busy thread alone: the
// rates each achieved, their ratio, how soon the first sample came, the stops a second after
// the first second and from the third on, what the stream brought the viewer a second, and
// how many threads the kernel sampled and how many were stopped. A thread whose stack is as
// it was costs a pass little, so the rate depends on the threads that run. Run as an
// ordinary user too (`setpriv --reuid=65534 --regid=65534 --clear-groups sampling-bench`):
// threads beyond the user's locked memory are stopped.
void BM_ServerSessionOfManyWakingThreads(benchmark::State& state) {
    test::SamplingTargetProcess target(0, {"--waking", std::to_string(state.range(0)), "50"});
    if (!target.IsRunning()) {
        state.SkipWithError("the target didn't start");
        return;
    }
    std::this_thread::sleep_for(std::chrono::seconds(2));
    double const loadBefore = LoadAverage();
    for (auto _ : state) {
        Instance instance;
        IVeApiSamplingServer& server = *instance.GetSamplingServer();
        uint64_t size = 0;
        server.GetProcesses(nullptr, size);
        SessionSeen const all = WatchSession(server, target.GetPID(), {}, 20);
        SessionSeen const busy = WatchSession(server, target.GetPID(), {target.busyThread}, 5);
        if (all.ratePerSecond == 0 || busy.ratePerSecond == 0) {
            state.SkipWithError("a session was refused or took no sample");
            return;
        }
        state.counters["all_hz"] = all.ratePerSecond;
        state.counters["busy_hz"] = busy.ratePerSecond;
        state.counters["ratio"] = all.ratePerSecond / busy.ratePerSecond;
        state.counters["first_sample_s"] = all.firstSampleSeconds;
        state.counters["stops_per_s"] = all.stopsPerSecond;
        state.counters["stops_per_s_from_3s"] = all.laterStopsPerSecond;
        state.counters["stream_mb_per_s"] = all.streamBytesPerSecond / 1e6;
        state.counters["by_events"] = all.byEvents;
        state.counters["by_stops"] = all.byStops;
    }
    state.counters["load_before"] = loadBefore;
    state.counters["load_after"] = LoadAverage();
}
BENCHMARK(BM_ServerSessionOfManyWakingThreads)->Arg(1000)->Arg(2000)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// Argument: the number of cycles. A session of the whole of a 21-thread program (its four
// threads and 17 sleepers) made and deleted through the sampling server again and again, as
// a viewer that opens and closes sessions does: how long PostSession and DeleteSession take,
// the median, the 99th percentile and the largest. Each session runs for 50 ms.
// Run as an ordinary user too (`setpriv --reuid=65534 --regid=65534 --clear-groups`).
void BM_SessionCycles(benchmark::State& state) {
    test::SamplingTargetProcess target(17);
    if (!target.IsRunning()) {
        state.SkipWithError("the target didn't start");
        return;
    }
    using Clock = std::chrono::steady_clock;
    auto const nanosSince = [](Clock::time_point start) {
        return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count());
    };
    double const loadBefore = LoadAverage();
    for (auto _ : state) {
        Instance instance;
        IVeApiSamplingServer& server = *instance.GetSamplingServer();
        uint64_t size = 0;
        server.GetProcesses(nullptr, size);
        std::vector<uint64_t> posts;
        std::vector<uint64_t> deletes;
        for (int64_t cycle = 0; cycle < state.range(0); ++cycle) {
            auto const start = Clock::now();
            std::string answer;
            if (uint16_t const status = PostSessionOfWholeProcess(server, target.GetPID(), 10000, &answer);
                status != 200) {
                std::string const error =
                    "session " + std::to_string(cycle) + " was refused: " + std::to_string(status) + " " + answer;
                state.SkipWithError(error.c_str());
                return;
            }
            posts.push_back(nanosSince(start));
            while (Clock::now() - start < std::chrono::milliseconds(50))
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            auto const end = Clock::now();
            server.DeleteSession();
            deletes.push_back(nanosSince(end));
        }
        for (auto& [name, times] : {std::pair<char const*, std::vector<uint64_t>&>{"post", posts}, {"delete", deletes}}) {
            state.counters[std::string(name) + "_median_ms"] = Percentile(times, 0.5) * 1e-6;
            state.counters[std::string(name) + "_p99_ms"] = Percentile(times, 0.99) * 1e-6;
            state.counters[std::string(name) + "_max_ms"] = Percentile(times, 1.0) * 1e-6;
        }
    }
    state.counters["load_before"] = loadBefore;
    state.counters["load_after"] = LoadAverage();
}
BENCHMARK(BM_SessionCycles)->Arg(1000)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// The oversubscribed program: on two CPUs, 32 threads that each work 20 ms of CPU time and
// sleep 1 ms, and 2 threads of ordinary background work at SCHED_IDLE, which get a CPU only
// every few seconds. A forked child of this program, killed when this object goes. In a
// session of its own, it is a program started apart from the viewer (from another terminal,
// or the desktop): the scheduler weighs its threads as a group apart from the viewer's
// (autogroups). In this program's session, it is one started from the viewer's terminal: the
// 34 threads that want a CPU share one group's weight with the sampling thread.
class OversubscribedProgram {
public:
    static constexpr int kBusyThreads = 32;
    static constexpr int kIdleThreads = 2;

    explicit OversubscribedProgram(bool sessionOfItsOwn) {
        pid = fork();
        if (pid == 0) {
            if (sessionOfItsOwn)
                setsid();
            Run();
        }
    }
    ~OversubscribedProgram() {
        if (pid > 0)
            test::KillAndReap(pid);
    }
    uint64_t GetPID() const { return static_cast<uint64_t>(pid); }

private:
    static uint64_t ThreadCPUNanos() {
        timespec now{};
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
        return static_cast<uint64_t>(now.tv_sec) * 1'000'000'000 + static_cast<uint64_t>(now.tv_nsec);
    }
    static void* Busy(void*) {
        timespec const pause{0, 1'000'000};
        for (;;) {
            uint64_t const start = ThreadCPUNanos();
            while (ThreadCPUNanos() - start < 20'000'000) {
            }
            nanosleep(&pause, nullptr);
        }
    }
    static void* Idle(void*) {
        sched_param const none{.sched_priority = 0};
        pthread_setschedparam(pthread_self(), SCHED_IDLE, &none);
        for (volatile uint64_t spin = 0;;)
            spin = spin + 1;
    }
    [[noreturn]] static void Run() {
        cpu_set_t allowed;
        sched_getaffinity(0, sizeof(allowed), &allowed);
        cpu_set_t two;
        CPU_ZERO(&two);
        for (int cpu = 0, taken = 0; cpu < CPU_SETSIZE && taken < 2; ++cpu) {
            if (CPU_ISSET(cpu, &allowed)) {
                CPU_SET(cpu, &two);
                ++taken;
            }
        }
        sched_setaffinity(0, sizeof(two), &two);
        for (int i = 0; i < kBusyThreads + kIdleThreads; ++i) {
            pthread_t thread;
            pthread_create(&thread, nullptr, i < kBusyThreads ? Busy : Idle, nullptr);
        }
        for (;;)
            pause();
    }

    pid_t pid = -1;
};

// Arguments: the sessions, and whether the program runs in a session of its own (1) or in
// this program's (0). Sessions of 5 s at 1 kHz of the whole oversubscribed program through
// the sampling server, as the viewer makes them (run as root, as nobody with `setpriv
// --reuid=65534 --regid=65534 --clear-groups`, and with VESPANE_SAMPLER_WAY=stops): the time
// to each session's first sample, the longest time without a sample (from PostSession on),
// how long DeleteSession and PostSession take, and the real stops a second.
void BM_SessionOfAnOversubscribedProgram(benchmark::State& state) {
    OversubscribedProgram const program(state.range(1) != 0);
    using Clock = std::chrono::steady_clock;
    auto const seconds = [](Clock::duration span) { return std::chrono::duration<double>(span).count(); };
    double const loadBefore = LoadAverage();
    // Its threads start slowly beside those that already work on its two CPUs.
    std::string const tasks = "/proc/" + std::to_string(program.GetPID()) + "/task";
    auto const countThreads = [&] {
        std::error_code error;
        auto const listed = std::filesystem::directory_iterator(tasks, error);
        return error ? 0 : std::distance(std::filesystem::begin(listed), std::filesystem::end(listed));
    };
    while (countThreads() < 1 + OversubscribedProgram::kBusyThreads + OversubscribedProgram::kIdleThreads)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    for (auto _ : state) {
        Instance instance;
        IVeApiSamplingServer& server = *instance.GetSamplingServer();
        std::vector<uint64_t> deletes;
        std::vector<uint64_t> posts;
        double firstSampleMost = 0;
        double gapMost = 0;
        double stopsPerSecond = 0;
        double achieved = 0;
        for (int64_t session = 0; session < state.range(0); ++session) {
            uint64_t size = 0;
            server.GetProcesses(nullptr, size);
            auto const start = Clock::now();
            if (PostSessionOfWholeProcess(server, program.GetPID(), 1000) != 200) {
                state.SkipWithError("the session was refused");
                return;
            }
            posts.push_back(static_cast<uint64_t>(std::chrono::nanoseconds(Clock::now() - start).count()));
            double samples = 0;
            auto lastSample = start;
            std::optional<Clock::time_point> first;
            std::string stats;
            while (Clock::now() - start < std::chrono::seconds(5)) {
                stats = SessionStats(server);
                double const now = StatsNumber(stats, "numSamples");
                if (now > samples) {
                    auto const at = Clock::now();
                    if (!first)
                        first = at;
                    gapMost = std::max(gapMost, seconds(at - lastSample));
                    lastSample = at;
                    samples = now;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            gapMost = std::max(gapMost, seconds(Clock::now() - lastSample));
            firstSampleMost = std::max(firstSampleMost, first ? seconds(*first - start) : 5.0);
            stopsPerSecond += StatsNumber(stats, "numStops") / 5 / static_cast<double>(state.range(0));
            achieved += StatsNumber(stats, "achievedRateHz") / static_cast<double>(state.range(0));
            auto const end = Clock::now();
            server.DeleteSession();
            deletes.push_back(static_cast<uint64_t>(std::chrono::nanoseconds(Clock::now() - end).count()));
        }
        state.counters["first_sample_max_s"] = firstSampleMost;
        state.counters["no_sample_longest_s"] = gapMost;
        state.counters["achieved_hz"] = achieved;
        state.counters["stops_per_s"] = stopsPerSecond;
        state.counters["delete_median_ms"] = Percentile(deletes, 0.5) * 1e-6;
        state.counters["delete_p99_ms"] = Percentile(deletes, 0.99) * 1e-6;
        state.counters["post_p99_ms"] = Percentile(posts, 0.99) * 1e-6;
    }
    state.counters["load_before"] = loadBefore;
    state.counters["load_after"] = LoadAverage();
}
BENCHMARK(BM_SessionOfAnOversubscribedProgram)
    ->Args({6, 1})
    ->Args({6, 0})
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

// Starts a thread of the target with `command`, which it answers with `word` and the thread's
// identifier (into `tid`), and a sampler of that thread by the kernel's samples at `rateHz`.
// None, with the benchmark skipped, when either fails.
std::unique_ptr<Sampler> SampleNewThread(benchmark::State& state, test::SamplingTargetProcess& target,
                                         std::string const& command, std::string const& word, uint32_t rateHz,
                                         uint64_t& tid) {
    std::istringstream started(target.IsRunning() ? target.Ask(command) : std::string());
    std::string answered;
    started >> answered >> tid;
    std::unique_ptr<Sampler> sampler =
        answered == word ? Sampler::Create(target.GetProcessInfo(), Sampler::StackWalk::CallFrames,
                                           Sampler::Way::PerfEvents, rateHz)
                         : nullptr;
    if (sampler == nullptr || sampler->GetWay() != Sampler::Way::PerfEvents || !sampler->AddThread(ThreadID(tid))) {
        state.SkipWithError("the target didn't start or the kernel refuses perf events");
        return nullptr;
    }
    return sampler;
}

// The share of time the passes of `sampler`, one every millisecond, see a thread of the target
// in the first of two functions against the share it measured itself, as the target answers
// `question`: |seen - spent| in each of three windows of 2.5 s, the median and the largest,
// and the stops a window.
void MeasureShareErrors(benchmark::State& state, test::SamplingTargetProcess& target, Sampler& sampler, uint64_t tid,
                        char const* first, char const* second, std::string const& question) {
    sampler.SampleProcess();
    double const loadBefore = LoadAverage();
    for (auto _ : state) {
        std::vector<uint64_t> errors;
        double seen = 0;
        double spent = 0;
        double const stopsBefore = static_cast<double>(sampler.GetNumStops());
        for (int window = 0; window < 3; ++window) {
            test::Shares const shares =
                test::MeasureShares(target, sampler, tid, first, second, question, std::chrono::microseconds(1000));
            // In millionths, for the percentile.
            errors.push_back(static_cast<uint64_t>(std::abs(shares.seen - shares.spent) * 1e6));
            seen += shares.seen / 3;
            spent += shares.spent / 3;
        }
        state.counters["error_median"] = Percentile(errors, 0.5) * 1e-6;
        state.counters["error_max"] = Percentile(errors, 1.0) * 1e-6;
        state.counters["seen"] = seen;
        state.counters["spent"] = spent;
        state.counters["stops_per_window"] = (static_cast<double>(sampler.GetNumStops()) - stopsBefore) / 3;
    }
    state.counters["load_before"] = loadBefore;
    state.counters["load_after"] = LoadAverage();
}

// Arguments: how long a thread runs and then sleeps in each round, in microseconds, and the
// rate. The share of time a session sees the thread running, sampled by the kernel's samples,
// against the share it measured itself (MeasureShareErrors), as the tests measure it.
void BM_ShareOfShortBursts(benchmark::State& state) {
    test::SamplingTargetProcess target;
    uint64_t burster = 0;
    std::unique_ptr<Sampler> sampler =
        SampleNewThread(state, target, "burst " + std::to_string(state.range(0)) + " " + std::to_string(state.range(1)),
                        "burster", static_cast<uint32_t>(state.range(2)), burster);
    if (sampler == nullptr)
        return;
    MeasureShareErrors(state, target, *sampler, burster, "samplingtarget::BurstRun()", "samplingtarget::BurstSleep()",
                       "bursted");
}
BENCHMARK(BM_ShareOfShortBursts)
    ->Args({200, 800, 1000})
    ->Args({100, 900, 1000})
    ->Args({500, 500, 1000})
    ->Args({200, 800, 10000})
    ->Args({100, 900, 10000})
    ->Args({500, 500, 10000})
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

// Argument: the rate. The program's four threads and a pool of 64 threads, each of which works
// for about 100 us and then sleeps for about 20 ms in nanosleep, on a condition variable or in
// poll at random, sampled by the kernel's samples: the passes a second against those of a
// sampler of the Busy thread alone, and the stops a second, which the sampler of the pool
// makes to read threads that went to sleep somewhere new since their last copy of the stack.
void BM_PassRateOfAThreadPool(benchmark::State& state) {
    test::SamplingTargetProcess target(0, {"--pool", "64"});
    MeasurePassRates(state, target, static_cast<uint32_t>(state.range(0)), Sampler::Way::PerfEvents);
    state.counters["all_stops_per_s"] = state.counters["all_stops_per_pass"] * state.counters["all_passes_per_s"];
}
BENCHMARK(BM_PassRateOfAThreadPool)->Arg(1000)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// Arguments: how long a thread sleeps in each of two waits by turns, in microseconds. The share
// of time a session sees it in the first, sampled by the kernel's samples at 1 kHz, against the
// share it measured itself (MeasureShareErrors). Run as an ordinary
// user (`setpriv --reuid=65534 --regid=65534 --clear-groups sampling-bench`), the kernel's
// samples see the threads' user space only, and no sample of a sleep comes.
void BM_ShareOfTwoWaits(benchmark::State& state) {
    test::SamplingTargetProcess target;
    uint64_t alternator = 0;
    std::unique_ptr<Sampler> sampler = SampleNewThread(
        state, target, "alternate " + std::to_string(state.range(0)) + " " + std::to_string(state.range(1)),
        "alternator", 1000, alternator);
    if (sampler == nullptr)
        return;
    MeasureShareErrors(state, target, *sampler, alternator, "samplingtarget::AlternateWaitFirst()",
                       "samplingtarget::AlternateWaitSecond()", "alternated");
}
BENCHMARK(BM_ShareOfTwoWaits)
    ->Args({300, 2700})
    ->Args({2700, 300})
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

// Argument: the rate. Four threads each sleep on a primitive of their own (a futex with a
// time-out, ppoll, clock_nanosleep, a pipe's read) a hundred to a thousand times a second
// between runs of work, in phases of a second of known shares of work, sampled by the kernel's
// samples with a pass every millisecond for 12 s: how far the share of each phase the passes
// see each thread at work strays from the share the thread measured itself, in points (mean,
// median, largest, and how many of the phases stray more than 10; the largest is named, and
// phases in which no pass saw a thread are counted), and the stops a second.
// Run as an ordinary user too (`setpriv --reuid=65534 --regid=65534 --clear-groups
// sampling-bench`), whose kernel's samples see the threads' user space only.
void BM_SharesOfFourPrimitives(benchmark::State& state) {
    test::SamplingTargetProcess target;
    test::Primitives const primitives = target.IsRunning() ? test::StartPrimitives(target) : test::Primitives{};
    std::unique_ptr<Sampler> sampler =
        primitives.threads.size() == 4 ? Sampler::Create(target.GetProcessInfo(), Sampler::StackWalk::CallFrames,
                                                         Sampler::Way::PerfEvents, static_cast<uint32_t>(state.range(0)))
                                       : nullptr;
    if (sampler == nullptr || sampler->GetWay() != Sampler::Way::PerfEvents) {
        state.SkipWithError("the target didn't start or the kernel refuses perf events");
        return;
    }
    for (uint64_t tid : primitives.threads)
        sampler->AddThread(ThreadID(tid));
    sampler->SampleProcess();
    double const loadBefore = LoadAverage();
    for (auto _ : state) {
        uint64_t const stopsBefore = sampler->GetNumStops();
        auto const start = std::chrono::steady_clock::now();
        std::vector<test::PhaseShare> const shares = test::MeasurePrimitiveShares(
            target, *sampler, primitives, std::chrono::milliseconds(12'000), std::chrono::microseconds(1000));
        double const seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        std::vector<uint64_t> errors;
        double sum = 0;
        double over10 = 0;
        double unseen = 0;
        std::string worst;
        double worstPoints = -1;
        for (test::PhaseShare const& share : shares) {
            double const points = std::abs(share.seen - share.spent) * 100;
            unseen += share.looked ? 0 : 1;
            if (points > worstPoints) {
                worstPoints = points;
                worst = "thread " + std::to_string(share.thread) + " phase " + std::to_string(share.phase) + " seen " +
                        std::to_string(share.seen) + " spent " + std::to_string(share.spent);
            }
            errors.push_back(static_cast<uint64_t>(points * 1e6));
            sum += points;
            over10 += points > 10 ? 1 : 0;
        }
        if (errors.empty()) {
            state.SkipWithError("no phase was seen whole");
            return;
        }
        state.counters["phases"] = static_cast<double>(errors.size());
        state.counters["error_mean"] = sum / static_cast<double>(errors.size());
        state.counters["error_median"] = Percentile(errors, 0.5) * 1e-6;
        state.counters["error_max"] = Percentile(errors, 1.0) * 1e-6;
        state.counters["over_10"] = over10;
        state.counters["unseen"] = unseen;
        state.SetLabel("largest: " + worst);
        state.counters["stops_per_s"] = static_cast<double>(sampler->GetNumStops() - stopsBefore) / seconds;
    }
    state.counters["load_before"] = loadBefore;
    state.counters["load_after"] = LoadAverage();
}
BENCHMARK(BM_SharesOfFourPrimitives)->Arg(1000)->Arg(10000)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// A C++ file that takes a compiler seconds: a few hundred instantiations of the standard
// library's containers and algorithms, each over a type of its own.
std::string WriteHeavySource() {
    std::string const path = "/tmp/sampling-bench-heavy-" + std::to_string(getpid()) + ".cpp";
    std::ofstream source(path);
    source << "#include <algorithm>\n#include <map>\n#include <regex>\n#include <string>\n#include <vector>\n"
              "template <int N> struct Item { std::string name; int value = N; };\n"
              "template <int N> int Work(std::vector<std::string> const& words) {\n"
              "    std::map<std::string, std::vector<Item<N>>> groups;\n"
              "    for (auto const& word : words) groups[word].push_back({word});\n"
              "    std::vector<Item<N>> all;\n"
              "    for (auto& [key, items] : groups) all.insert(all.end(), items.begin(), items.end());\n"
              "    std::stable_sort(all.begin(), all.end(),\n"
              "                     [](auto const& a, auto const& b) { return a.name < b.name; });\n"
              "    std::regex const pattern(\"a+b\" + std::to_string(N));\n"
              "    return static_cast<int>(std::count_if(all.begin(), all.end(), [&](auto const& item) {\n"
              "        return std::regex_search(item.name, pattern); }));\n"
              "}\n";
    constexpr int kInstances = 400;
    source << "int Run(std::vector<std::string> const& words) {\n    int total = 0;\n";
    for (int i = 0; i < kInstances; ++i)
        source << "    total += Work<" << i << ">(words);\n";
    source << "    return total;\n}\n";
    return path;
}

// Passes per second of a session at 1 kHz (by the kernel's samples, as sessions take them)
// over a compiler at work on a large file: argument 0, clang (its driver compiles in its own
// process); 1, GCC's compiler of C++ proper (cc1plus), run without its driver. Each pass is
// named, as a session names it. A program of millions of addresses in hundreds of thousands
// of functions: the passes wait for the names of the code it runs through.
void BM_PassRateOfACompiler(benchmark::State& state) {
    std::string const source = WriteHeavySource();
    std::vector<std::string> const command =
        state.range(0) == 0
            ? std::vector<std::string>{"clang++", "-std=c++17", "-O1", "-c", source, "-o", "/dev/null"}
            : std::vector<std::string>{"/usr/lib/gcc/x86_64-linux-gnu/12/cc1plus", "-quiet", "-imultiarch",
                                       "x86_64-linux-gnu", "-D_GNU_SOURCE", "-std=c++17", "-O1", source, "-o",
                                       "/dev/null"};
    double const loadBefore = LoadAverage();
    double passes = 0;
    double seconds = 0;
    double cpuSeconds = 0;
    for (auto _ : state) {
        test::ChildProcess compiler(command);
        // It has mapped its libraries by then.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        std::unique_ptr<Sampler> sampler = Sampler::Create(compiler.GetProcessInfo(), Sampler::StackWalk::CallFrames,
                                                           Sampler::Way::PerfEvents, 1000);
        std::unique_ptr<ProcessHandleLinux> process = ProcessHandleLinux::Open(compiler.GetProcessInfo().id);
        if (sampler == nullptr || process == nullptr) {
            state.SkipWithError("the compiler didn't start");
            break;
        }
        for (uint64_t tid : process->GetThreadIDs())
            sampler->AddThread(ThreadID(tid));
        std::unique_ptr<SampleTimer> const timer = SampleTimer::Create(1000);
        auto const start = std::chrono::steady_clock::now();
        double const cpuStart = ThreadCPUSeconds();
        // While it compiles, for 5 s at most.
        while (std::chrono::steady_clock::now() - start < std::chrono::seconds(5)) {
            std::unique_ptr<Sample> const sample = sampler->SampleProcess();
            if (sample->GetNumStacks() == 0)
                break;  // it has ended
            sample->Symbolicate(sampler->GetSymbolReader());
            sample->FoldRecursions();
            ++passes;
            timer->WaitForNextTick();
        }
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        cpuSeconds += ThreadCPUSeconds() - cpuStart;
    }
    std::remove(source.c_str());
    state.counters["passes_per_s"] = seconds > 0 ? passes / seconds : 0;
    state.counters["share_of_rate"] = seconds > 0 ? passes / seconds / 1000 : 0;
    state.counters["sampler_cpu_pct"] = seconds > 0 ? 100 * cpuSeconds / seconds : 0;
    state.counters["seconds"] = seconds;
    state.counters["load_before"] = loadBefore;
    state.counters["load_after"] = LoadAverage();
}
BENCHMARK(BM_PassRateOfACompiler)->Arg(0)->Arg(1)->Iterations(3)->Unit(benchmark::kSecond)->UseRealTime();

// A CPU-bound Python loop that prints its process id, then every 100 ms the loops done and
// the time.
constexpr char const* kPythonLoop = R"(import os, time
print(os.getpid(), flush=True)
n = 0
last = time.monotonic()
while True:
    sum(range(1000))
    n += 1
    if n % 100 == 0:
        now = time.monotonic()
        if now - last >= 0.1:
            print(n, now, flush=True)
            last = now
)";

// The CPU time of a process's threads in seconds, from their scheduler statistics.
double RunSeconds(int pid) {
    double nanoseconds = 0;
    std::error_code error;
    for (auto const& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", error)) {
        double taskNanos = 0;
        std::ifstream(task.path() / "schedstat") >> taskNanos;
        nanoseconds += taskNanos;
    }
    return nanoseconds * 1e-9;
}

struct Throughput {
    double perSecond = 0;     // loops per second of the wall clock
    double perCPUSecond = 0;  // loops per second the loop ran on a CPU
};

// The Python loop's throughput over `seconds`, from half a second after now (its reports
// carry the monotonic clock's time, which is the steady clock's here); zeros when it didn't
// report.
Throughput MeasureLoops(test::ChildProcess& program, int pid, double seconds) {
    double const now =
        std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
    auto const report = [&](double after, double& loops, double& time) {
        for (;;) {
            std::istringstream line(program.ReadLine());
            if (!(line >> loops >> time))
                return false;
            if (time >= after)
                return true;
        }
    };
    double loops0 = 0;
    double time0 = 0;
    double loops1 = 0;
    double time1 = 0;
    if (!report(now + 0.5, loops0, time0))
        return {};
    double const run0 = RunSeconds(pid);
    if (!report(time0 + seconds, loops1, time1))
        return {};
    double const run1 = RunSeconds(pid);
    return {(loops1 - loops0) / (time1 - time0), run1 > run0 ? (loops1 - loops0) / (run1 - run0) : 0};
}

double Median(std::vector<double> values) {
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    size_t const middle = values.size() / 2;
    return values.size() % 2 == 1 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

// The program's throughput alone, sampled at 1 kHz and at 10 kHz, and under perf at 1 kHz
// and at 10 kHz with DWARF call graphs (software clock: the machine may have no hardware
// counters) attached to it. Argument 0: the program (0 the Python loop, 1 one pair of threads
// passing a byte over pipes, 2 four pairs, 3 a pool of 64 threads that work briefly and sleep
// about 20 ms in three ways, whose throughput is the rounds of work); argument 1: the rounds. One program a round takes
// every variant by turns, starting with another each round, so that the turns of a round
// differ only in what samples the program, not in where a fresh start put its memory. Twelve
// rounds for the loop: on a virtual machine its speed alone may vary by a third from one
// second to the next. Each variant's throughput is taken
// as a share of the "alone" turn of its own round, and the median of those shares reported,
// so that a drift of the machine's speed over the run weighs on every variant alike.
void BM_CostToTheSampledProgram(benchmark::State& state) {
    constexpr int kVariants = 7;
    int const rounds = static_cast<int>(state.range(1));
    char const* const names[kVariants] = {"alone",     "sampler_1kHz",        "sampler_10kHz",       "perf_1kHz",
                                          "sampler_events_1kHz", "sampler_events_10kHz", "perf_10kHz"};
    auto const isSampler = [](int variant) { return variant == 1 || variant == 2 || variant == 4 || variant == 5; };
    auto const isPerf = [](int variant) { return variant == 3 || variant == 6; };
    std::vector<std::string> const program =
        state.range(0) == 0   ? std::vector<std::string>{"python3", "-c", kPythonLoop}
        : state.range(0) == 3 ? std::vector<std::string>{KESH_SAMPLING_TARGET, "--pool", "64", "--rounds"}
                              : std::vector<std::string>{KESH_SAMPLING_TARGET, "--pipes",
                                                         state.range(0) == 1 ? "1" : "4"};
    std::vector<double> loopsPerSecond[kVariants];
    std::vector<double> loopsPerCPUSecond[kVariants];
    std::vector<double> shareOfAlone[kVariants];
    std::vector<double> cpuShareOfAlone[kVariants];
    std::vector<uint64_t> stopNanos[kVariants];
    double samplerCPUSeconds[kVariants] = {};
    double samplerSeconds[kVariants] = {};
    std::string const perfData = "/tmp/sampling-bench-perf-" + std::to_string(getpid()) + ".data";
    // perf's output goes however the run ends, also when it is cut short.
    struct RemoveOnExit {
        std::string const& path;
        ~RemoveOnExit() {
            std::remove(path.c_str());
            std::remove((path + ".old").c_str());
        }
    } const removePerfData{perfData};
    double const loadBefore = LoadAverage();
    for (auto _ : state) {
        for (int round = 0; round < rounds; ++round) {
            Throughput measured[kVariants];
            test::ChildProcess child(program);
            // Python takes seconds to start on a busy machine.
            std::string pidLine;
            for (int attempt = 0; attempt < 6 && pidLine.empty(); ++attempt)
                pidLine = child.ReadLine();
            int const pid = std::atoi(pidLine.c_str());
            if (pid <= 0) {
                state.SkipWithError("the program didn't start");
                return;
            }
            for (int turn = 0; turn < kVariants; ++turn) {
                int const variant = (round + turn) % kVariants;
                std::unique_ptr<test::ChildProcess> perf;
                if (isPerf(variant)) {
                    // perf keeps an output it finds as "<name>.old".
                    std::remove(perfData.c_str());
                    // perf takes a second or more to open its events on a busy machine: they
                    // start disabled, and the measure waits until perf says it has enabled them
                    // (its commands come on its input, its answers on its output).
                    perf = std::make_unique<test::ChildProcess>(std::vector<std::string>{
                        "perf", "record", "-q", "-D", "-1", "--control", "fd:0,1", "-e", "cpu-clock", "-F",
                        variant == 3 ? "1000" : "10000", "--call-graph", "dwarf", "-o", perfData, "-p",
                        std::to_string(pid)});
                    if (!perf->WriteLine("enable") || perf->ReadLine() != "ack") {
                        state.SkipWithError("perf didn't start");
                        return;
                    }
                }
                std::atomic<bool> sampling{isSampler(variant)};
                std::thread sampler;
                if (sampling) {
                    ProcessInfo info;
                    info.id = static_cast<uint64_t>(pid);
                    info.profilable = true;
                    uint32_t const rate = variant == 1 || variant == 4 ? 1000 : 10000;
                    Sampler::Way const way =
                        variant == 4 || variant == 5 ? Sampler::Way::PerfEvents : Sampler::Way::Stops;
                    std::vector<uint64_t>* const stops = &stopNanos[variant];
                    double* const cpuSeconds = &samplerCPUSeconds[variant];
                    double* const seconds = &samplerSeconds[variant];
                    sampler = std::thread([&sampling, info, rate, way, stops, cpuSeconds, seconds] {
                        std::unique_ptr<Sampler> walker =
                            Sampler::Create(info, Sampler::StackWalk::CallFrames, way, rate);
                        if (walker == nullptr)
                            return;
                        if (std::unique_ptr<ProcessHandleLinux> process = ProcessHandleLinux::Open(info.id)) {
                            for (uint64_t tid : process->GetThreadIDs())
                                walker->AddThread(ThreadID(tid));
                        }
                        // The first pass reads the program's symbols and call-frame rules.
                        walker->SampleProcess()->Symbolicate(walker->GetSymbolReader());
                        stopTimes = stops;
                        Sampler::SetStopHookForTesting(RecordStop);
                        std::unique_ptr<SampleTimer> const timer = SampleTimer::Create(rate);
                        double const cpuStart = ThreadCPUSeconds();
                        auto const start = std::chrono::steady_clock::now();
                        while (sampling.load()) {
                            std::unique_ptr<Sample> const sample = walker->SampleProcess();
                            sample->Symbolicate(walker->GetSymbolReader());
                            sample->FoldRecursions();
                            timer->WaitForNextTick();
                        }
                        Sampler::SetStopHookForTesting(nullptr);
                        stopTimes = nullptr;
                        *cpuSeconds += ThreadCPUSeconds() - cpuStart;
                        *seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
                    });
                }
                measured[variant] = MeasureLoops(child, pid, 2.0);
                sampling = false;
                if (sampler.joinable())
                    sampler.join();
                perf.reset();
                std::error_code noFile;
                if (isPerf(variant) && std::filesystem::file_size(perfData, noFile) == 0) {
                    state.SkipWithError("perf recorded nothing");
                    return;
                }
                if (measured[variant].perSecond <= 0) {
                    state.SkipWithError("the program stopped reporting");
                    return;
                }
                loopsPerSecond[variant].push_back(measured[variant].perSecond);
                loopsPerCPUSecond[variant].push_back(measured[variant].perCPUSecond);
            }
            for (int variant = 1; variant < kVariants; ++variant) {
                shareOfAlone[variant].push_back(100 * measured[variant].perSecond / measured[0].perSecond);
                if (measured[0].perCPUSecond > 0)
                    cpuShareOfAlone[variant].push_back(100 * measured[variant].perCPUSecond / measured[0].perCPUSecond);
            }
        }
    }
    // On a busy machine the loop's share of a CPU varies by far more than sampling costs it:
    // loops per second it ran on a CPU show the cost apart from that share, but not the time
    // it was held stopped.
    for (int variant = 0; variant < kVariants; ++variant) {
        std::string const name = names[variant];
        state.counters[name + "_loops_per_s"] = Median(loopsPerSecond[variant]);
        state.counters[name + "_loops_per_cpu_s"] = Median(loopsPerCPUSecond[variant]);
        if (variant == 0)
            continue;
        state.counters[name + "_pct_of_alone"] = Median(shareOfAlone[variant]);
        state.counters[name + "_pct_of_alone_min"] =
            *std::min_element(shareOfAlone[variant].begin(), shareOfAlone[variant].end());
        state.counters[name + "_pct_of_alone_max"] =
            *std::max_element(shareOfAlone[variant].begin(), shareOfAlone[variant].end());
        state.counters[name + "_cpu_pct_of_alone"] = Median(cpuShareOfAlone[variant]);
        if (isSampler(variant)) {
            state.counters[name + "_stop_median_us"] = Percentile(stopNanos[variant], 0.5) * 1e-3;
            state.counters[name + "_stops_per_s"] =
                samplerSeconds[variant] > 0 ? static_cast<double>(stopNanos[variant].size()) / samplerSeconds[variant] : 0;
            state.counters[name + "_sampler_cpu_pct"] =
                samplerSeconds[variant] > 0 ? 100 * samplerCPUSeconds[variant] / samplerSeconds[variant] : 0;
        }
    }
    state.counters["sampler_1kHz_minus_perf_points"] =
        state.counters["sampler_1kHz_pct_of_alone"] - state.counters["perf_1kHz_pct_of_alone"];
    state.counters["sampler_events_1kHz_minus_perf_points"] =
        state.counters["sampler_events_1kHz_pct_of_alone"] - state.counters["perf_1kHz_pct_of_alone"];
    state.counters["sampler_events_10kHz_minus_perf_points"] =
        state.counters["sampler_events_10kHz_pct_of_alone"] - state.counters["perf_10kHz_pct_of_alone"];
    // Per CPU second, as a program that sleeps half the time (a pair passing bytes) is measured.
    state.counters["sampler_events_1kHz_cpu_minus_perf_points"] =
        state.counters["sampler_events_1kHz_cpu_pct_of_alone"] - state.counters["perf_1kHz_cpu_pct_of_alone"];
    state.counters["sampler_events_10kHz_cpu_minus_perf_points"] =
        state.counters["sampler_events_10kHz_cpu_pct_of_alone"] - state.counters["perf_10kHz_cpu_pct_of_alone"];
    state.counters["load_before"] = loadBefore;
    state.counters["load_after"] = LoadAverage();
}
BENCHMARK(BM_CostToTheSampledProgram)
    ->Args({0, 12})
    ->Args({1, 6})
    ->Args({2, 6})
    ->Args({3, 6})
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

}  // namespace
}  // namespace kesh
