#pragma once

#include <cstdint>
#include <optional>

#include "VeApi/Internal/Sampling/Native/Linux/ProcFilesLinux.h"
#include "VeApi/Internal/Sampling/Native/Linux/ThreadStopLinux.h"

namespace kesh {

// The system call a thread of another process waits in: the call's number and arguments, and
// the thread's stack pointer and program counter in user space. A thread found in the very
// call it was stopped in, at the same place, still has the stack of that stop; one that woke
// and blocks in another call, or in the same call made again from elsewhere, shows another.
struct ThreadBlockingCallLinux {
    int64_t number = -1;
    uint64_t arguments[6] = {};
    uint64_t stackPointer = 0;
    uint64_t programCounter = 0;

    // The call a stopped thread goes back to once it runs, by its registers: the call it was
    // in, numbered as the kernel restarts it (a timed wait as restart_syscall, so that only
    // the rest of that wait, not a new one, is alike). Empty when it was stopped outside a
    // system call (running or waiting for a CPU) or on its way out of one that ended.
    static std::optional<ThreadBlockingCallLinux> FromStop(ThreadStopLinux::Registers const& registers);
    // The call the thread waits in now, as its /proc/<pid>/task/<tid>/syscall tells without
    // stopping it; empty when it runs or waits for a CPU, blocks outside a system call, has
    // ended, or the file can't be read. Opens the file: not for a thread of the process that
    // is held stopped.
    static std::optional<ThreadBlockingCallLinux> Read(uint64_t processID, uint64_t threadID);
    // Parses that file's text; empty for "running" and for a thread outside a system call.
    static std::optional<ThreadBlockingCallLinux> Parse(char const* text, size_t length);

    // Whether `now` is this call taken up again after the stop: the same call with the same
    // arguments at the same place of the stack.
    bool IsResumedAs(ThreadBlockingCallLinux const& now) const;
};

// Reads the call a thread of another process waits in again and again, through a descriptor of
// its syscall file kept open: one system call a read, not three. A descriptor of a thread that
// has ended reads nothing, even once its number names another thread. One thread at a time;
// movable, not copyable.
class ThreadBlockingCallReaderLinux {
public:
    // A reader that reads nothing when the file can't be opened (the thread has ended, no
    // descriptor is left).
    ThreadBlockingCallReaderLinux(uint64_t processID, uint64_t threadID);

    // As ThreadBlockingCallLinux::Read.
    std::optional<ThreadBlockingCallLinux> Read() const;

private:
    ThreadProcFile file;
};

}  // namespace kesh
