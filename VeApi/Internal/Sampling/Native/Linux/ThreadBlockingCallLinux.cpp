#include "VeApi/Internal/Sampling/Native/Linux/ThreadBlockingCallLinux.h"

#include <charconv>
#include <sys/syscall.h>

namespace kesh {

namespace {

// What a call interrupted by a stop leaves in rax. The kernel restarts most under their own
// number (its ERESTARTSYS, ERESTARTNOINTR, ERESTARTNOHAND), a timed wait as restart_syscall,
// which waits for the time left (ERESTART_RESTARTBLOCK); a few end with EINTR, and the program
// makes them again. Any other value is the result of a call that ended: the thread was
// stopped on its way back to the program.
constexpr int64_t kRestartSys = -512;
constexpr int64_t kRestartNoHand = -514;
constexpr int64_t kRestartBlock = -516;
constexpr int64_t kInterrupted = -4;

// One number of the file, decimal or "0x" hexadecimal, and the space after it.
bool ParseNumber(char const*& cursor, char const* end, uint64_t& value, bool negativeAllowed) {
    bool negative = false;
    if (negativeAllowed && cursor != end && *cursor == '-') {
        negative = true;
        ++cursor;
    }
    int base = 10;
    if (end - cursor > 2 && cursor[0] == '0' && cursor[1] == 'x') {
        base = 16;
        cursor += 2;
    }
    auto const [stop, error] = std::from_chars(cursor, end, value, base);
    if (error != std::errc() || stop == cursor)
        return false;
    if (negative)
        value = static_cast<uint64_t>(-static_cast<int64_t>(value));
    cursor = stop;
    while (cursor != end && (*cursor == ' ' || *cursor == '\n'))
        ++cursor;
    return true;
}

}  // namespace

std::optional<ThreadBlockingCallLinux> ThreadBlockingCallLinux::FromStop(ThreadStopLinux::Registers const& registers) {
    if (registers.systemCall < 0)
        return std::nullopt;
    uint64_t const* const values = registers.values;
    int64_t const result = static_cast<int64_t>(values[0]);
    ThreadBlockingCallLinux call;
    if (result == kRestartBlock)
        call.number = SYS_restart_syscall;
    else if ((result >= kRestartNoHand && result <= kRestartSys) || result == kInterrupted)
        call.number = registers.systemCall;
    else
        return std::nullopt;
    // The arguments in their registers: rdi, rsi, rdx, r10, r8, r9.
    call.arguments[0] = values[5];
    call.arguments[1] = values[4];
    call.arguments[2] = values[1];
    call.arguments[3] = values[10];
    call.arguments[4] = values[8];
    call.arguments[5] = values[9];
    call.stackPointer = registers.GetStackPointer();
    call.programCounter = registers.GetProgramCounter();
    return call;
}

namespace {

std::optional<ThreadBlockingCallLinux> ReadSyscallFile(ThreadProcFile const& file) {
    // "<nr> <6 arguments> <sp> <pc>\n", each but the first in hexadecimal.
    char text[256];
    size_t const count = file.Read(text, sizeof(text));
    if (count == 0)
        return std::nullopt;
    return ThreadBlockingCallLinux::Parse(text, count);
}

}  // namespace

std::optional<ThreadBlockingCallLinux> ThreadBlockingCallLinux::Read(uint64_t processID, uint64_t threadID) {
    return ReadSyscallFile(ThreadProcFile(processID, threadID, "syscall"));
}

std::optional<ThreadBlockingCallLinux> ThreadBlockingCallLinux::Parse(char const* text, size_t length) {
    char const* cursor = text;
    char const* const end = text + length;
    uint64_t number = 0;
    if (!ParseNumber(cursor, end, number, true) || static_cast<int64_t>(number) < 0)
        return std::nullopt;
    ThreadBlockingCallLinux call;
    call.number = static_cast<int64_t>(number);
    for (uint64_t& argument : call.arguments) {
        if (!ParseNumber(cursor, end, argument, false))
            return std::nullopt;
    }
    if (!ParseNumber(cursor, end, call.stackPointer, false) || !ParseNumber(cursor, end, call.programCounter, false))
        return std::nullopt;
    return call;
}

bool ThreadBlockingCallLinux::IsResumedAs(ThreadBlockingCallLinux const& now) const {
    if (now.number != number)
        return false;
    for (size_t i = 0; i < 6; ++i) {
        if (now.arguments[i] != arguments[i])
            return false;
    }
    return now.stackPointer == stackPointer && now.programCounter == programCounter;
}

ThreadBlockingCallReaderLinux::ThreadBlockingCallReaderLinux(uint64_t processID, uint64_t threadID)
    : file(processID, threadID, "syscall") {}

std::optional<ThreadBlockingCallLinux> ThreadBlockingCallReaderLinux::Read() const {
    return ReadSyscallFile(file);
}

}  // namespace kesh
