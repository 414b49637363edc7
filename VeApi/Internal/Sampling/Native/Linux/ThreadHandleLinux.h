#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "kesh-core/String.h"

namespace kesh {

// One thread of another process as the process monitor follows it: its name and its CPU
// time, both from /proc/<pid>/task/<tid>.
class ThreadHandleLinux {
public:
    ThreadHandleLinux(uint64_t processID, uint64_t threadID);

    String const& GetName() const { return name; }
    // Reads the name again; it stays as it was when the thread has gone.
    void UpdateName();
    // The CPU time the thread has used, user and system together, in microseconds: from
    // the scheduler's nanosecond count where the kernel keeps it, else from the clock ticks
    // of its stat file. Empty when the thread has gone.
    std::optional<uint64_t> ReadCPUTime() const;

private:
    std::string folder;
    String name;
};

}  // namespace kesh
