#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>

#include "VeApi/Internal/Sampling/Monitor/ProcessMonitor.h"
#include "VeApi/Internal/Sampling/Native/Linux/ProcessHandleLinux.h"
#include "VeApi/Internal/Sampling/Native/Linux/ThreadHandleLinux.h"
#include "kesh-core/Time.h"

namespace kesh {

// The threads of a process from /proc/<pid>/task: names from comm, refreshed at most every
// 500 ms; CPU time from each thread's scheduler statistics, measured at most every 1 ms.
class ProcessMonitorLinux : public ProcessMonitor {
public:
    ProcessMonitorLinux(ProcessInfo const& monitoredProcess, Flags<ThreadInfoAspect> threadAspects);

    void Update() override;
    // Brings the thread map up to date with the process's threads.
    void UpdateThreads();

private:
    // Fills the thread list from the thread map; the CPU use is measured again when asked.
    std::vector<ThreadInfo> CollectThreads(bool recompute);
    // The location of one thread, and a name for it when it has none.
    void LocateThread(ThreadID id, String& location, String& name);

    // Empty when the process couldn't be opened: the thread list then stays empty.
    std::unique_ptr<ProcessHandleLinux> processHandle;
    // By thread identifier, so the list comes out in a stable order.
    std::map<uint64_t, ThreadHandleLinux> threadHandles;
    // Empty until the first refresh and the first measurement, which the first update makes.
    std::optional<Time> lastNameRefresh;
    std::optional<Time> lastCPUComputation;
};

}  // namespace kesh
