/*
 * Turns fatal signals into a report folder on disk and quit signals into a call from the message
 * loop. The main thread prepares the ground: it fills fixed buffers, opens the log files and
 * publishes both through atomics, because a signal handler must not allocate or lock. On a crash
 * ReportSignalHandler lets one thread write the crash line and the report, then ends the process
 * through DieOf. Quit signals go through a pipe to the callback that the constructor registers.
 * Data has to be stored before the flag or count that announces it.
 */
#include "viewer/ui/CrashHandler.h"

#include "viewer/ui/CrashReports.h"

#include "kesh-core/Logging/Logger.h"

#include <juce_events/juce_events.h>

#include <execinfo.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <ucontext.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace kesh {
namespace {

constexpr std::array<int, 6> kReportSignals{SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT, SIGTRAP};
constexpr std::array<int, 7> kAbortSignals{SIGALRM, SIGVTALRM, SIGPROF, SIGUSR1, SIGUSR2, SIGXCPU, SIGXFSZ};
constexpr std::array<int, 3> kQuitSignals{SIGINT, SIGTERM, SIGHUP};

constexpr size_t kMaxPath = 1024;
constexpr size_t kMaxName = 256;
constexpr int kMaxFrames = 64;

// What the signal handlers may touch: plain descriptors and fixed buffers, published through
// atomics by the main thread.
std::atomic<bool> handlerExists{false};
// -1 while there is no pipe; the quit handler then writes nothing.
std::atomic<int> quitPipeWrite{-1};
// -1 marks a free slot. A descriptor in a slot belongs to this table and is closed by the
// destructor of CrashHandler.
std::array<std::atomic<int>, 8> crashLogFiles{-1, -1, -1, -1, -1, -1, -1, -1};

struct AttachedFile {
    char path[kMaxPath];
    char name[kMaxName];
};
std::array<AttachedFile, 8> attachedFiles;
// Entries below this count are complete and no longer change, so a handler may read them at any
// moment. It is raised only after the entry's path and name are in place.
std::atomic<size_t> attachedCount{0};

// The reports folder (ending with "/") and the version, valid while `reportsEnabled`.
char reportsFolder[kMaxPath];
char programVersion[64];
// Switched off while the two buffers above are rewritten, so a crash in between writes no report
// instead of one with a half-copied path.
std::atomic<bool> reportsEnabled{false};

// The thread that is writing a report and its signal, so a crash inside the handler and a
// second crashing thread can be told apart.
std::atomic<pid_t> crashingThread{0};
// Read by the thread that stored it, when its own handler crashes.
std::atomic<int> crashingSignal{0};

bool CopyInto(char* target, size_t capacity, std::string const& text) {
    // The terminating zero needs room too: a buffer of 64 takes 63 characters. A text that does
    // not fit leaves the target untouched.
    if (text.size() + 1 > capacity)
        return false;
    std::memcpy(target, text.c_str(), text.size() + 1);
    return true;
}

// Text built in a fixed buffer: no allocation, so a signal handler may use it. What does not
// fit is cut.
class FixedText {
public:
    FixedText& Add(char const* text) {
        while (*text != '\0' && length < sizeof(data))
            data[length++] = *text++;
        return *this;
    }
    FixedText& Add(char character) {
        if (length < sizeof(data))
            data[length++] = character;
        return *this;
    }
    // The digits come out lowest first, so they are collected and then added in reverse. Zero
    // still gives one digit, and 7 with a minimum of 2 gives "07". The buffer holds the 20 digits
    // of the largest value; a minimum above 24 would overrun it.
    FixedText& Decimal(uint64_t value, int minimumDigits = 1) {
        char digits[24];
        int count = 0;
        do {
            digits[count++] = static_cast<char>('0' + value % 10);
            value /= 10;
        } while (value != 0 || count < minimumDigits);
        while (count > 0)
            Add(digits[--count]);
        return *this;
    }
    // Writes all 16 digits, leading zeros included: 42 becomes 0x000000000000002a.
    FixedText& Hexadecimal(uint64_t value) {
        Add("0x");
        for (int shift = 60; shift >= 0; shift -= 4)
            Add("0123456789abcdef"[(value >> shift) & 0xF]);
        return *this;
    }
    // The terminator is not counted in the length, so a later Add overwrites it and the text goes
    // on. In a full buffer it replaces the last character. GetData has no terminator and must be
    // used with GetLength.
    char const* CString() {
        data[length < sizeof(data) ? length : sizeof(data) - 1] = '\0';
        return data;
    }
    size_t GetLength() const { return length; }
    char const* GetData() const { return data; }
    void Clear() { length = 0; }

private:
    char data[kMaxPath + 64];
    size_t length = 0;
};

// Every byte, or false; write(2) only.
bool WriteAll(int descriptor, char const* data, size_t size) {
    while (size > 0) {
        ssize_t const written = write(descriptor, data, size);
        // A signal arrived before anything was written; the same bytes are tried again.
        if (written < 0 && errno == EINTR)
            continue;
        // Zero counts as a failure as well, otherwise the loop could spin without progress.
        if (written <= 0)
            return false;
        data += written;
        size -= static_cast<size_t>(written);
    }
    return true;
}

bool WriteText(int descriptor, FixedText const& text) {
    return WriteAll(descriptor, text.GetData(), text.GetLength());
}

void WriteCrashLine(int signalNumber) {
    FixedText line;
    line.Add("Crashing due to signal ").Decimal(static_cast<unsigned>(signalNumber)).Add('\n');
    WriteText(STDERR_FILENO, line);
    // Write results are ignored here: a log that cannot be written must not keep the others from
    // getting the line.
    for (std::atomic<int> const& file : crashLogFiles) {
        int const descriptor = file.load(std::memory_order_relaxed);
        if (descriptor >= 0)
            WriteText(descriptor, line);
    }
}

char const* SignalName(int signalNumber) {
    switch (signalNumber) {
        case SIGSEGV:
            return "SIGSEGV";
        case SIGBUS:
            return "SIGBUS";
        case SIGILL:
            return "SIGILL";
        case SIGFPE:
            return "SIGFPE";
        case SIGABRT:
            return "SIGABRT";
        case SIGTRAP:
            return "SIGTRAP";
        default:
            return "?";
    }
}

// Copies the file at `path` into `target` (a new file in the folder `folder`); false when
// a byte could not be read or written.
bool CopyFileInto(char const* path, int folder, char const* target) {
    int const source = open(path, O_RDONLY | O_CLOEXEC);
    if (source < 0)
        return false;
    // O_EXCL makes an existing file a failure instead of overwriting it, and 0600 keeps the copy
    // readable by its owner only.
    int const copy = openat(folder, target, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    bool copied = copy >= 0;
    char buffer[4096];
    while (copied) {
        // Reads until the end of the file instead of asking for its size first, because files
        // under /proc report a size of zero.
        ssize_t const count = read(source, buffer, sizeof(buffer));
        if (count < 0 && errno == EINTR)
            continue;
        if (count <= 0) {
            copied = count == 0;
            break;
        }
        copied = WriteAll(copy, buffer, static_cast<size_t>(count));
    }
    // Some file systems report a failed write only on close, so its result counts too.
    if (copy >= 0 && close(copy) != 0)
        copied = false;
    close(source);
    return copied;
}

// Year, month and day of a count of days since 1970-01-01 (proleptic Gregorian calendar).
void CivilFromDays(int64_t days, int64_t& year, unsigned& month, unsigned& day) {
    // Moves day 0 to 1 March of year 0. Years then start in March, and a leap day is the last day
    // of its year, where it shifts no other month.
    days += 719468;
    // Division truncates towards zero, so negative days are moved down first to land in the era
    // before. An era is 400 years, or 146097 days, after which the calendar repeats.
    int64_t const era = (days >= 0 ? days : days - 146096) / 146097;
    auto const dayOfEra = static_cast<unsigned>(days - era * 146097);
    // Takes the leap days out before dividing by 365. For 1970-01-01 days is 719468, the era 4 and
    // dayOfEra 135080; this gives (135080 - 92 + 3 - 0) / 365 = 369, and dayOfYear becomes 306.
    unsigned const yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
    unsigned const dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
    // Five months from March on have 153 days together, which gives the month without a table. Day
    // 306 gives index 10, so day 306 - 306 + 1 = 1 and month 10 - 9 = 1.
    unsigned const monthIndex = (5 * dayOfYear + 2) / 153;
    day = dayOfYear - (153 * monthIndex + 2) / 5 + 1;
    month = monthIndex < 10 ? monthIndex + 3 : monthIndex - 9;
    // January and February close the year that began in March, so they belong to the next calendar
    // year: 369 + 1600 + 1 = 1970.
    year = static_cast<int64_t>(yearOfEra) + era * 400 + (month <= 2 ? 1 : 0);
}

// "<UTC time>-<pid>", as CrashReports reads it back.
void AddReportName(FixedText& text) {
    // The C library's calendar functions are not async-signal-safe, so the date is worked out from
    // the plain second count.
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    int64_t const seconds = now.tv_sec;
    // Rounds down for times before 1970 too, which keeps secondOfDay between 0 and 86399.
    int64_t const days = (seconds >= 0 ? seconds : seconds - 86399) / 86400;
    int64_t const secondOfDay = seconds - days * 86400;
    int64_t year = 0;
    unsigned month = 0;
    unsigned day = 0;
    CivilFromDays(days, year, month, day);
    // The widths are fixed because ParseReportName reads the fields by position. Five seconds into
    // 1970, process 42 gives "19700101T000005Z-42".
    text.Decimal(static_cast<uint64_t>(year), 4).Decimal(month, 2).Decimal(day, 2).Add('T');
    text.Decimal(static_cast<uint64_t>(secondOfDay / 3600), 2)
        .Decimal(static_cast<uint64_t>(secondOfDay / 60 % 60), 2)
        .Decimal(static_cast<uint64_t>(secondOfDay % 60), 2)
        .Add("Z-")
        .Decimal(static_cast<uint64_t>(getpid()));
}

// The report's text: what crashed, where, and the attachments' names and type.
bool WriteReportText(int folder, int signalNumber, siginfo_t const* info, void const* context) {
    int const file = openat(folder, CrashReports::kReportFileName, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (file < 0)
        return false;
    FixedText line;
    line.Add("version: ").Add(programVersion).Add('\n');
    line.Add("signal: ").Decimal(static_cast<unsigned>(signalNumber)).Add(' ').Add(SignalName(signalNumber)).Add('\n');
    bool written = WriteText(file, line);
    line.Clear();
    if (info != nullptr) {
        // A negative code is printed as its unsigned 32-bit value, -1 as 4294967295.
        line.Add("code: ").Decimal(static_cast<uint64_t>(static_cast<uint32_t>(info->si_code))).Add('\n');
        // Only a signal the kernel raised for a fault names an address; one sent by a process
        // holds its sender there.
        if (info->si_code > 0)
            line.Add("address: ").Hexadecimal(reinterpret_cast<uintptr_t>(info->si_addr)).Add('\n');
    }
    // Linux thread names take at most 16 bytes with their terminator, so the zeroed array always
    // ends in a zero.
    char threadName[17] = {};
    prctl(PR_GET_NAME, threadName, 0, 0, 0);
    line.Add("thread: ").Decimal(static_cast<uint64_t>(syscall(SYS_gettid))).Add(' ').Add(threadName).Add('\n');
    // The write stands before "&& written" here and below, so the remaining lines are still tried
    // after one has failed.
    written = WriteText(file, line) && written;

    // The frames from the one that crashed down; the handler's own frames above it go.
    void* frames[kMaxFrames];
    int const count = backtrace(frames, kMaxFrames);
    uintptr_t faultingAddress = 0;
#if defined(__x86_64__)
    // The instruction pointer saved when the signal arrived. On other processors the address stays
    // 0, no frame matches it and the whole backtrace is written.
    if (context != nullptr)
        faultingAddress = static_cast<uintptr_t>(static_cast<ucontext_t const*>(context)->uc_mcontext.gregs[REG_RIP]);
#endif
    // Looks for the interrupted instruction among the frames: if it is frames[3] of 5, only frames
    // 3 and 4 are written.
    int first = 0;
    while (first < count && reinterpret_cast<uintptr_t>(frames[first]) != faultingAddress)
        ++first;
    // Without a match nothing is dropped, and the interrupted address, when known, goes first so
    // that the report still names it.
    if (first == count) {
        first = 0;
        if (faultingAddress != 0) {
            line.Clear();
            written = WriteText(file, line.Add("frame: ").Hexadecimal(faultingAddress).Add('\n')) && written;
        }
    }
    for (int index = first; index < count; ++index) {
        line.Clear();
        line.Add("frame: ").Hexadecimal(reinterpret_cast<uintptr_t>(frames[index])).Add('\n');
        written = WriteText(file, line) && written;
    }
    size_t const attachments = attachedCount.load(std::memory_order_acquire);
    for (size_t index = 0; index < attachments; ++index) {
        line.Clear();
        line.Add("attachment: ").Add(attachedFiles[index].name).Add(' ').Add(CrashReports::kAttachmentType).Add('\n');
        written = WriteText(file, line) && written;
    }
    // close comes first so that the file is closed even when a write has failed.
    return close(file) == 0 && written;
}

// Removes what a failed report left in its hidden folder, as far as it can.
void RemovePartialReport(int folder, char const* path) {
    // Results are ignored, since the report may have failed before some of these existed. Files go
    // before the folders that hold them, because only an empty folder can be removed.
    unlinkat(folder, CrashReports::kReportFileName, 0);
    unlinkat(folder, CrashReports::kMapsFileName, 0);
    int const attachments = openat(folder, CrashReports::kAttachmentsFolderName, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (attachments >= 0) {
        size_t const count = attachedCount.load(std::memory_order_acquire);
        for (size_t index = 0; index < count; ++index)
            unlinkat(attachments, attachedFiles[index].name, 0);
        close(attachments);
    }
    unlinkat(folder, CrashReports::kAttachmentsFolderName, AT_REMOVEDIR);
    rmdir(path);
}

// One report folder, written under a hidden name and renamed when whole.
void WriteReport(int signalNumber, siginfo_t const* info, void const* context) {
    // Acquire pairs with the release store in WriteReportsTo: whoever sees true also sees the
    // folder and the version.
    if (!reportsEnabled.load(std::memory_order_acquire))
        return;
    FixedText name;
    AddReportName(name);
    FixedText partial;
    partial.Add(reportsFolder).Add(CrashReports::kPartialPrefix).Add(name.CString());
    FixedText complete;
    complete.Add(reportsFolder).Add(name.CString());

    // Fails harmlessly when the folder exists. Only the last level of the path is made; a missing
    // parent shows up as a failure of the next mkdir.
    mkdir(reportsFolder, 0700);
    if (mkdir(partial.CString(), 0700) != 0)
        return;
    int const folder = open(partial.CString(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder < 0) {
        rmdir(partial.CString());
        return;
    }
    // From here each step runs only while the ones before it succeeded, so the first failure leads
    // straight to the clean-up below.
    bool whole = WriteReportText(folder, signalNumber, info, context);
    whole = whole && CopyFileInto("/proc/self/maps", folder, CrashReports::kMapsFileName);
    whole = whole && mkdirat(folder, CrashReports::kAttachmentsFolderName, 0700) == 0;
    int const attachments =
        whole ? openat(folder, CrashReports::kAttachmentsFolderName, O_RDONLY | O_DIRECTORY | O_CLOEXEC) : -1;
    whole = whole && attachments >= 0;
    size_t const count = attachedCount.load(std::memory_order_acquire);
    for (size_t index = 0; whole && index < count; ++index)
        whole = CopyFileInto(attachedFiles[index].path, attachments, attachedFiles[index].name);
    if (attachments >= 0)
        close(attachments);
    if (whole)
        whole = fsync(folder) == 0 && rename(partial.CString(), complete.CString()) == 0;
    // The folder's descriptor has to be open still, as the files are removed relative to it.
    if (!whole)
        RemovePartialReport(folder, partial.CString());
    close(folder);
}

// Ends the process with the signal's own status, as its default action would.
[[noreturn]] void DieOf(int signalNumber) {
    struct sigaction defaultAction = {};
    defaultAction.sa_handler = SIG_DFL;
    sigemptyset(&defaultAction.sa_mask);
    // The default action must be back before raise, which would otherwise run the handler again.
    sigaction(signalNumber, &defaultAction, nullptr);
    sigset_t unblock;
    sigemptyset(&unblock);
    sigaddset(&unblock, signalNumber);
    // A signal is normally blocked while its own handler runs, and raise would then only leave it
    // pending.
    pthread_sigmask(SIG_UNBLOCK, &unblock, nullptr);
    raise(signalNumber);
    // Reached only if raise returns. The status follows the shell's convention: 139 for signal 11.
    _exit(128 + signalNumber);
}

void ReportSignalHandler(int signalNumber, siginfo_t* info, void* context) {
    auto const self = static_cast<pid_t>(syscall(SYS_gettid));
    pid_t writer = 0;
    // The first thread to swap its id in for 0 writes the report. On failure `writer` receives the
    // id of the thread that holds the claim.
    if (!crashingThread.compare_exchange_strong(writer, self)) {
        // The handler crashed: the process ends as the first signal would have ended it.
        if (writer == self)
            DieOf(crashingSignal.load());
        // Another thread is writing its report and ends the process when done.
        for (;;)
            pause();
    }
    // Has to be stored before the writing starts, since a fault during the writing ends the
    // process with this signal.
    crashingSignal.store(signalNumber);
    WriteCrashLine(signalNumber);
    WriteReport(signalNumber, info, context);
    DieOf(signalNumber);
}

// The line names the signal that came, but the process dies of SIGABRT. DieOf restores that
// signal's default action first, so ReportSignalHandler does not run and no report is made.
void AbortSignalHandler(int signalNumber) {
    WriteCrashLine(signalNumber);
    DieOf(SIGABRT);
}

void QuitSignalHandler(int) {
    // The handler may interrupt code that is about to look at errno, so the value is put back at
    // the end.
    int const saved = errno;
    int const descriptor = quitPipeWrite.load(std::memory_order_relaxed);
    if (descriptor >= 0) {
        char const byte = 1;
        // The pipe does not block. When it is full the byte is lost, but those already in it wake
        // the message loop just as well.
        [[maybe_unused]] ssize_t const written = write(descriptor, &byte, 1);
    }
    errno = saved;
}

void Install(int signalNumber, void (*handler)(int), int flags) {
    struct sigaction action = {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    action.sa_flags = flags;
    sigaction(signalNumber, &action, nullptr);
}

// Room to report a stack overflow from; allocated once, kept for the process's life.
void InstallAlternateStack() {
    static std::array<char, 64 * 1024> stackMemory;
    stack_t stack = {};
    stack.ss_sp = stackMemory.data();
    stack.ss_size = stackMemory.size();
    // An alternate stack belongs to the calling thread only; on other threads the handlers run on
    // the thread's normal stack.
    sigaltstack(&stack, nullptr);
}

}  // namespace

CrashHandler::CrashHandler() {
    // The exchange tests and claims in one step; the destructor gives the claim back.
    if (handlerExists.exchange(true)) {
        Logger::Instance().Print(LogLevel::Error, KESH_LOCATION, ": A second crash handler was created.");
        std::abort();
    }
    onQuitRequested = [] {
        if (juce::JUCEApplicationBase* application = juce::JUCEApplicationBase::getInstance())
            application->systemRequestedQuit();
    };
    // Without O_NONBLOCK the reading loop below would hang once the pipe is empty, and a full pipe
    // would block the signal handler. O_CLOEXEC keeps both ends out of programs started from here.
    if (pipe2(quitPipe, O_CLOEXEC | O_NONBLOCK) == 0) {
        quitPipeWrite.store(quitPipe[1]);
        juce::LinuxEventLoop::registerFdCallback(quitPipe[0], [this](int descriptor) {
            char bytes[16];
            // Empties the pipe before the call, so several signals waiting together ask for one
            // quit.
            while (read(descriptor, bytes, sizeof(bytes)) > 0) {
            }
            if (onQuitRequested)
                onQuitRequested();
        });
    } else {
        Logger::Instance().Print(LogLevel::Error, KESH_LOCATION, ": Cannot make the pipe of the quit signals.");
    }

    // Set before the handlers that ask for it with SA_ONSTACK.
    InstallAlternateStack();
    Install(SIGPIPE, SIG_IGN, 0);
    // SA_RESTART lets many interrupted system calls carry on instead of failing with EINTR.
    for (int signalNumber : kQuitSignals)
        Install(signalNumber, QuitSignalHandler, SA_RESTART);
    for (int signalNumber : kAbortSignals)
        Install(signalNumber, AbortSignalHandler, SA_ONSTACK);
    // Not deferred: a fault inside the handler runs it again, which then ends the process
    // with the first signal instead of the kernel's SIGSEGV.
    for (int signalNumber : kReportSignals) {
        struct sigaction action = {};
        action.sa_sigaction = ReportSignalHandler;
        sigemptyset(&action.sa_mask);
        action.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_NODEFER;
        sigaction(signalNumber, &action, nullptr);
    }
}

CrashHandler::~CrashHandler() {
    // The handler goes before the pipe does; otherwise a late signal could write into a closed
    // descriptor or one reused for something else.
    for (int signalNumber : kQuitSignals)
        Install(signalNumber, SIG_DFL, 0);
    quitPipeWrite.store(-1);
    if (quitPipe[0] >= 0) {
        // The message loop must stop watching the descriptor before it is closed.
        juce::LinuxEventLoop::unregisterFdCallback(quitPipe[0]);
        close(quitPipe[0]);
        close(quitPipe[1]);
    }
    attachedCount.store(0, std::memory_order_release);
    for (std::atomic<int>& file : crashLogFiles) {
        // Emptying the slot before closing makes later crash lines skip it.
        int const descriptor = file.exchange(-1);
        if (descriptor >= 0)
            close(descriptor);
    }
    handlerExists.store(false);
}

void CrashHandler::AddAttachment(File const& file) {
    additionalFiles.push_back(file);
    size_t const index = attachedCount.load(std::memory_order_relaxed);
    if (index < attachedFiles.size()) {
        // The count is raised after both copies succeeded. If one fails the count stays, and the
        // next file reuses this entry.
        if (CopyInto(attachedFiles[index].path, kMaxPath, file.GetSTDPath()) &&
            CopyInto(attachedFiles[index].name, kMaxName, file.GetFileNameWithExtension().GetStdString()))
            attachedCount.store(index + 1, std::memory_order_release);
        else
            Logger::Instance().Print(LogLevel::Error, KESH_LOCATION, ": Cannot attach '", file,
                                     "' to crash reports: its path is too long.");
    }
    // Opened now so that the handler only has to write. O_APPEND puts the crash line at the end
    // even when others write to the same file.
    int const descriptor = open(file.GetSTDPath().c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (descriptor < 0)
        return;
    for (std::atomic<int>& slot : crashLogFiles) {
        // Set anew for every slot, because a failed exchange overwrites it with that slot's
        // descriptor.
        int expected = -1;
        if (slot.compare_exchange_strong(expected, descriptor))
            return;
    }
    // No slot was free, so nobody else would close it.
    close(descriptor);
}

bool CrashHandler::WriteReportsTo(File const& folder, String const& version) {
    reportsEnabled.store(false, std::memory_order_release);
    std::string path = folder.GetSTDPath();
    // Report names are appended directly to this path, so it has to end with a slash.
    if (path.empty() || path.back() != '/')
        path += '/';
    // Room for the report's own names behind the folder.
    if (path.size() + 64 > kMaxPath || !CopyInto(programVersion, sizeof(programVersion), version.GetStdString()) ||
        !CopyInto(reportsFolder, kMaxPath, path)) {
        Logger::Instance().Print(LogLevel::Error, KESH_LOCATION, ": Cannot write crash reports into '", folder,
                                 "': its path is too long.");
        // Reports stay off after a failure, even when an earlier call had named a folder.
        return false;
    }
    // The unwinder is loaded now, not in the signal handler.
    void* frames[4];
    backtrace(frames, 4);
    reportsEnabled.store(true, std::memory_order_release);
    return true;
}

std::vector<CrashHandler::Attachment> CrashHandler::GetReportAttachments() const {
    std::vector<Attachment> attachments;
    // The files are read at the time of the call; one that cannot be read is listed with empty
    // data.
    for (File const& file : additionalFiles)
        attachments.push_back({file.GetFileNameWithExtension(), file.ReadAsBinary().value_or(std::vector<uint8_t>()),
                               String(CrashReports::kAttachmentType)});
    return attachments;
}

}  // namespace kesh
