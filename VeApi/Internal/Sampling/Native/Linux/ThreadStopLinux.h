#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>

namespace kesh {

// Holds one thread of another process stopped, through ptrace, for as long as it lives:
// construction attaches (PTRACE_SEIZE), interrupts the thread and waits for it to stop;
// destruction detaches, which lets it run on and hands back a signal that arrived during
// the stop. Attaching per stop keeps the thread untraced between looks, so its signals and
// job control never wait for us, and lets any thread of ours take the next look.
//
// The wait for the stop is bounded by the caller's deadline: a thread that waits for a CPU
// stops only once it gets one, which for a thread of low priority beside busy ones may take
// seconds, and one in an uninterruptible sleep (a vfork parent, a stuck network file system)
// only when the sleep ends. Such a thread is left pending: it stays attached, with the
// interrupt pending, to the thread that tried. A later stop of it on that thread takes the
// stop over (at once when it has stopped since); ReleaseAbandoned lets go of those that have
// stopped or ended; and the kernel lets go of all of them, stopped or not, when that thread
// ends. A thread of ours that gave up on a stop must therefore look again soon, or end.
//
// Only a thread of the given process is stopped. Thread numbers are reused: once a sampled
// thread has ended, its number may name a thread of any other process, which is left alone
// (looked up before attaching, and again once attached, when the number can't change hands).
//
// Must be made and destroyed on one thread (ptrace ties a tracee to the tracer's thread).
// When that thread or this whole process ends, the kernel detaches and resumes the thread.
class ThreadStopLinux {
public:
    // The general registers and the program counter, numbered as x86_64 call-frame
    // information numbers them: rax, rdx, rcx, rbx, rsi, rdi, rbp, rsp, r8 to r15, rip.
    static constexpr size_t kNumRegisters = 17;
    static constexpr size_t kFramePointer = 6;
    static constexpr size_t kStackPointer = 7;
    static constexpr size_t kProgramCounter = 16;
    struct Registers {
        uint64_t values[kNumRegisters] = {};
        // The number of the system call the thread was in when it stopped, -1 outside one.
        int64_t systemCall = -1;

        uint64_t GetProgramCounter() const { return values[kProgramCounter]; }
        uint64_t GetFramePointer() const { return values[kFramePointer]; }
        uint64_t GetStackPointer() const { return values[kStackPointer]; }
    };

    ThreadStopLinux(uint64_t processID, uint64_t threadID, std::chrono::steady_clock::time_point waitUntil);
    ~ThreadStopLinux();
    ThreadStopLinux(ThreadStopLinux const&) = delete;
    ThreadStopLinux& operator=(ThreadStopLinux const&) = delete;

    // False when the thread couldn't be stopped: it has ended, is not the process's, another
    // tracer holds it, we may not trace it, or it didn't stop in time.
    bool IsStopped() const { return stopped; }
    // Whether it didn't stop in time and is left pending.
    bool IsLeftPending() const { return leftPending; }
    // Empty when not stopped, when the kernel refuses, or when the thread is not in 64-bit
    // x86 mode (a 32-bit program).
    std::optional<Registers> ReadRegisters() const;

    // Detaches the threads that this thread left pending and that have stopped or ended
    // since; the others stay pending. Never blocks.
    static void ReleaseAbandoned();
    // Whether this thread has left threads pending, and whether `threadID` is one of them that
    // has stopped (or ended) since, which a stop of it now takes over at once. Never block.
    static bool HasPending();
    static bool HasPendingStopped(uint64_t threadID);

private:
    int tid;
    bool attached = false;
    bool stopped = false;
    bool leftPending = false;
    int pendingSignal = 0;
};

}  // namespace kesh
