#pragma once

#include <cstdint>
#include <optional>

#include "VeApi/Internal/Sampling/Native/Linux/ProcFilesLinux.h"

namespace kesh {

// The scheduler's account of one thread of another process, from its
// /proc/<pid>/task/<tid>/schedstat, read through a descriptor kept open: one system call a
// read, which neither allocates nor locks, so it may be made while a thread of the process
// is stopped. A descriptor of a thread that has ended reads nothing, even once its number
// names another thread. One thread at a time; movable, not copyable.
class ThreadRunTimeLinux {
public:
    struct Reading {
        uint64_t runNanos = 0;  // time spent on a CPU
        uint64_t timesRun = 0;  // how often it was put on a CPU
    };

    // A reader that reads nothing when the file can't be opened (the thread has ended, the
    // kernel keeps no scheduler statistics, no descriptor is left).
    ThreadRunTimeLinux(uint64_t processID, uint64_t threadID);

    // Empty when nothing can be read, or when the kernel keeps no such statistics (it then
    // reads zeros).
    std::optional<Reading> Read() const;

private:
    ThreadProcFile file;
};

}  // namespace kesh
