#pragma once

#include <cstdint>
#include <memory>
#include <unordered_map>
#include <vector>

#include "VeApi/Internal/Sampling/Monitor/ProcessInfo.h"

namespace kesh {

// Lists the applications running on this machine with their CPU use and whether they can
// be sampled. Never lists the library's own process. One thread at a time.
class SystemMonitor {
public:
    // The last measurement of one process's CPU time, in microseconds.
    struct CPURecord {
        uint64_t wallTime = 0;  // 0 before the first measurement
        uint64_t systemTime = 0;
        uint64_t userTime = 0;

        // Stores the measurement and returns the share of the machine the process used
        // since the previous one: 0 at the first, and 0 when no time has passed.
        float AddMeasurement(uint64_t now, uint64_t system, uint64_t user, uint32_t numHardwareThreads);
    };

    static std::unique_ptr<SystemMonitor> Create();
    virtual ~SystemMonitor() = default;

    // Rebuilds the process list.
    virtual void Update() = 0;

    std::vector<ProcessInfo> const& GetProcesses() const { return processes; }
    // Null when the last update didn't list the process.
    ProcessInfo const* FindProcessInfo(uint64_t pid) const;

protected:
    std::vector<ProcessInfo> processes;
    std::unordered_map<uint64_t, CPURecord> cpuRecords;
};

}  // namespace kesh
