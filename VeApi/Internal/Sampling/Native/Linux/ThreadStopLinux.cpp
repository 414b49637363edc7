#include "VeApi/Internal/Sampling/Native/Linux/ThreadStopLinux.h"

#include <cerrno>
#include <elf.h>
#include <sys/ptrace.h>
#include <sys/uio.h>
#include <sys/user.h>
#include <sys/wait.h>

namespace kesh {

namespace {

// Waits for a state change of a traced thread; -1 only when it is not (any longer) ours.
pid_t WaitForTracee(int tid, int& status) {
    for (;;) {
        pid_t const result = waitpid(tid, &status, __WALL);
        if (result != -1 || errno != EINTR)
            return result;
    }
}

}  // namespace

ThreadStopLinux::ThreadStopLinux(uint64_t threadID) : tid(static_cast<int>(threadID)) {
    if (ptrace(PTRACE_SEIZE, tid, nullptr, nullptr) != 0)
        return;
    attached = true;
    if (ptrace(PTRACE_INTERRUPT, tid, nullptr, nullptr) != 0)
        return;  // only when the thread is already dying; the destructor reaps it

    // The wait blocks until the thread stops. Interrupting has no time-out that could be
    // honoured: a thread that stops later would stay stopped with nobody to resume it.
    int status = 0;
    if (WaitForTracee(tid, status) != tid) {
        attached = false;
        return;
    }
    if (!WIFSTOPPED(status)) {
        attached = false;  // it ended, and the wait reaped it
        return;
    }
    stopped = true;
    // A stop for a signal instead of our interrupt holds the signal back: it is handed on
    // when detaching. Interrupt and group stops carry the PTRACE_EVENT_STOP event.
    if ((status >> 16) != PTRACE_EVENT_STOP)
        pendingSignal = WSTOPSIG(status);
}

ThreadStopLinux::~ThreadStopLinux() {
    if (!attached)
        return;
    if (ptrace(PTRACE_DETACH, tid, nullptr, reinterpret_cast<void*>(static_cast<intptr_t>(pendingSignal))) == 0)
        return;
    // The thread is no longer in a stop, so it was killed: its exit is reported to us as
    // its tracer, and until we take that report it lingers.
    int status = 0;
    WaitForTracee(tid, status);
}

std::optional<ThreadStopLinux::Registers> ThreadStopLinux::ReadRegisters() const {
    if (!stopped)
        return std::nullopt;
    user_regs_struct registers{};
    iovec buffer{&registers, sizeof(registers)};
    if (ptrace(PTRACE_GETREGSET, tid, reinterpret_cast<void*>(NT_PRSTATUS), &buffer) != 0 ||
        buffer.iov_len != sizeof(registers))
        return std::nullopt;
    return Registers{registers.rip, registers.rbp};
}

}  // namespace kesh
