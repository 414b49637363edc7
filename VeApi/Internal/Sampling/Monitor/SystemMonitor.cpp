/*
 * Turns successive CPU time readings of a process into its share of the whole machine, creates the
 * Linux system monitor, and looks processes up in the current list.
 */
#include "VeApi/Internal/Sampling/Monitor/SystemMonitor.h"

#include "VeApi/Internal/Sampling/Native/Linux/SystemMonitorLinux.h"

#include <algorithm>

namespace kesh {

float SystemMonitor::CPURecord::AddMeasurement(uint64_t now, uint64_t system, uint64_t user,
                                               uint32_t numHardwareThreads) {
    float usage = 0.0f;
    // All hardware threads count: over 1000000 microseconds on 4 of them the capacity is 4000000,
    // so 2000000 of CPU time give 0.5.
    uint64_t const capacity = (now - wallTime) * numHardwareThreads;
    if (wallTime != 0 && capacity != 0) {
        uint64_t const before = systemTime + userTime;
        uint64_t const after = system + user;
        // A process's CPU time never goes back; when it seems to (its identifier was
        // reused), the interval counts as idle.
        usage = after > before ? static_cast<float>(static_cast<double>(after - before) / static_cast<double>(capacity)) : 0.0f;
    }
    wallTime = now;
    systemTime = system;
    userTime = user;
    return usage;
}

std::unique_ptr<SystemMonitor> SystemMonitor::Create() {
    return std::make_unique<SystemMonitorLinux>();
}

ProcessInfo const* SystemMonitor::FindProcessInfo(uint64_t pid) const {
    auto found = std::find_if(processes.begin(), processes.end(), [&](ProcessInfo const& p) { return p.id == pid; });
    // Points into the processes vector, so it must not be kept across a change of the list.
    return found != processes.end() ? &*found : nullptr;
}

}  // namespace kesh
