#include "VeApi/Internal/Sampling/SampleProcessor.h"

#include "VeApi/Instance.h"
#include "VeApi/Internal/RecurringActivityTable.h"
#include "VeApi/Internal/Sampling/Monitor/ProcessMonitor.h"
#include "VeApi/Internal/Sampling/Sampler/FixedVector.h"
#include "VeApi/Internal/Sampling/Sampler/Sample.h"
#include "VeApi/Internal/Sampling/Sampler/StackWalker.h"
#include "VeApi/Internal/Sampling/Sampler/Symbol.h"

#include <algorithm>
#include <string>

namespace kesh {
namespace {

// Threads a session keeps without growing its list.
constexpr size_t kThreadsWithoutAllocation = 16;
// How many stacks ahead a pass fetches the entry of a thread it will find at its place on the
// sampler's list: the entries of thousands of threads are mostly not in the cache.
constexpr size_t kPrefetchDistance = 4;

}  // namespace

SampleProcessor::SampleProcessor(Instance& owner) : instance(owner) {
    threads.reserve(kThreadsWithoutAllocation);
}

SampleProcessor::~SampleProcessor() {
    StopAllOpenFrames();
    for (PerThreadMetrics const& metrics : threads) {
        instance.RemoveActivityChannel(metrics.channelID);
        instance.RemoveCounter(metrics.counterID);
    }
}

void SampleProcessor::ProcessSample(Sample const& sample, ProcessMonitor const& monitor) {
    Time const time = Time::Now();
    lastSampleTime = time;
    ++numSamples;
    bool const keptSymbols = sample.KeptSymbolsOfSampleBefore();
    for (size_t stack = 0; stack < sample.GetNumStacks(); ++stack) {
        PrefetchThreadMetrics(sample, stack + kPrefetchDistance);
        PerThreadMetrics& metrics = FindOrCreateThreadMetrics(sample, stack, monitor);
        // The very addresses of the sample before, named as they were then, are the symbols
        // of the open frames.
        bool const carried = keptSymbols && sample.IsCarried(stack) && metrics.lastSample + 1 == numSamples &&
                             metrics.framesOfLastSample;
        metrics.lastSample = numSamples;
        if (!carried) {
            auto const& symbols = sample.GetSymbolStack(stack);
            bool const unchanged = !metrics.lastingSymbols.empty() &&
                                   metrics.lastingSymbols.size() == symbols.size() &&
                                   std::equal(symbols.begin(), symbols.end(), metrics.lastingSymbols.begin());
            if (!unchanged)
                RecordFrames(metrics, sample, stack, time);
            metrics.framesOfLastSample = !metrics.lastingSymbols.empty();
        }

        // The monitor's figure changes only where it looked again, some twenty times a second:
        // a counter keeps its value until the next, so only a new one goes out.
        ThreadInfo const* const info = FindThreadInfo(metrics, monitor);
        float const percent = info ? info->GetCPUUsage() * 100.0f : 0.0f;
        if (metrics.counterValue != percent) {
            instance.SetCounterValue(metrics.counterID, percent, time);
            metrics.counterValue = percent;
        }
    }

    // A thread without a stack in this sample has ended, or couldn't be stopped this time (it
    // was slow to stop, or another tracer held it). While the monitor still lists it, its row
    // stays as it was; only a thread that has ended loses it. Where every thread has its
    // stack in the sample (one each), none is looked for.
    size_t const numThreads = threads.size();
    for (size_t index = sample.GetNumStacks() < numThreads ? numThreads : 0; index-- > 0;) {
        PerThreadMetrics& metrics = threads[index];
        if (metrics.lastSample == numSamples || monitor.FindThreadInfo(metrics.threadID) != nullptr)
            continue;
        StopOpenFrames(metrics, 0, time);
        instance.RemoveActivityChannel(metrics.channelID);
        instance.RemoveCounter(metrics.counterID);
        threads.erase(threads.begin() + static_cast<std::ptrdiff_t>(index));
    }
    if (threads.size() != numThreads) {
        threadIndices.clear();
        for (size_t index = 0; index < threads.size(); ++index)
            threadIndices.emplace(threads[index].threadID.GetNumber(), index);
    }
}

void SampleProcessor::StopAllOpenFrames() {
    for (PerThreadMetrics& metrics : threads) {
        StopOpenFrames(metrics, 0, lastSampleTime);
        metrics.lastingSymbols.clear();
        metrics.framesOfLastSample = false;
    }
}

void SampleProcessor::RecordFrames(PerThreadMetrics& metrics, Sample const& sample, size_t stack, Time time) {
    auto const& symbols = sample.GetSymbolStack(stack);
    FixedVector<uint32_t, kMaxStackDepth> frames;
    for (Symbol const* symbol : symbols)
        frames.PushBack(FindOrCreateActivityID(*symbol));

    // The frames both stacks share from the outermost on stay open.
    size_t common = 0;
    while (common < metrics.openFrames.size() && common < frames.size() &&
           metrics.openFrames[common].recurringActivityID == frames[common])
        ++common;
    StopOpenFrames(metrics, common, time);
    for (size_t depth = common; depth < frames.size(); ++depth) {
        uint64_t const activityID = instance.StartActivity(metrics.channelID, frames[depth], time);
        metrics.openFrames.push_back({frames[depth], activityID});
    }

    metrics.lastingSymbols.clear();
    if (sample.SymbolsLast(stack))
        metrics.lastingSymbols.assign(symbols.begin(), symbols.end());
}

void SampleProcessor::PrefetchThreadMetrics(Sample const& sample, size_t stack) const {
    if (stack >= sample.GetNumStacks())
        return;
    uint32_t const place = sample.GetListPlace(stack);
    if (place < indicesByListPlace.size() && indicesByListPlace[place] < threads.size())
        __builtin_prefetch(&threads[indicesByListPlace[place]]);
}

SampleProcessor::PerThreadMetrics& SampleProcessor::FindOrCreateThreadMetrics(Sample const& sample, size_t stack,
                                                                               ProcessMonitor const& monitor) {
    ThreadID const thread = sample.GetStackThreadID(stack);
    uint32_t const place = sample.GetListPlace(stack);
    if (place == Sample::kNoListPlace)
        return FindOrCreateThreadMetrics(thread, monitor);
    if (place < indicesByListPlace.size()) {
        size_t const index = indicesByListPlace[place];
        if (index < threads.size() && threads[index].threadID == thread)
            return threads[index];
    } else {
        indicesByListPlace.resize(place + 1, SIZE_MAX);
    }
    PerThreadMetrics& metrics = FindOrCreateThreadMetrics(thread, monitor);
    indicesByListPlace[place] = static_cast<size_t>(&metrics - threads.data());
    return metrics;
}

SampleProcessor::PerThreadMetrics& SampleProcessor::FindOrCreateThreadMetrics(ThreadID thread,
                                                                               ProcessMonitor const& monitor) {
    if (auto found = threadIndices.find(thread.GetNumber()); found != threadIndices.end())
        return threads[found->second];

    String name = "Thread " + std::to_string(thread.GetNumber());
    if (ThreadInfo const* info = monitor.FindThreadInfo(thread); info != nullptr && !info->GetName().IsEmpty())
        name = info->GetName();
    threadIndices.emplace(thread.GetNumber(), threads.size());
    PerThreadMetrics& metrics = threads.emplace_back(thread);
    metrics.channelID = instance.AddActivityChannel(name.GetView(), 0);
    metrics.counterID = instance.AddCounter("%CPU " + name.GetStdString(), 0);
    return metrics;
}

ThreadInfo const* SampleProcessor::FindThreadInfo(PerThreadMetrics& metrics, ProcessMonitor const& monitor) {
    std::vector<ThreadInfo> const& listed = monitor.GetThreads();
    if (metrics.monitorIndex < listed.size() && listed[metrics.monitorIndex].GetID() == metrics.threadID)
        return &listed[metrics.monitorIndex];
    ThreadInfo const* const info = monitor.FindThreadInfo(metrics.threadID);
    metrics.monitorIndex = info != nullptr ? static_cast<size_t>(info - listed.data()) : SIZE_MAX;
    return info;
}

uint32_t SampleProcessor::FindOrCreateActivityID(Symbol const& symbol) {
    std::vector<FunctionActivity>& functions = activityIDs[symbol.start];
    for (FunctionActivity const& function : functions) {
        if (symbol.start == 0 || (function.name == symbol.name && function.module == symbol.module))
            return function.recurringActivityID;
    }
    uint32_t const id = RecurringActivityTable::Instance().AddEntry(symbol.name.GetView(), 0);
    functions.push_back({symbol.module, symbol.name, id});
    return id;
}

void SampleProcessor::StopOpenFrames(PerThreadMetrics& metrics, size_t keep, Time time) {
    // Innermost first, as nested activities end.
    while (metrics.openFrames.size() > keep) {
        instance.StopActivity(metrics.openFrames.back().activityID, time);
        metrics.openFrames.pop_back();
    }
}

}  // namespace kesh
