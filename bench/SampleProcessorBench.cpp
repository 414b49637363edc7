// The cost of recording one sample of a sampling session: at the default rate a session has
// 100 us per cycle for sampling, symbolication and this.
#include "VeApi/Instance.h"
#include "VeApi/Internal/Sampling/Monitor/ProcessMonitor.h"
#include "VeApi/Internal/Sampling/SampleProcessor.h"
#include "VeApi/Internal/Sampling/Sampler/Sample.h"
#include "VeApi/Internal/Sampling/Sampler/SymbolReader.h"

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

namespace kesh {
namespace {

constexpr uint64_t kFunctionSize = 0x100;

// Every address lies in a function named after its start.
class FakeSymbolReader final : public SymbolReader {
public:
    Symbol LookupSymbol(uint64_t address) override {
        uint64_t const start = address & ~(kFunctionSize - 1);
        return Symbol{start, start + kFunctionSize, String("Function" + std::to_string(start)), "bench"};
    }
};

class FakeProcessMonitor final : public ProcessMonitor {
public:
    FakeProcessMonitor() : ProcessMonitor(ProcessInfo{}, ThreadInfoAspect::CPUUsage) {}
    void Update() override {}
};

// A sample of `numThreads` stacks of `depth` frames; `variant` changes the innermost frame.
std::unique_ptr<Sample> MakeSample(SymbolReader& reader, int numThreads, int depth, uint64_t variant) {
    auto sample = std::make_unique<Sample>();
    for (int thread = 0; thread < numThreads; ++thread) {
        std::vector<uint64_t> addresses;
        for (int frame = 0; frame < depth; ++frame)
            addresses.push_back((static_cast<uint64_t>(frame) + 1) * kFunctionSize + 0x10);
        addresses.back() += variant * 1000 * kFunctionSize;
        sample->SetThreadAddresses(ThreadID(static_cast<uint64_t>(thread) + 1), addresses);
    }
    sample->Symbolicate(reader);
    return sample;
}

// The same stacks every cycle: only the CPU counters are set.
void BM_ProcessUnchangedSample(benchmark::State& state) {
    Instance instance;
    FakeSymbolReader reader;
    FakeProcessMonitor monitor;
    SampleProcessor processor(instance);
    std::unique_ptr<Sample> const sample = MakeSample(reader, static_cast<int>(state.range(0)), 32, 0);
    for (auto _ : state)
        processor.ProcessSample(*sample, monitor);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ProcessUnchangedSample)->Arg(1)->Arg(16);

// The innermost frame of every thread changes every cycle: one stop and one start each.
void BM_ProcessSampleWithNewInnermostFrame(benchmark::State& state) {
    Instance instance;
    FakeSymbolReader reader;
    FakeProcessMonitor monitor;
    SampleProcessor processor(instance);
    int const numThreads = static_cast<int>(state.range(0));
    std::unique_ptr<Sample> const samples[] = {MakeSample(reader, numThreads, 32, 0),
                                               MakeSample(reader, numThreads, 32, 1)};
    size_t cycle = 0;
    for (auto _ : state)
        processor.ProcessSample(*samples[cycle++ & 1], monitor);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ProcessSampleWithNewInnermostFrame)->Arg(1)->Arg(16);

}  // namespace
}  // namespace kesh
