#pragma once

#include "VeApi/Internal/Sampling/Monitor/SystemMonitor.h"

namespace kesh {

// The user processes in /proc: not kernel threads, not zombies, not ourselves. A process is
// profilable when we may trace it and no other program (a debugger) traces its main thread;
// its CPU time comes from /proc/<pid>/stat.
class SystemMonitorLinux : public SystemMonitor {
public:
    void Update() override;
};

}  // namespace kesh
