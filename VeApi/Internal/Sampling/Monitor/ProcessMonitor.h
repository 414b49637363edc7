#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <unordered_map>
#include <vector>

#include "VeApi/Internal/Sampling/Flags.h"
#include "VeApi/Internal/Sampling/Monitor/ProcessInfo.h"
#include "VeApi/Internal/Sampling/Monitor/ThreadInfo.h"
#include "VeApi/Internal/Sampling/Sampler/Sampler.h"

namespace kesh {

// Follows the threads of one process: their identifiers, names, CPU use and, with the
// location aspect, the function each one is in. No lock: one thread at a time.
class ProcessMonitor {
public:
    // One thread's CPU measurements, in microseconds, and its smoothed use of one core.
    struct ThreadCPURecord {
        uint64_t time = 0;     // monotonic time of the last measurement; 0 before the first
        uint64_t cpuTime = 0;  // the thread's user plus system time then
        uint64_t carry = 0;    // CPU time beyond the last interval, counted in the next one
        float smoothed = 0.0f;

        // Folds in a measurement. The raw use of an interval never exceeds one core: time
        // beyond it is carried into the next interval. The smoothing weight grows with the
        // interval, 2 / (1 s / elapsed + 1), and is capped at 1 for intervals over a
        // second, where it would otherwise overshoot to below 0 or above one core.
        void AddMeasurement(uint64_t now, uint64_t threadCPUTime);
    };

    // Empty for a process that isn't profilable. With the location aspect, a monitor whose
    // sampler can't be made reports every location as "Unknown".
    static std::unique_ptr<ProcessMonitor> Create(ProcessInfo const& process, Flags<ThreadInfoAspect> aspects);
    virtual ~ProcessMonitor();

    // Rebuilds the thread list.
    virtual void Update() = 0;

    ProcessInfo const& GetMonitoredProcess() const { return process; }
    std::vector<ThreadInfo> const& GetThreads() const { return threads; }
    // Null when the thread isn't on the list; valid until the next update.
    ThreadInfo const* FindThreadInfo(ThreadID id) const;

protected:
    struct ThreadIDHash {
        size_t operator()(ThreadID const& id) const { return static_cast<size_t>(ThreadID::Hash(id)); }
    };

    ProcessMonitor(ProcessInfo const& monitoredProcess, Flags<ThreadInfoAspect> threadAspects);

    void SetThreads(std::vector<ThreadInfo> list);

    ProcessInfo process;
    Flags<ThreadInfoAspect> aspects;
    std::unique_ptr<Sampler> sampler;
    std::unordered_map<ThreadID, ThreadCPURecord, ThreadIDHash> cpuRecords;

private:
    std::vector<ThreadInfo> threads;
    // Where each thread is on the list: a sampling pass looks up every thread of the process.
    std::unordered_map<ThreadID, size_t, ThreadIDHash> threadIndices;
};

}  // namespace kesh
