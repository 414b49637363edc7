#pragma once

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
// The wait for the stop is bounded: a thread in an uninterruptible sleep (a vfork parent, a
// stuck network file system) stops only when the sleep ends. One that waits for a CPU is
// waited for much longer, since it stops as soon as it runs. Such a thread is skipped and
// stays attached, with the interrupt pending, to the thread that tried; that thread detaches
// it as soon as it has stopped, at its next look or ReleaseAbandoned, and the kernel detaches
// it when that thread ends. A thread that looks only now and then should therefore be one
// that ends after its looks.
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

    ThreadStopLinux(uint64_t processID, uint64_t threadID);
    ~ThreadStopLinux();
    ThreadStopLinux(ThreadStopLinux const&) = delete;
    ThreadStopLinux& operator=(ThreadStopLinux const&) = delete;

    // False when the thread couldn't be stopped: it has ended, is not the process's, another
    // tracer holds it, we may not trace it, or it didn't stop in time.
    bool IsStopped() const { return stopped; }
    // Empty when not stopped, when the kernel refuses, or when the thread is not in 64-bit
    // x86 mode (a 32-bit program).
    std::optional<Registers> ReadRegisters() const;

    // Detaches the threads that this thread gave up waiting for and that have stopped or
    // ended since; the others stay pending. Never blocks.
    static void ReleaseAbandoned();

private:
    int tid;
    bool attached = false;
    bool stopped = false;
    int pendingSignal = 0;
};

}  // namespace kesh
