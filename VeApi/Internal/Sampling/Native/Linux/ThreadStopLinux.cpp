#include "VeApi/Internal/Sampling/Native/Linux/ThreadStopLinux.h"

#include "VeApi/Internal/Sampling/Native/Linux/ProcFilesLinux.h"

#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <elf.h>
#include <sched.h>
#include <sys/ptrace.h>
#include <sys/uio.h>
#include <sys/user.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace kesh {

namespace {

// A thread that can run stops within microseconds of the interrupt; one that hasn't after
// this long and isn't waiting for a CPU sleeps where no interrupt reaches it.
constexpr auto kMaxStopWait = std::chrono::milliseconds(200);
// A thread that waits for a CPU stops as soon as it gets one, which on a loaded machine, or
// for a thread of low priority, may take long; it is waited for up to this long. Given up
// on, it would stop anyway and stay stopped until this thread looks again.
constexpr auto kMaxRunnableStopWait = std::chrono::seconds(5);
// Polls that yield the processor before the wait turns to short sleeps, and longer ones
// once the thread is known to wait for a CPU.
constexpr unsigned kYieldingPolls = 64;
constexpr auto kPollPause = std::chrono::microseconds(50);
constexpr auto kRunnablePollPause = std::chrono::milliseconds(1);

// The threads this thread attached and gave up waiting for.
thread_local std::vector<int> abandoned;

enum class WaitResult { Changed, TimedOut, NotOurs };

// Whether the thread is on its way to the stop: it runs or waits for a CPU, or has stopped
// since the last wait (which the next one reports).
bool IsComingToAStop(int tid) {
    char path[64];
    std::snprintf(path, sizeof(path), "/proc/%d/stat", tid);
    std::optional<ProcStat> const stat = ReadProcStat(path);
    return stat && (stat->state == 'R' || stat->state == 't');
}

// Waits, up to the bounds, for a state change of a traced thread.
WaitResult WaitForTracee(int tid, int& status) {
    auto const start = std::chrono::steady_clock::now();
    for (unsigned poll = 0;; ++poll) {
        pid_t const result = waitpid(tid, &status, __WALL | WNOHANG);
        if (result == tid)
            return WaitResult::Changed;
        if (result == -1 && errno != EINTR)
            return WaitResult::NotOurs;
        auto const waited = std::chrono::steady_clock::now() - start;
        if (waited < kMaxStopWait) {
            if (poll < kYieldingPolls)
                sched_yield();
            else
                std::this_thread::sleep_for(kPollPause);
        } else if (waited < kMaxRunnableStopWait && IsComingToAStop(tid)) {
            std::this_thread::sleep_for(kRunnablePollPause);
        } else {
            return WaitResult::TimedOut;
        }
    }
}

// Whether the thread is one of the process's. A thread's number outlives it: the number of a
// thread that has ended may since name a thread of any other process.
bool IsThreadOf(uint64_t pid, int tid) {
    char path[64];
    std::snprintf(path, sizeof(path), "/proc/%" PRIu64 "/task/%d", pid, tid);
    return tid > 0 && access(path, F_OK) == 0;
}

// The signal a stop held back, to be handed on when detaching; interrupt and group stops
// carry the PTRACE_EVENT_STOP event and hold none.
int HeldSignal(int status) {
    return (status >> 16) == PTRACE_EVENT_STOP ? 0 : WSTOPSIG(status);
}

// Detaches a thread in a stop. When that fails it was killed meanwhile: its exit is reported
// to us as its tracer, and until we take that report it lingers.
void Detach(int tid, int signal) {
    if (ptrace(PTRACE_DETACH, tid, nullptr, reinterpret_cast<void*>(static_cast<intptr_t>(signal))) == 0)
        return;
    int status = 0;
    while (waitpid(tid, &status, __WALL) == -1 && errno == EINTR) {
    }
}

}  // namespace

ThreadStopLinux::ThreadStopLinux(uint64_t processID, uint64_t threadID) : tid(static_cast<int>(threadID)) {
    if (!abandoned.empty()) [[unlikely]]
        ReleaseAbandoned();
    if (!IsThreadOf(processID, tid))
        return;
    if (ptrace(PTRACE_SEIZE, tid, nullptr, nullptr) != 0)
        return;
    attached = true;
    // Attached, the thread keeps its number until we let it go, so this look is final; the
    // one before attaching only spares another process's thread the interrupt. Made before
    // the interrupt, it doesn't lengthen the stop.
    bool const ours = IsThreadOf(processID, tid);
    if (ptrace(PTRACE_INTERRUPT, tid, nullptr, nullptr) != 0)
        return;  // only when the thread is already dying; the destructor reaps it

    int status = 0;
    switch (WaitForTracee(tid, status)) {
    case WaitResult::Changed:
        break;
    case WaitResult::TimedOut:
        // Detaching needs a stop: the thread stays ours until it has stopped.
        attached = false;
        abandoned.push_back(tid);
        return;
    case WaitResult::NotOurs:
        attached = false;
        return;
    }
    if (!WIFSTOPPED(status)) {
        attached = false;  // it ended, and the wait reaped it
        return;
    }
    pendingSignal = HeldSignal(status);
    stopped = ours;
}

ThreadStopLinux::~ThreadStopLinux() {
    if (attached)
        Detach(tid, pendingSignal);
}

std::optional<ThreadStopLinux::Registers> ThreadStopLinux::ReadRegisters() const {
    if (!stopped)
        return std::nullopt;
    user_regs_struct registers{};
    iovec buffer{&registers, sizeof(registers)};
    if (ptrace(PTRACE_GETREGSET, tid, reinterpret_cast<void*>(NT_PRSTATUS), &buffer) != 0 ||
        buffer.iov_len != sizeof(registers))
        return std::nullopt;
    return Registers{{registers.rax, registers.rdx, registers.rcx, registers.rbx, registers.rsi, registers.rdi,
                      registers.rbp, registers.rsp, registers.r8, registers.r9, registers.r10, registers.r11,
                      registers.r12, registers.r13, registers.r14, registers.r15, registers.rip},
                     static_cast<int64_t>(registers.orig_rax)};
}

void ThreadStopLinux::ReleaseAbandoned() {
    std::erase_if(abandoned, [](int thread) {
        int status = 0;
        pid_t const result = waitpid(thread, &status, __WALL | WNOHANG);
        if (result == 0 || (result == -1 && errno == EINTR))
            return false;  // still on its way to the stop
        if (result == thread && WIFSTOPPED(status))
            Detach(thread, HeldSignal(status));
        return true;  // detached, ended and reaped, or no longer ours
    });
}

}  // namespace kesh
