// Cost of sampling another process: one pass (stop, walk, resume) over 1 and 8 threads that
// sleep at the bottom of a ten-deep recursion, or over one thread that runs, and the
// symbolication of one such stack with a cold and with a warm cache.

#include "VeApi/Internal/Sampling/Native/Linux/SymbolReaderELF.h"
#include "VeApi/Internal/Sampling/Sampler/Sample.h"
#include "VeApi/Internal/Sampling/Sampler/Sampler.h"
#include "VeApi/tests/SamplingTargetProcess.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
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

}  // namespace
}  // namespace kesh
