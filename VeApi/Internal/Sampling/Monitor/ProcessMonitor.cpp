/*
 * Holds the platform-independent part of following a process's threads: smoothing their CPU use,
 * creating the Linux monitor with its optional sampler, and keeping the thread list together with
 * an index by identifier. SetThreads replaces both, so lookups match the latest list.
 */
#include "VeApi/Internal/Sampling/Monitor/ProcessMonitor.h"

#include "VeApi/Internal/Sampling/Native/Linux/ProcessMonitorLinux.h"

#include <algorithm>

namespace kesh {

void ProcessMonitor::ThreadCPURecord::AddMeasurement(uint64_t now, uint64_t threadCPUTime) {
    int64_t const elapsed = static_cast<int64_t>(now - time);
    float raw = smoothed;
    if (time != 0) {
        // A thread's CPU time never goes back; when it seems to, nothing was used.
        int64_t const available =
            std::max<int64_t>(0, static_cast<int64_t>(threadCPUTime - cpuTime) + static_cast<int64_t>(carry));
        int64_t const used = std::min(std::max<int64_t>(elapsed, 0), available);
        // With 10000 elapsed and 12000 available, 10000 are used, raw is 1.0 and 2000 are carried
        // over.
        carry = static_cast<uint64_t>(available - used);
        raw = elapsed > 0 ? static_cast<float>(used) / static_cast<float>(elapsed) : 0.0f;
    }
    time = now;
    cpuTime = threadCPUTime;
    // No interval, no weight: dividing by elapsed would fail at 0. The CPU time measured meanwhile
    // isn't lost, as it is already in carry.
    if (elapsed <= 0)
        return;
    // 100000 microseconds give 2 / (10 + 1), about 0.18; a full second gives 1, and raw replaces
    // the old value.
    float const alpha = std::min(1.0f, 2.0f / (1e6f / static_cast<float>(elapsed) + 1.0f));
    smoothed = smoothed * (1.0f - alpha) + raw * alpha;
}

ProcessMonitor::ProcessMonitor(ProcessInfo const& monitoredProcess, Flags<ThreadInfoAspect> threadAspects)
    : process(monitoredProcess), aspects(threadAspects) {}

ProcessMonitor::~ProcessMonitor() = default;

std::unique_ptr<ProcessMonitor> ProcessMonitor::Create(ProcessInfo const& process, Flags<ThreadInfoAspect> aspects) {
    if (!process.IsProfilable())
        return nullptr;
    std::unique_ptr<ProcessMonitor> monitor = std::make_unique<ProcessMonitorLinux>(process, aspects);
    if (aspects.IsSet(ThreadInfoAspect::Location))
        monitor->sampler = Sampler::Create(process);
    return monitor;
}

ThreadInfo const* ProcessMonitor::FindThreadInfo(ThreadID id) const {
    auto const found = threadIndices.find(id);
    return found != threadIndices.end() ? &threads[found->second] : nullptr;
}

void ProcessMonitor::SetThreads(std::vector<ThreadInfo> list) {
    threads = std::move(list);
    // The old positions refer to the replaced list.
    threadIndices.clear();
    for (size_t i = 0; i < threads.size(); ++i)
        threadIndices.emplace(threads[i].GetID(), i);
}

}  // namespace kesh
