#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kesh {

// Access to another process of this machine: its threads from /proc/<pid>/task and its
// memory through process_vm_readv. Made only for a process we may trace. Any thread.
class ProcessHandleLinux {
public:
    // Empty when the process doesn't exist or we may not trace it.
    static std::unique_ptr<ProcessHandleLinux> Open(uint64_t pid);
    // Whether we may trace the process: the kernel's check for ptrace attachment, made by
    // opening its memory file, which stops nothing.
    static bool MayTrace(uint64_t pid);

    // Why the process can't be traced, as a fixed text: "the process has ended", "the
    // process belongs to another user", "ptrace is restricted by the kernel's setting
    // kernel.yama.ptrace_scope = N", else the system's error. For a process that can be
    // traced, empty.
    static std::string ExplainWhyNotTraceable(uint64_t pid);

    // A program that traces a thread of the process (a debugger, a system-call tracer): the
    // thread that traces, by its number as the process's status gives it ("TracerPid"), and
    // the name of its process.
    struct Tracer {
        uint64_t id = 0;
        std::string name;
    };
    // The first tracer of the process's main thread, or of any of its threads, that is not a
    // thread of this process (the sampler's own stops trace threads for a moment). Empty when
    // there is none, or the process has ended.
    static std::optional<Tracer> FindOtherTracer(uint64_t pid, bool everyThread);
    // Whether all the process's threads have ended: it is gone, or only its exit status is
    // left for its parent to take (a zombie).
    static bool HasEnded(uint64_t pid);

    uint64_t GetID() const { return pid; }
    // The thread identifiers in ascending order; empty when the process has gone.
    std::vector<uint64_t> GetThreadIDs() const;
    bool HasThread(uint64_t tid) const;
    // Copies up to `size` bytes from `address` of the process, stopping before the first
    // page that can't be read; returns how many. Neither allocates nor locks: safe while a
    // thread of the process is stopped.
    size_t ReadReadableMemory(uint64_t address, void* into, size_t size) const;

private:
    explicit ProcessHandleLinux(uint64_t processID) : pid(processID) {}

    uint64_t pid;
};

}  // namespace kesh
