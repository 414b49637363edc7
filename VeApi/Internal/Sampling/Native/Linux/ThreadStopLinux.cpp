#include "VeApi/Internal/Sampling/Native/Linux/ThreadStopLinux.h"

#include <algorithm>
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

// Polls that yield the processor before the wait turns to short sleeps.
constexpr unsigned kYieldingPolls = 64;
constexpr auto kPollPause = std::chrono::microseconds(50);

// A thread this thread attached and interrupted and gave up waiting for: whether it is the
// process's, and once it has stopped or ended, how (taken by waitpid, so kept here).
struct Pending {
    int tid = 0;
    uint64_t processID = 0;
    bool ours = false;
    bool settled = false;
    bool gone = false;  // ended, or no longer ours to wait for
    int status = 0;
};

thread_local std::vector<Pending> pending;

enum class WaitResult { Changed, TimedOut, NotOurs };

// Waits, up to the deadline, for a state change of a traced thread; looks once when the
// deadline has passed.
WaitResult WaitForTracee(int tid, int& status, std::chrono::steady_clock::time_point waitUntil) {
    for (unsigned poll = 0;; ++poll) {
        pid_t const result = waitpid(tid, &status, __WALL | WNOHANG);
        if (result == tid)
            return WaitResult::Changed;
        if (result == -1 && errno != EINTR)
            return WaitResult::NotOurs;
        if (std::chrono::steady_clock::now() >= waitUntil)
            return WaitResult::TimedOut;
        if (poll < kYieldingPolls)
            sched_yield();
        else
            std::this_thread::sleep_for(kPollPause);
    }
}

// Whether a pending thread has stopped or ended by now; notes how.
bool Settle(Pending& entry) {
    if (entry.settled)
        return true;
    int status = 0;
    switch (WaitForTracee(entry.tid, status, std::chrono::steady_clock::time_point())) {
        case WaitResult::TimedOut:
            return false;
        case WaitResult::NotOurs:
            entry.gone = true;
            break;
        case WaitResult::Changed:
            entry.gone = !WIFSTOPPED(status);  // it ended, and the wait reaped it
            entry.status = status;
            break;
    }
    entry.settled = true;
    return true;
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

ThreadStopLinux::ThreadStopLinux(uint64_t processID, uint64_t threadID,
                                 std::chrono::steady_clock::time_point waitUntil)
    : tid(static_cast<int>(threadID)) {
    int status = 0;
    bool ours = false;
    auto const left = std::find_if(pending.begin(), pending.end(), [&](Pending const& entry) {
        return entry.tid == tid && entry.processID == processID;
    });
    if (left != pending.end()) {
        // Interrupted by an earlier try: the stop is taken over, or waited for once more.
        Pending entry = *left;
        pending.erase(left);
        if (!Settle(entry)) {
            switch (WaitForTracee(tid, status, waitUntil)) {
                case WaitResult::Changed:
                    break;
                case WaitResult::TimedOut:
                    pending.push_back(entry);
                    leftPending = true;
                    return;
                case WaitResult::NotOurs:
                    return;
            }
        } else if (entry.gone) {
            return;
        } else {
            status = entry.status;
        }
        ours = entry.ours;
    } else {
        if (!IsThreadOf(processID, tid))
            return;
        if (ptrace(PTRACE_SEIZE, tid, nullptr, nullptr) != 0)
            return;
        attached = true;
        // Attached, the thread keeps its number until we let it go, so this look is final;
        // the one before attaching only spares another process's thread the interrupt. Made
        // before the interrupt, it doesn't lengthen the stop.
        ours = IsThreadOf(processID, tid);
        if (ptrace(PTRACE_INTERRUPT, tid, nullptr, nullptr) != 0)
            return;  // only when the thread is already dying; the destructor reaps it
        switch (WaitForTracee(tid, status, waitUntil)) {
            case WaitResult::Changed:
                break;
            case WaitResult::TimedOut:
                // Detaching needs a stop: the thread stays ours until it has stopped.
                attached = false;
                pending.push_back({tid, processID, ours});
                leftPending = true;
                return;
            case WaitResult::NotOurs:
                attached = false;
                return;
        }
    }
    if (!WIFSTOPPED(status)) {
        attached = false;  // it ended, and the wait reaped it
        return;
    }
    attached = true;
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
    std::erase_if(pending, [](Pending& entry) {
        if (!Settle(entry))
            return false;  // still on its way to the stop
        if (!entry.gone)
            Detach(entry.tid, HeldSignal(entry.status));
        return true;
    });
}

bool ThreadStopLinux::HasPending() {
    return !pending.empty();
}

bool ThreadStopLinux::HasPendingStopped(uint64_t threadID) {
    for (Pending& entry : pending) {
        if (entry.tid == static_cast<int>(threadID))
            return Settle(entry);
    }
    return false;
}

}  // namespace kesh
