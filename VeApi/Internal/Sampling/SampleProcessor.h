#pragma once

#include "VeApi/Internal/Identifiers.h"
#include "kesh-core/String.h"
#include "kesh-core/ThreadID.h"
#include "kesh-core/Time.h"

#include <cstdint>
#include <optional>
#include <unordered_map>
#include <vector>

namespace kesh {

class Instance;
class ProcessMonitor;
class Sample;
class ThreadInfo;
struct Symbol;

// Records the samples of a sampling session on the instance as if the sampled process were
// instrumented: each sampled thread becomes an activity channel with a counter of its CPU
// use, and each function on its stack an open recurring activity named after the function,
// nested by depth. Between two samples only the frames that changed produce records.
//
// Used by the session thread alone; no lock.
class SampleProcessor {
public:
    explicit SampleProcessor(Instance& owner);
    // Stops every open frame (as StopAllOpenFrames), then removes every thread's channel and
    // counter.
    ~SampleProcessor();
    SampleProcessor(SampleProcessor const&) = delete;
    SampleProcessor& operator=(SampleProcessor const&) = delete;

    // Records one symbolicated sample, every record at one time read here. A thread whose
    // stack holds the same symbols as when its frames were last recorded, as a thread that
    // has slept since has, costs little: its frames stay as they are, which recording them
    // again would leave them, and its counter gets a value only where the monitor's
    // changed. One the sampler carried from the sample before (Sample::IsCarried), named by
    // a reader that forgot nothing since, isn't even compared, and is found by its place on
    // the sampler's list. A thread without a stack in it keeps its row as it was while the
    // monitor lists it; one the monitor no longer lists has ended and loses its channel and
    // counter (should its number come back, it gets new ones).
    void ProcessSample(Sample const& sample, ProcessMonitor const& monitor);
    // Stops the open frames of every thread, innermost first, at the last sample's time, so
    // that every output (a trace file writes an activity only when it stops) keeps them;
    // the rows stay. Call when the session ends, while its outputs still run.
    void StopAllOpenFrames();

private:
    struct OpenFrame {
        uint32_t recurringActivityID;
        uint64_t activityID;
    };

    struct PerThreadMetrics {
        explicit PerThreadMetrics(ThreadID id) : threadID(id) {}

        ThreadID threadID;
        uint16_t channelID = kInvalidID;
        uint16_t counterID = kInvalidID;
        // The number of the last sample that held the thread's stack.
        uint64_t lastSample = 0;
        // Where the monitor listed the thread when last looked for: mostly still there.
        size_t monitorIndex = SIZE_MAX;
        // The value the counter was last set to; none before the first.
        std::optional<float> counterValue;
        // Whether the symbols of that stack are those of the open frames (lastingSymbols):
        // then the same addresses in the next sample, named by a reader that forgot nothing,
        // are too.
        bool framesOfLastSample = false;
        // The symbols of the stack the open frames were made from, where the reader keeps
        // them all (Sample::SymbolsLast); empty otherwise. A stack of the very same symbols
        // would give the very same frames.
        std::vector<Symbol const*> lastingSymbols;
        // Outermost first: entry i is the activity open at depth i on the channel. Out of
        // line, so that the entries of thousands of threads, whose fields above a pass reads
        // of every thread, lie side by side.
        std::vector<OpenFrame> openFrames;
    };

    // The thread's entry, with its channel and counter made on first sight. They are named
    // after the thread as the monitor knows it then, else "Thread <id>", and keep that name.
    PerThreadMetrics& FindOrCreateThreadMetrics(ThreadID thread, ProcessMonitor const& monitor);
    void PrefetchThreadMetrics(Sample const& sample, size_t stack) const;
    // As FindOrCreateThreadMetrics, first at the thread's place on the sampler's list.
    PerThreadMetrics& FindOrCreateThreadMetrics(Sample const& sample, size_t stack, ProcessMonitor const& monitor);
    // The monitor's entry of the thread, first where it was when last looked for; null when
    // the monitor doesn't list it.
    static ThreadInfo const* FindThreadInfo(PerThreadMetrics& metrics, ProcessMonitor const& monitor);
    // Keyed by what tells a function: its start address with its module and name, so that
    // code loaded where another function was gets an activity of its own. Every unresolved
    // frame (start 0) maps to the one recurring activity of the first unresolved frame met.
    uint32_t FindOrCreateActivityID(Symbol const& symbol);
    void StopOpenFrames(PerThreadMetrics& metrics, size_t keep, Time time);
    // Makes the thread's open frames those of its stack in the sample.
    void RecordFrames(PerThreadMetrics& metrics, Sample const& sample, size_t stack, Time time);

    struct FunctionActivity {
        String module;
        String name;
        uint32_t recurringActivityID;
    };

    Instance& instance;
    // By start address: the functions that started there, most often one.
    std::unordered_map<uint64_t, std::vector<FunctionActivity>> activityIDs;
    // The time of the last sample's records, and the samples processed, the last included.
    Time lastSampleTime;
    uint64_t numSamples = 0;
    // In the order in which the threads were first seen.
    std::vector<PerThreadMetrics> threads;
    // Where each thread is in `threads`: a pass looks up every thread of the process.
    std::unordered_map<uint64_t, size_t> threadIndices;
    // By place on the sampler's list, where the thread there was in `threads` at its last
    // sample: found again without a lookup while the list and `threads` keep their order.
    std::vector<size_t> indicesByListPlace;
};

}  // namespace kesh
