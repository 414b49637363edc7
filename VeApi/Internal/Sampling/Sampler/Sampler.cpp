#include "VeApi/Internal/Sampling/Sampler/Sampler.h"

#include "VeApi/Internal/LogHook.h"
#include "VeApi/Internal/Sampling/Monitor/ProcessInfo.h"
#include "VeApi/Internal/Sampling/Native/Linux/CallFrameUnwinderLinux.h"
#include "VeApi/Internal/Sampling/Native/Linux/CallFrameWalkLinux.h"
#include "VeApi/Internal/Sampling/Native/Linux/ProcFilesLinux.h"
#include "VeApi/Internal/Sampling/Native/Linux/ProcessHandleLinux.h"
#include "VeApi/Internal/Sampling/Native/Linux/SharedSwitchWatchLinux.h"
#include "VeApi/Internal/Sampling/Native/Linux/SharedTimerSamplesLinux.h"
#include "VeApi/Internal/Sampling/Native/Linux/SymbolReaderELF.h"
#include "VeApi/Internal/Sampling/Native/Linux/ThreadBlockingCallLinux.h"
#include "VeApi/Internal/Sampling/Native/Linux/ThreadRunTimeLinux.h"
#include "VeApi/Internal/Sampling/Native/Linux/ThreadSampleEventsLinux.h"
#include "VeApi/Internal/Sampling/Native/Linux/ThreadStopLinux.h"
#include "VeApi/Internal/Sampling/Native/Linux/ThreadSwitchWatchLinux.h"
#include "VeApi/Internal/Sampling/Sampler/EventsCloser.h"
#include "VeApi/Internal/Sampling/Sampler/Sample.h"
#include "VeApi/Internal/Sampling/Sampler/SampledThread.h"
#include "VeApi/Internal/Sampling/Sampler/StackWalker.h"

#include <elf.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <numeric>
#include <string>
#include <thread>
#include <optional>
#include <random>
#include <vector>

namespace kesh {

namespace {

// Serves frame records from a window of the stopped thread's stack, read in one go, so a
// walk costs a read or two of the other process's memory instead of one per record.
class StackWindow {
public:
    explicit StackWindow(ProcessHandleLinux const& handle) : process(handle) {}

    bool ReadRecord(uint64_t address, uint64_t* record) {
        constexpr uint64_t kRecordSize = 2 * sizeof(uint64_t);
        if (address < base || address - base > length || length - (address - base) < kRecordSize) {
            base = address;
            length = process.ReadReadableMemory(address, bytes, sizeof(bytes));
            if (length < kRecordSize)
                return false;
        }
        std::memcpy(record, bytes + (address - base), kRecordSize);
        return true;
    }

private:
    ProcessHandleLinux const& process;
    uint64_t base = 0;
    size_t length = 0;
    unsigned char bytes[8192];
};

// The part of a stack copied at each stop: frames above it are not walked. Deep recursions
// of small frames and the few frames of large ones fit; copying it takes a few microseconds.
constexpr size_t kStackCopySize = 64 * 1024;

std::atomic<void (*)(uint64_t)> stopHook{nullptr};

// Descriptors kept open for the sampled threads: those of each thread's perf events (two, one
// for the user space alone), or where it is sampled by stops, one to read its scheduler
// statistics, taken when it is added, one to watch its switches (one for each CPU where it
// shares buffers), taken once it is found asleep, and one for each CPU for its timer. Threads
// beyond are stopped in every pass, or have their statistics read in every pass, so that a
// process of thousands of threads can't take all of ours: the host keeps three quarters of a
// small limit (often 1024) for its own files and sockets, and this many of a large one.
constexpr size_t kHostDescriptors = 4096;

size_t MaxThreadDescriptors() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0)
        return 0;
    size_t const soft = limit.rlim_cur == RLIM_INFINITY ? size_t(1) << 20 : static_cast<size_t>(limit.rlim_cur);
    return soft - std::min(soft - soft / 4, kHostDescriptors);
}

// Lets this process have as many descriptors open as its hard limit allows: the soft limit a
// desktop session starts programs with (1024) holds the events of a few hundred threads only.
void RaiseDescriptorLimit() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max)
        return;
    limit.rlim_cur = limit.rlim_max;
    if (setrlimit(RLIMIT_NOFILE, &limit) == 0 || limit.rlim_max != RLIM_INFINITY)
        return;
    // No process may have more than the system's nr_open, which an unlimited hard limit
    // can't be raised to.
    std::optional<std::string> const most = ReadProcFile("/proc/sys/fs/nr_open");
    if (!most)
        return;
    limit.rlim_cur = std::strtoull(most->c_str(), nullptr, 10);
    if (limit.rlim_cur > 0)
        setrlimit(RLIMIT_NOFILE, &limit);
}

// Lets this process lock as much memory as its hard limit allows: an ordinary user's buffers
// of perf events take it once the kernel's allowance for the user's perf events is used up
// (a few hundred threads' worth), and a soft limit below the hard one would stop threads
// beyond.
void RaiseLockedMemoryLimit() {
    rlimit limit{};
    if (getrlimit(RLIMIT_MEMLOCK, &limit) != 0 || limit.rlim_cur >= limit.rlim_max)
        return;
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_MEMLOCK, &limit);
}

// Whether a walk of `count` addresses whose outermost is `outermost` ended where its copy of
// the stack did: a larger copy would show more of it. A full stack would show no more.
bool IsCutByItsCopy(uint64_t outermost, size_t count) {
    return outermost == kStackCutAddress && count < kMaxStackDepth;
}

// How often the passes over threads sampled by stops ask whether another program traces the
// process.
constexpr std::chrono::milliseconds kTracerLookInterval{100};

// How often the passes ask whether the threads that sent no record have ended.
constexpr std::chrono::milliseconds kEndLookInterval{50};

// How long a pass may spend opening the events of threads added since, once it has opened
// this many (all of a small process in its first pass): a few milliseconds, or as long as
// the pass before took, so that slow passes over thousands of threads don't starve it.
constexpr std::chrono::milliseconds kMaxOpeningPerPass{5};
constexpr size_t kMinOpenedPerPass = 64;

// The events of hundreds of threads take several passes to open; a thread whose events a pass
// opens after another pass left it waiting for them was in no pass yet. Where the records tell
// where a thread sleeps, such a thread is given this long to record where it sleeps at its
// next wake-up before a stop takes its stack: a thread that sleeps often records soon, and
// stopping it would wake it for nothing. The first pass over a process's threads, and a pass
// that opens the events of a thread started since, stop at once, as each shows every thread
// it opened. (An ordinary user's records never tell: a wait would only put its stop off.)
constexpr std::chrono::milliseconds kFirstRecordWait{200};

// The threads whose buffers hold the records of a late pass at any rate (up to 256 KB each,
// locked): beyond them, four records each (64 KB), as 2,000 threads at 10 kHz would
// otherwise lock 512 MB of the machine's memory.
constexpr uint64_t kThreadsWithRoomForLateReads = 256;

// Each watch locks two pages, counted against the user's allowance for perf events and then
// against this process's locked memory, which other programs of the user may need too.
constexpr size_t kMaxSwitchWatches = 512;

// A stop of a thread waits for it this long at most, and the stops of one pass this long in
// all. A thread that runs stops within microseconds, a sleeping one as soon as it is woken and
// gets a CPU; one that doesn't stop in time (it waits long for a CPU, at a low priority or on
// a crowded machine, or sleeps where no signal reaches it) is left pending, and the pass
// takes its stack once it has stopped, while its time lasts; else a later pass does, or the
// session between two passes.
constexpr std::chrono::milliseconds kStopWait{2};
constexpr std::chrono::milliseconds kPassStopsWait{200};
// How often a pass looks whether threads left pending have stopped.
constexpr std::chrono::microseconds kPendingLookPause{100};

// Counts a stop of a thread, once it has stopped, and measures how long it was held stopped
// for the stop hook, when one is set.
class StopTimer {
public:
    explicit StopTimer(std::atomic<uint64_t>& stops)
        : numStops(stops), hook(stopHook.load(std::memory_order_relaxed)) {
        if (hook != nullptr)
            start = std::chrono::steady_clock::now();
    }
    void NoteStopped() { stopped = true; }
    ~StopTimer() {
        if (!stopped)
            return;
        numStops.fetch_add(1, std::memory_order_relaxed);
        if (hook != nullptr)
            hook(static_cast<uint64_t>(
                std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start).count()));
    }
    StopTimer(StopTimer const&) = delete;
    StopTimer& operator=(StopTimer const&) = delete;

private:
    std::atomic<uint64_t>& numStops;
    void (*hook)(uint64_t);
    std::chrono::steady_clock::time_point start;
    bool stopped = false;
};

// Whether the process runs an x86_64 program, by its executable's ELF header. The threads of
// any other (a 32-bit program) have registers of another layout, which aren't read.
bool RunsNativeProgram(uint64_t pid) {
    std::string const path = "/proc/" + std::to_string(pid) + "/exe";
    int const fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return true;  // not ours to look at; the stops will tell
    unsigned char header[EI_NIDENT + 4] = {};
    ssize_t const count = read(fd, header, sizeof(header));
    close(fd);
    uint16_t machine = 0;
    std::memcpy(&machine, header + EI_NIDENT + 2, sizeof(machine));
    return count == static_cast<ssize_t>(sizeof(header)) && header[EI_CLASS] == ELFCLASS64 && machine == EM_X86_64;
}

}  // namespace

struct Sampler::Pimpl {
    // What a look at a thread asleep, without stopping it, found: its stack where it sleeps;
    // that it was woken; or that it sleeps elsewhere, which only a stop can read.
    enum class SleepRead { Read, Woken, Elsewhere };

    // A number drawn uniformly from 0 to range - 1 by rejection on the engine's 32-bit
    // outputs, so that no value is favoured.
    uint32_t Draw(uint32_t range) {
        uint64_t const span = uint64_t(1) << 32;
        uint64_t const limit = span - span % range;
        uint32_t value;
        do
            value = static_cast<uint32_t>(engine());
        while (value >= limit);
        return value % range;
    }

    // Shuffles the order of the visits, not the threads, which stay at their places on the
    // list from pass to pass: moving thousands of them each pass cost more than the visits of
    // those that haven't run.
    void ShuffleOrder() {
        if (order.size() != threads.size()) {
            order.resize(threads.size());
            std::iota(order.begin(), order.end(), 0u);
        }
        for (size_t i = 0; i + 1 < order.size(); ++i)
            std::swap(order[i], order[i + Draw(static_cast<uint32_t>(order.size() - i))]);
    }

    // How long a stop of the thread may wait: within the pass's time for stops, and not at
    // all for a thread left pending before, which only has its stop taken once it has stopped.
    std::chrono::steady_clock::time_point StopDeadline(SampledThread const& thread) const {
        auto const now = std::chrono::steady_clock::now();
        if (thread.stopPending || ending.load(std::memory_order_relaxed))
            return now;
        return std::min(now + kStopWait, stopsDeadline);
    }

    // Stops a thread sampled by stops and keeps its stack as its last one; false when it
    // couldn't be stopped.
    bool StopAndKeep(SampledThread& thread, uint64_t (&addresses)[kMaxStackDepth]) {
        if (thread.switches && thread.switches->HasEnded())
            ForgetEndedThread(thread);
        thread.Forget();
        size_t const count = StopAndWalk(thread, addresses);
        if (count == 0) {
            thread.Forget();
            return false;
        }
        // Made once it has run on: the looks after this stop judge by the watch's records
        // from where it is found back in that call with no more run than that, those after
        // every later stop by the records alone.
        if (thread.callAtStop) {
            WatchSwitches(thread);
            thread.NoteWatchMadeAfterStop(process->GetID());
            thread.inCallRegisters = thread.sleepRegisters;
        }
        SampleByTimer(thread);
        std::reverse(addresses, addresses + count);
        thread.lastStack.assign(addresses, addresses + count);
        thread.NoteStacksWritten();
        return true;
    }

    // A thread sampled by stops whose watch saw it end, though its number lives on: the thread
    // that ran a program in place of the process's, which takes the number of its main
    // thread, or none. Its watch would say it never runs again, its timer never samples again,
    // and the registers of its stops are of the program before: a new watch and timer are made
    // at its next stop, and the mappings are read again.
    void ForgetEndedThread(SampledThread& thread) {
        DropSwitchWatch(thread);
        DropTimer(thread);
        thread.inCallRegisters.reset();
        CloseCallReader(thread);
        if (unwinder != nullptr)
            unwinder->NoteMappingsChanged();
        elfReader->NoteMappingsChanged();
    }

    // Stops a thread the kernel samples and keeps its stack as where it sleeps; false when it
    // couldn't be stopped.
    bool StopAndKeepAsleep(SampledThread& thread, uint64_t (&addresses)[kMaxStackDepth]) {
        size_t const count = StopAndWalk(thread, addresses);
        if (count == 0)
            return false;
        std::reverse(addresses, addresses + count);
        thread.lastStack.assign(addresses, addresses + count);
        thread.NoteStacksWritten();
        // Found running its program, it runs there. Found in a system call, or on its way back
        // from one (woken before a look saw where it slept), it runs on, once on a CPU, where
        // its newest sample of running found it, as between any two samples: the place of the
        // call is where it slept, which it leaves at once.
        if (thread.sleepRegisters && thread.sleepRegisters->systemCall < 0)
            thread.runningStack = thread.lastStack;
        thread.sleepReadAgain = true;
        thread.stoppedSinceSleepSeen = true;
        thread.cutAwaitingStop = false;
        return true;
    }

    // The stack of a thread sampled by stops that ran since its last look and sleeps again in
    // a system call at the place where a stop last found it in one (the same stack pointer
    // and program counter), read as it sleeps with the registers of that stop instead of by a
    // new stop, as ReadSleepingStack reads the stacks of threads the kernel samples: a thread
    // that wakes for a moment and waits again where it waited, as pollers and idle workers
    // do, is stopped at its first wait only. Its callers come from its stack as it is now, so
    // a thread that sleeps there on another path is seen on that path. Woken when it runs or
    // waits for a CPU, or ran while its stack was read (twice: one going to sleep as it is
    // looked at is looked at once more); Elsewhere when it sleeps elsewhere, or nothing tells
    // whether it runs: only a stop can then show where it is.
    SleepRead ReadAsleepWhereStopped(SampledThread& thread, uint64_t (&addresses)[kMaxStackDepth]) {
        SleepRead const read = ReadAsleepAtPlaceOfStop(thread, addresses);
        // Its last stack is where it was before it ran: no later look may keep it.
        if (read != SleepRead::Read)
            thread.asleepAgain = false;
        return read;
    }

    SleepRead ReadAsleepAtPlaceOfStop(SampledThread& thread, uint64_t (&addresses)[kMaxStackDepth]) {
        if (unwinder == nullptr || !thread.inCallRegisters)
            return SleepRead::Elsewhere;
        ThreadStopLinux::Registers const& registers = *thread.inCallRegisters;
        for (int look = 0; look < 2; ++look) {
            // Read before the call: a run after it shows in the look after the copy.
            if (!thread.NoteAsleepAgain())
                return SleepRead::Elsewhere;
            std::optional<ThreadBlockingCallLinux> const call = ReadBlockingCall(thread);
            if (!call)
                return SleepRead::Woken;
            if (call->stackPointer != registers.GetStackPointer() ||
                call->programCounter != registers.GetProgramCounter())
                return SleepRead::Elsewhere;
            AsleepWalk const walk = WalkAsleep(thread, registers, stackCopy.size(), addresses);
            if (walk.count == 0)
                return SleepRead::Elsewhere;
            if (thread.HasStayedAsleep()) {
                KeepAsleepWalk(thread, registers, walk, addresses);
                return SleepRead::Read;
            }
        }
        return SleepRead::Woken;
    }

    // A walk of a sleeping thread's stack: how many addresses it gave, innermost first, none
    // when its last stack stands (asBefore); what it read of the copy; the mappings it saw.
    struct AsleepWalk {
        size_t count = 0;
        bool asBefore = false;
        size_t bytesCopied = 0;
        size_t bytesWalked = 0;
        uint64_t mappingsVersion = 0;
    };

    // Walks the stack of a thread that sleeps with `registers` (those of the stop or the sample
    // that found it in the system call it sleeps in), copying `length` bytes of it at most. As
    // far as its last walk of a sleep read is copied first: the same bytes with the same
    // registers, while the mappings stay, walk to its last stack, which then stands (asBefore);
    // the rest is copied and walked only when they changed.
    AsleepWalk WalkAsleep(SampledThread& thread, ThreadStopLinux::Registers const& registers, size_t length,
                          uint64_t (&addresses)[kMaxStackDepth]) {
        AsleepWalk walk;
        walk.mappingsVersion = unwinder->GetMappingsVersion();
        uint64_t const base = registers.GetStackPointer();
        size_t const walked = thread.walkedBytes.size();
        if (walked != 0 && walked <= length) {
            walk.bytesCopied = process->ReadReadableMemory(base, stackCopy.data(), walked);
            if (thread.IsWalkedAsBefore(registers, {stackCopy.data(), walk.bytesCopied}, walk.mappingsVersion)) {
                walk.asBefore = true;
                walk.count = thread.lastStack.size();
                return walk;
            }
            if (walk.bytesCopied == walked)
                walk.bytesCopied +=
                    process->ReadReadableMemory(base + walked, stackCopy.data() + walked, length - walked);
        } else {
            walk.bytesCopied = process->ReadReadableMemory(base, stackCopy.data(), length);
        }
        StackSnapshotLinux snapshot;
        snapshot.registers = registers;
        snapshot.base = base;
        snapshot.bytes = {stackCopy.data(), walk.bytesCopied};
        snapshot.mayEndInsideStack = walk.bytesCopied == length;
        walk.count = unwinder->Unwind(snapshot, addresses, &walk.bytesWalked);
        return walk;
    }

    // Makes a walk of a sleeping thread its last stack, carried on by the pass when it is the
    // same as before, and keeps what it read for the next walk.
    void KeepAsleepWalk(SampledThread& thread, ThreadStopLinux::Registers const& registers, AsleepWalk const& walk,
                        uint64_t (&addresses)[kMaxStackDepth]) {
        if (walk.asBefore)
            return;
        std::reverse(addresses, addresses + walk.count);
        if (!std::equal(addresses, addresses + walk.count, thread.lastStack.begin(), thread.lastStack.end())) {
            thread.lastStack.assign(addresses, addresses + walk.count);
            thread.NoteStacksWritten();
        }
        thread.NoteWalk(registers, {stackCopy.data(), walk.bytesCopied}, walk.bytesWalked, walk.mappingsVersion);
    }

    // The call a thread waits in, through its reader while descriptors are left, else
    // through the file opened for the read.
    std::optional<ThreadBlockingCallLinux> ReadBlockingCall(SampledThread& thread) {
        if (!thread.callReader && numDescriptors < maxDescriptors) {
            thread.callReader.emplace(process->GetID(), thread.id.GetNumber());
            ++numDescriptors;
            ++numCallReaders;
        }
        return thread.ReadBlockingCall(process->GetID());
    }

    // A thread's number names another thread now, or none: its reader reads nothing.
    void CloseCallReader(SampledThread& thread) {
        if (!thread.callReader)
            return;
        thread.callReader.reset();
        --numDescriptors;
        --numCallReaders;
    }

    // Whether another program traces the process, by its main thread, looked at every
    // kTracerLookInterval at most. The threads it holds look asleep where they were, to their
    // statistics and their system call files, but are not to be shown so: they are stopped,
    // which fails, and a session by stops pauses until the tracer leaves.
    bool IsTracedByAnotherProgram(std::chrono::steady_clock::time_point now) {
        if (now >= nextTracerLook) {
            nextTracerLook = now + kTracerLookInterval;
            tracedByAnother = ProcessHandleLinux::FindOtherTracer(process->GetID(), false).has_value();
        }
        return tracedByAnother;
    }

    // Takes the stop of a thread left pending that has stopped since; false when it hasn't.
    bool TakeLeftStop(SampledThread& thread, uint64_t (&addresses)[kMaxStackDepth], bool recorded) {
        if (!thread.stopPending || !ThreadStopLinux::HasPendingStopped(thread.id.GetNumber()))
            return false;
        if (thread.events && recorded)
            return StopAndKeepAsleep(thread, addresses);
        thread.stackOfLeftStop = StopAndKeep(thread, addresses);
        return thread.stackOfLeftStop;
    }

    // The stack of one thread, innermost first, or 0 addresses when it couldn't be stopped.
    // Notes the thread's run time while it is stopped.
    size_t StopAndWalk(SampledThread& thread, uint64_t (&addresses)[kMaxStackDepth]) {
        uint64_t const tid = thread.id.GetNumber();
        if (unwinder == nullptr)
            return StopAndWalkFrameRecords(thread, addresses);
        StackSnapshotLinux snapshot;
        {
            StopTimer timer(numStops);
            ThreadStopLinux stop(process->GetID(), tid, StopDeadline(thread));
            thread.stopPending = stop.IsLeftPending();
            std::optional<ThreadStopLinux::Registers> registers = stop.ReadRegisters();
            if (!registers)
                return 0;
            timer.NoteStopped();
            thread.NoteStop(*registers);
            thread.sleepRegisters = *registers;
            snapshot.registers = *registers;
            snapshot.base = registers->GetStackPointer();
            snapshot.bytes = {stackCopy.data(),
                              process->ReadReadableMemory(snapshot.base, stackCopy.data(), stackCopy.size())};
            snapshot.mayEndInsideStack = snapshot.bytes.size() == stackCopy.size();
        }
        return unwinder->Unwind(snapshot, addresses);
    }

    size_t StopAndWalkFrameRecords(SampledThread& thread, uint64_t (&addresses)[kMaxStackDepth]) {
        StopTimer timer(numStops);
        ThreadStopLinux stop(process->GetID(), thread.id.GetNumber(), StopDeadline(thread));
        thread.stopPending = stop.IsLeftPending();
        std::optional<ThreadStopLinux::Registers> registers = stop.ReadRegisters();
        if (!registers)
            return 0;
        timer.NoteStopped();
        thread.NoteStop(*registers);
        StackWindow window(*process);
        auto readRecord = [&window](uint64_t address, uint64_t* record) { return window.ReadRecord(address, record); };
        return WalkFrameRecords(registers->GetProgramCounter(), registers->GetFramePointer(), readRecord, addresses);
    }

    // A thread the kernel samples: where it is at this pass. On a CPU, the stack of its
    // newest sample taken while it ran (in an earlier burst, for a thread that runs in bursts
    // shorter than the period); off a CPU, where it went to sleep, for as long as it sleeps:
    // by its newest sample of a sleep, or, when it went to sleep again since without one,
    // by its stack read as it sleeps. While neither has come (it has slept since before it
    // was added), by a stop, once kFirstRecordWait has passed where its events were opened
    // by a pass after one that left it awaiting them. Null when the newest records couldn't
    // be read whole, its thread has ended (looked for when lookForEnd), or it sleeps where no
    // record or look tells and couldn't be stopped: the pass then holds no stack of the
    // thread, rather than an old one.
    std::vector<uint64_t> const* TakeRecordedStack(SampledThread& thread, uint64_t (&addresses)[kMaxStackDepth],
                                                   bool lookForEnd) {
        StackSnapshotLinux asleep;
        StackSnapshotLinux running;
        // As of the pass's tick where the records tell where the thread sleeps: an ordinary
        // user's don't, and where a thread sleeps is then read, or stopped, as it is now, which
        // the records must agree with.
        ThreadSampleEventsLinux::Reading const reading = thread.events->ReadNewest(
            asleep, running, reach == ThreadSampleEventsLinux::Reach::KernelToo ? passDueAt : UINT64_MAX,
            thread.asleepBytesWalked);
        if (reading.mappedCode) {
            unwinder->NoteMappingsChanged();
            elfReader->NoteMappingsChanged();
        }
        if (reading.unsettled)
            return nullptr;
        if (!reading.newRecords && lookForEnd && thread.eventsEnded) {
            // Its number names another thread now, or a zombie: the thread that ran a program
            // in place of the process's, whose events the next pass opens, or none.
            thread.events.reset();
            numThreadsByEvents.fetch_sub(1, std::memory_order_relaxed);
            CloseCallReader(thread);
            thread.Forget();
            thread.awaitingEvents = true;
            ++numAwaitingEvents;
            unwinder->NoteMappingsChanged();
            elfReader->NoteMappingsChanged();
            return nullptr;
        }
        // Both walked before the events may be opened again, which the snapshots point into.
        bool cut = false;
        auto const walk = [&](StackSnapshotLinux const& snapshot, std::vector<uint64_t>& stack, size_t* bytesRead) {
            size_t const count = unwinder->Unwind(snapshot, addresses, bytesRead);
            cut |= count != 0 && IsCutByItsCopy(addresses[count - 1], count);
            std::reverse(addresses, addresses + count);
            stack.assign(addresses, addresses + count);
            thread.NoteStacksWritten();
        };
        if (reading.sampledRunning)
            walk(running, thread.runningStack, nullptr);
        if (reading.sampledAsleep) {
            size_t bytesRead = 0;
            walk(asleep, thread.lastStack, &bytesRead);
            thread.asleepBytesWalked = bytesRead;
            thread.sleepRegisters = asleep.registers;
            thread.stoppedSinceSleepSeen = false;
        } else if (reading.asleepAsBefore) {
            // It went back to sleep where its sample before found it, with the same stack: a
            // walk would give what that walk gave.
            cut |= !thread.lastStack.empty() && IsCutByItsCopy(thread.lastStack.front(), thread.lastStack.size());
            thread.stoppedSinceSleepSeen = false;
        }
        if (reading.newRecords)
            thread.sleepReadAgain = false;
        // Records of the larger copy, or a stop, take the whole stack; until then it is
        // stopped again each pass.
        if (reading.sampledRunning || reading.sampledAsleep || reading.asleepAsBefore)
            thread.cutAwaitingStop = false;
        // The stack goes on beyond the records' copy (this once, the whole of it from a
        // stop), no record has come yet, or the thread sleeps somewhere its records can't tell:
        // elsewhere, or, for one that sleeps seldom, in a sleep it was woken from before any
        // record or look showed it (but the one a stop woke it from). The stack it has is then
        // of another sleep, which the time it waits for a CPU would be counted to (one that
        // sleeps often mostly sleeps at one place, and comes back to it soon); one that can't
        // be stopped has no stack in this pass.
        bool cutStop = (cut && CopyMoreOfTheStack(thread)) || thread.cutAwaitingStop;
        bool const noStack = thread.lastStack.empty() && thread.runningStack.empty();
        if (noStack && passStart < thread.firstRecordAwaitedUntil)
            return nullptr;
        bool stop = cutStop || noStack;
        bool sleepUnknown = false;
        if (!stop && !reading.onCPU && reading.lastSleepUnrecorded && !thread.sleepReadAgain) {
            // Read as far as the records copy: a stack cut there takes the larger copy too.
            SleepRead const read = ReadSleepingStack(thread, addresses);
            sleepUnknown = read == SleepRead::Elsewhere ||
                           (read == SleepRead::Woken && reading.switchesSeldom && !reading.sampledAsleep &&
                            !thread.stoppedSinceSleepSeen);
            cutStop = read == SleepRead::Read && IsCutByItsCopy(thread.lastStack.front(), thread.lastStack.size()) &&
                      CopyMoreOfTheStack(thread);
            stop = sleepUnknown || cutStop;
        }
        // A stack cut short isn't shown while its stop is left pending: the stop is taken with
        // the others' while the pass lasts, or by a later pass. One that can't be stopped at
        // all shows the cut stack, rather than none.
        if (stop) {
            bool const stopped = StopAndKeepAsleep(thread, addresses);
            thread.cutAwaitingStop = cutStop && !stopped && thread.stopPending;
            if (!stopped && (sleepUnknown || thread.cutAwaitingStop))
                return nullptr;
        }
        bool const showRunning = reading.onCPU ? !thread.runningStack.empty() : thread.lastStack.empty();
        return showRunning ? &thread.runningStack : &thread.lastStack;
    }

    // The stack of a thread that went to sleep again since its newest sample of a sleep, read
    // as it sleeps, without stopping it: where it sleeps in the same system call at the same
    // place of its stack, the registers of that sample hold, and its stack as it is now tells
    // its callers. One woken meanwhile (it waits for a CPU, still where it slept, as the
    // records would tell were it on one) can't be read; one that sleeps elsewhere must be
    // stopped.
    SleepRead ReadSleepingStack(SampledThread& thread, uint64_t (&addresses)[kMaxStackDepth]) {
        std::optional<ThreadBlockingCallLinux> const call = ReadBlockingCall(thread);
        if (!call)
            return SleepRead::Woken;
        if (!thread.sleepRegisters || call->stackPointer != thread.sleepRegisters->GetStackPointer() ||
            call->programCounter != thread.sleepRegisters->GetProgramCounter())
            return SleepRead::Elsewhere;
        size_t const length = std::min<size_t>(stackCopy.size(), thread.events->GetStackCopySize());
        AsleepWalk const walk = WalkAsleep(thread, *thread.sleepRegisters, length, addresses);
        KeepAsleepWalk(thread, *thread.sleepRegisters, walk, addresses);
        thread.sleepReadAgain = true;
        thread.stoppedSinceSleepSeen = false;
        return SleepRead::Read;
    }

    // Opens the events of a thread whose stack went on beyond the copy of a record again,
    // with the largest copy the kernel takes; once. False when they already copy that much,
    // or can't be opened again (locked memory ran out): the old ones stay.
    bool CopyMoreOfTheStack(SampledThread& thread) {
        if (thread.events->GetStackCopySize() >= ThreadSampleEventsLinux::kMaxStackCopySize)
            return false;
        std::unique_ptr<ThreadSampleEventsLinux> larger = ThreadSampleEventsLinux::Create(
            thread.id.GetNumber(), rateHz, ThreadSampleEventsLinux::kMaxStackCopySize, reach);
        if (!larger || !process->HasThread(thread.id.GetNumber()))
            return false;
        thread.events = std::move(larger);
        return true;
    }

    // Sets descriptors aside for the kernel's events of a thread, while enough are left.
    bool ReserveEvents() {
        if (numDescriptors + ThreadSampleEventsLinux::GetNumDescriptors(reach) > maxDescriptors) {
            NoteStopsCause(StopsCause::DescriptorLimit);
            return false;
        }
        numDescriptors += ThreadSampleEventsLinux::GetNumDescriptors(reach);
        return true;
    }

    // Asks the events of every thread whether its thread has ended, in one system call: one
    // each cost a pass over thousands of threads more than its reads of their records.
    void LookForEnds() {
        endLooks.clear();
        for (SampledThread& thread : threads) {
            thread.eventsEnded = false;
            if (thread.events)
                endLooks.push_back({thread.events->GetEndDescriptor(), 0, 0});
        }
        if (endLooks.empty() || poll(endLooks.data(), endLooks.size(), 0) <= 0)
            return;
        size_t look = 0;
        for (SampledThread& thread : threads) {
            if (thread.events)
                thread.eventsEnded = (endLooks[look++].revents & POLLHUP) != 0;
        }
    }

    // Opens the events of threads added since, a few at least, then until the deadline has
    // passed: those of thousands of threads take seconds to open, and the passes meanwhile
    // sample the threads whose events are open.
    void OpenAwaitedEvents(std::chrono::steady_clock::time_point deadline) {
        size_t opened = 0;
        for (SampledThread& thread : threads) {
            if (numAwaitingEvents == 0)
                return;
            if (!thread.awaitingEvents)
                continue;
            thread.awaitingEvents = false;
            --numAwaitingEvents;
            OpenEvents(thread);
            if (leftThreadsAwaitingEvents && reach == ThreadSampleEventsLinux::Reach::KernelToo)
                thread.firstRecordAwaitedUntil = std::chrono::steady_clock::now() + kFirstRecordWait;
            if (++opened >= kMinOpenedPerPass && std::chrono::steady_clock::now() > deadline)
                return;
        }
    }

    // Opens the kernel's events of a thread, on the descriptors set aside; a refusal other
    // than for the thread's end leaves it to the stops, with one line the first time.
    void OpenEvents(SampledThread& thread) {
        bool lockedMemoryRanOut = false;
        thread.events = ThreadSampleEventsLinux::Create(
            thread.id.GetNumber(), rateHz, ThreadSampleEventsLinux::GetFirstStackCopySize(reach), reach,
            &lockedMemoryRanOut, numThreadsByEvents < kThreadsWithRoomForLateReads);
        int const error = errno;
        // Thread numbers are reused: one that ended after it was looked up may since name a
        // thread of another process, whose stacks must never pass for the target's. Once the
        // events are open, they hold on to the thread they were opened on, so a second look
        // settles it.
        if (thread.events && !process->HasThread(thread.id.GetNumber())) {
            thread.events.reset();
            return ReleaseEvents(thread);
        }
        if (!thread.events) {
            if (error == EMFILE || error == ENFILE)
                NoteStopsCause(StopsCause::DescriptorLimit);
            else if (lockedMemoryRanOut)
                NoteStopsCause(StopsCause::LockedMemory);
            else if (error != ESRCH)
                NoteStopsCause(StopsCause::Refused, std::strerror(error));
            return ReleaseEvents(thread);
        }
        numThreadsByEvents.fetch_add(1, std::memory_order_relaxed);
    }

    // Gives the descriptors set aside for a thread's events to the reader of its run time.
    void ReleaseEvents(SampledThread& thread) {
        numDescriptors -= ThreadSampleEventsLinux::GetNumDescriptors(reach);
        ReadRunTime(thread);
    }

    void ReadRunTime(SampledThread& thread) {
        if (numDescriptors >= maxDescriptors)
            return;
        thread.runTime.emplace(process->GetID(), thread.id.GetNumber());
        ++numDescriptors;
    }

    // Says, the first time, why threads are sampled by stops.
    void NoteStopsCause(StopsCause cause, char const* error = "") {
        if (stopsCause.load(std::memory_order_relaxed) != StopsCause::None)
            return;
        stopsCause.store(cause, std::memory_order_relaxed);
        if (cause == StopsCause::DescriptorLimit) {
            rlimit limit{};
            getrlimit(RLIMIT_NOFILE, &limit);
            LogHook::Print(LogSeverity::Warning, "Some threads of process ", process->GetID(),
                           " are sampled by stopping them: the descriptor limit (", limit.rlim_cur,
                           ") leaves too few descriptors for their perf events.");
        } else if (cause == StopsCause::LockedMemory) {
            rlimit limit{};
            getrlimit(RLIMIT_MEMLOCK, &limit);
            LogHook::Print(LogSeverity::Warning, "Some threads of process ", process->GetID(),
                           " are sampled by stopping them: the locked memory limit (", limit.rlim_cur / 1024,
                           " KB, beyond the user's allowance for perf events) leaves too little for their perf "
                           "events' buffers.");
        } else {
            LogHook::Print(LogSeverity::Warning, "Some threads of process ", process->GetID(),
                           " are sampled by stopping them: the kernel refused their perf events (", error, ").");
        }
    }

    // Watches a thread found in a system call, while descriptors are left: with a buffer of
    // its own until the kernel refuses one for any other reason than that the thread has
    // ended (an ordinary user's locked memory is taken), or kMaxSwitchWatches have one; then
    // in the buffers the threads beyond share.
    void WatchSwitches(SampledThread& thread) {
        if (thread.switches)
            return;
        if (!watchesRefused && numWatches < kMaxSwitchWatches && numDescriptors < maxDescriptors) {
            thread.switches = ThreadSwitchWatchLinux::Create(thread.id.GetNumber());
            if (!thread.switches && errno == ESRCH)
                return;
            watchesRefused = !thread.switches;
            if (thread.switches)
                ++numWatches;
        }
        if (!thread.switches && SharedSwitches() != nullptr &&
            numDescriptors + sharedSwitches->GetDescriptorsPerWatch() <= maxDescriptors)
            thread.switches = sharedSwitches->Watch(thread.id.GetNumber());
        if (thread.switches) {
            numDescriptors += thread.switches->GetNumDescriptors();
            ++numWatched;
        }
    }

    // Has the kernel's timer sample a thread sampled by stops into the buffers such threads
    // share, where the kernel samples threads: found on a CPU, it is then shown where the timer
    // found it running, as a thread with events of its own is, instead of stopped. Only with
    // descriptors to spare for the watches and the readers of system calls of all threads that
    // have none yet: without them, every pass reads whether such a thread ran, or opens the
    // file of where it waits, which costs more than its stops.
    void SampleByTimer(SampledThread& thread) {
        if (way != Way::PerfEvents || thread.timer || getpid() != ownerID || SharedTimers() == nullptr)
            return;
        // Those whose events are yet to be opened may be left to stops too.
        size_t const byStops = threads.size() - numThreadsByEvents;
        size_t const unwatched = byStops > numWatched ? byStops - numWatched : 0;
        size_t const perWatch = sharedSwitches ? sharedSwitches->GetDescriptorsPerWatch() : 1;
        size_t const spared = unwatched * perWatch + (threads.size() - std::min(threads.size(), numCallReaders));
        if (numDescriptors + sharedTimers->GetDescriptorsPerTimer() + spared > maxDescriptors)
            return;
        thread.timer = sharedTimers->Sample(thread.id.GetNumber());
        if (thread.timer)
            numDescriptors += thread.timer->GetNumDescriptors();
    }

    void DropTimer(SampledThread& thread) {
        if (!thread.timer)
            return;
        numDescriptors -= thread.timer->GetNumDescriptors();
        thread.timer.reset();
    }

    // The stack of a thread sampled by stops and by the timer of the shared buffers that was
    // found woken at both its looks: where the timer's newest sample found it running (in an
    // earlier burst, for one that runs in bursts shorter than the period), or, until a sample
    // has come, its last stack, as a thread with events of its own is shown. Null, for a stop
    // to take its stack, where it has no timer or stack yet, or its sample's stack goes on
    // beyond the sample's copy.
    std::vector<uint64_t> const* TakeTimedStack(SampledThread& thread, uint64_t (&addresses)[kMaxStackDepth]) {
        if (!thread.timer)
            return nullptr;
        StackSnapshotLinux running;
        if (thread.timer->TakeNewest(running)) {
            size_t const count = unwinder->Unwind(running, addresses);
            if (count != 0 && IsCutByItsCopy(addresses[count - 1], count))
                return nullptr;
            if (count != 0) {
                std::reverse(addresses, addresses + count);
                thread.runningStack.assign(addresses, addresses + count);
                thread.NoteStacksWritten();
            }
        }
        if (!thread.runningStack.empty())
            return &thread.runningStack;
        return thread.lastStack.empty() ? nullptr : &thread.lastStack;
    }

    // Null where the kernel refused them, or the descriptors left would hold no timer.
    SharedTimerSamplesLinux* SharedTimers() {
        if (sharedTimers || sharedTimersRefused)
            return sharedTimers.get();
        sharedTimers = SharedTimerSamplesLinux::Create(rateHz, reach);
        if (sharedTimers && numDescriptors + sharedTimers->GetNumDescriptors() +
                                    sharedTimers->GetDescriptorsPerTimer() > maxDescriptors)
            sharedTimers.reset();
        sharedTimersRefused = !sharedTimers;
        if (sharedTimers)
            numDescriptors += sharedTimers->GetNumDescriptors();
        return sharedTimers.get();
    }

    // Null where the kernel refused them, or the descriptors left would hold no watch.
    SharedSwitchWatchLinux* SharedSwitches() {
        if (sharedSwitches || sharedSwitchesRefused)
            return sharedSwitches.get();
        sharedSwitches = SharedSwitchWatchLinux::Create();
        if (sharedSwitches && numDescriptors + sharedSwitches->GetNumDescriptors() +
                                      sharedSwitches->GetDescriptorsPerWatch() > maxDescriptors)
            sharedSwitches.reset();
        sharedSwitchesRefused = !sharedSwitches;
        if (sharedSwitches)
            numDescriptors += sharedSwitches->GetNumDescriptors();
        return sharedSwitches.get();
    }

    void DropSwitchWatch(SampledThread& thread) {
        numDescriptors -= thread.switches->GetNumDescriptors();
        if (thread.switches->HasOwnBuffer())
            --numWatches;
        --numWatched;
        thread.switches.reset();
    }

    std::unique_ptr<ProcessHandleLinux> process;
    // The buffers that the switch watches of threads beyond kMaxSwitchWatches, or beyond the
    // locked memory, write into, made when first needed; outlives the watches.
    std::unique_ptr<SharedSwitchWatchLinux> sharedSwitches;
    bool sharedSwitchesRefused = false;
    // The buffers the timers of threads sampled by stops write into, where the kernel samples
    // threads, made when first needed; outlives the timers.
    std::unique_ptr<SharedTimerSamplesLinux> sharedTimers;
    bool sharedTimersRefused = false;
    std::vector<SampledThread> threads;
    // The places on the list in the order of this pass's visits.
    std::vector<uint32_t> order;
    size_t numDescriptors = 0;
    size_t maxDescriptors = 0;
    size_t numWatches = 0;
    // Of all watches, those sharing buffers too; and the readers of system calls.
    size_t numWatched = 0;
    size_t numCallReaders = 0;
    bool watchesRefused = false;
    std::atomic<uint64_t> numThreads{0};
    std::atomic<uint64_t> numThreadsByEvents{0};
    std::atomic<uint64_t> numStops{0};
    // Written by the sampling thread alone; read by others for the statistics.
    std::atomic<size_t> numAwaitingEvents{0};
    // When a pass next asks the events of threads that sent no record whether their thread
    // has ended, and what it asks them with.
    std::chrono::steady_clock::time_point nextLookForEnds;
    std::vector<pollfd> endLooks;
    // How long the last pass took, the opening of events not counted.
    std::chrono::steady_clock::duration lastPassTime{};
    // When the pass under way began, and whether the pass before left threads awaiting their
    // events.
    std::chrono::steady_clock::time_point passStart;
    bool leftThreadsAwaitingEvents = false;
    // Until when the stops of the pass under way may wait, and the threads it left pending.
    std::chrono::steady_clock::time_point stopsDeadline;
    // When the pass under way was due, in monotonic nanoseconds: the kernel's records are
    // read as of then.
    uint64_t passDueAt = UINT64_MAX;
    std::vector<size_t> leftPending;
    std::vector<uint32_t> woken;
    // Whether another program traced the process at the last look, and when to look again.
    bool tracedByAnother = false;
    std::chrono::steady_clock::time_point nextTracerLook;
    std::atomic<uint64_t> numAwaitingStop{0};
    // Set from any thread when the passes are to end: stops no longer wait.
    std::atomic<bool> ending{false};
    std::atomic<StopsCause> stopsCause{StopsCause::None};
    std::mt19937 engine;
    std::unique_ptr<SymbolReader> symbolReader;
    // Null when the stacks are walked by frame records alone.
    std::unique_ptr<CallFrameUnwinderLinux> unwinder;
    std::vector<unsigned char> stackCopy;
    Way way = Way::Stops;
    // How far the kernel lets this process see the threads' events.
    ThreadSampleEventsLinux::Reach reach = ThreadSampleEventsLinux::Reach::KernelToo;
    uint32_t rateHz = 0;
    // The process that opened the events.
    pid_t ownerID = getpid();
    // The symbol reader, told of code mapped anew.
    SymbolReaderELF* elfReader = nullptr;
};

namespace {

// How far the kernel samples the process's threads by perf events, if at all: tried on its
// main thread, into the kernel, else (an ordinary user) in user space alone. Only a refusal
// of them as such counts; a thread that can't be sampled for want of descriptors or locked
// memory is sampled by stops on its own.
std::optional<ThreadSampleEventsLinux::Reach> KernelSamplesThreadsOf(uint64_t pid, uint32_t rateHz) {
    int error = 0;
    for (ThreadSampleEventsLinux::Reach reach :
         {ThreadSampleEventsLinux::Reach::KernelToo, ThreadSampleEventsLinux::Reach::UserSpace}) {
        bool lockedMemoryRanOut = false;
        if (ThreadSampleEventsLinux::Create(pid, rateHz, ThreadSampleEventsLinux::GetFirstStackCopySize(reach), reach,
                                            &lockedMemoryRanOut) != nullptr)
            return reach;
        error = errno;
        if (lockedMemoryRanOut || error == EMFILE || error == ENFILE || error == ENOMEM || error == ESRCH)
            return reach;
        if (error != EACCES && error != EPERM)
            break;
    }
    LogHook::Print(LogSeverity::Warning, "Process ", pid,
                   " is sampled by stopping its threads: the kernel refuses perf events (", std::strerror(error),
                   "; perf_event_paranoid, a container or a seccomp filter).");
    return std::nullopt;
}

}  // namespace

Sampler::Sampler(std::unique_ptr<Pimpl> state) : pimpl(std::move(state)) {}

Sampler::~Sampler() {
    RemoveAllThreads();
    // Threads left pending that haven't stopped yet are let go by the next look of this
    // thread, or as it ends.
    ThreadStopLinux::ReleaseAbandoned();
}

std::unique_ptr<Sampler> Sampler::Create(ProcessInfo const& process, StackWalk walk, Way way, uint32_t rateHz) {
    auto state = std::make_unique<Pimpl>();
    state->threads.reserve(16);
    RaiseDescriptorLimit();
    RaiseLockedMemoryLimit();
    state->maxDescriptors = MaxThreadDescriptors();
    std::random_device randomSource("/dev/urandom");
    state->engine.seed(randomSource());

    state->process = ProcessHandleLinux::Open(process.GetID());
    if (!state->process) {
        LogHook::Print(LogSeverity::Error, "Creation failed, could not open process port: ",
                       ProcessHandleLinux::ExplainWhyNotTraceable(process.GetID()), ".");
        return nullptr;
    }
    std::unique_ptr<SymbolReaderELF> reader = SymbolReaderELF::Create(process.GetID());
    state->elfReader = reader.get();
    state->symbolReader = std::move(reader);
    if (!state->symbolReader) {
        LogHook::Print(LogSeverity::Error, "Creation failed, could not create symbol reader.");
        return nullptr;
    }
    if (!RunsNativeProgram(process.GetID()))
        LogHook::Print(LogSeverity::Warning, "Stacks of process ", process.GetID(),
                       " are not walked: it is not an x86_64 program.");
    if (walk == StackWalk::CallFrames) {
        // Fails only when the mappings can't be read any more, and then the walks find no
        // rules either.
        state->unwinder = CallFrameUnwinderLinux::Create(process.GetID());
        state->stackCopy.resize(kStackCopySize);
    }
    state->rateHz = rateHz;
    // Made first where the locked memory is limited, as the perf events of an ordinary
    // user's first few hundred threads would take all of it.
    if (SharedSwitchWatchLinux::IsLockedMemoryLimited())
        state->SharedSwitches();
    if (way == Way::PerfEvents && state->unwinder != nullptr) {
        std::optional<ThreadSampleEventsLinux::Reach> const reach = KernelSamplesThreadsOf(process.GetID(), rateHz);
        if (reach) {
            state->way = Way::PerfEvents;
            state->reach = *reach;
            // Likewise the buffers of the timers of the threads beyond.
            if (SharedSwitchWatchLinux::IsLockedMemoryLimited())
                state->SharedTimers();
        }
    }
    return std::unique_ptr<Sampler>(new Sampler(std::move(state)));
}

bool Sampler::AddThread(ThreadID id) {
    auto& threads = pimpl->threads;
    if (std::find(threads.begin(), threads.end(), id) != threads.end())
        return true;
    if (!pimpl->process->HasThread(id.GetNumber()))
        return false;
    SampledThread thread(id, std::nullopt);
    // Its events are opened by the passes, which needn't wait for those of thousands of threads.
    if (pimpl->way == Way::PerfEvents && pimpl->ReserveEvents()) {
        thread.awaitingEvents = true;
        ++pimpl->numAwaitingEvents;
    } else {
        pimpl->ReadRunTime(thread);
    }
    threads.push_back(std::move(thread));
    pimpl->numThreads.store(threads.size(), std::memory_order_relaxed);
    return true;
}

bool Sampler::RemoveThread(ThreadID id) {
    auto& threads = pimpl->threads;
    auto found = std::find(threads.begin(), threads.end(), id);
    if (found == threads.end())
        return false;
    if (found->runTime)
        --pimpl->numDescriptors;
    if (found->callReader) {
        --pimpl->numDescriptors;
        --pimpl->numCallReaders;
    }
    if (found->events || found->awaitingEvents)
        pimpl->numDescriptors -= ThreadSampleEventsLinux::GetNumDescriptors(pimpl->reach);
    if (found->events)
        pimpl->numThreadsByEvents.fetch_sub(1, std::memory_order_relaxed);
    if (found->awaitingEvents)
        --pimpl->numAwaitingEvents;
    if (found->switches)
        pimpl->DropSwitchWatch(*found);
    pimpl->DropTimer(*found);
    threads.erase(found);
    pimpl->numThreads.store(threads.size(), std::memory_order_relaxed);
    return true;
}

void Sampler::RemoveAllThreads() {
    EventsCloser::Events events;
    for (SampledThread& thread : pimpl->threads) {
        if (thread.events)
            events.push_back(std::move(thread.events));
    }
    EventsCloser::Close(std::move(events));
    pimpl->threads.clear();
    // Every descriptor of theirs went with them.
    pimpl->numDescriptors = (pimpl->sharedSwitches ? pimpl->sharedSwitches->GetNumDescriptors() : 0) +
                            (pimpl->sharedTimers ? pimpl->sharedTimers->GetNumDescriptors() : 0);
    pimpl->numWatches = 0;
    pimpl->numWatched = 0;
    pimpl->numCallReaders = 0;
    pimpl->numThreads.store(0, std::memory_order_relaxed);
    pimpl->numThreadsByEvents.store(0, std::memory_order_relaxed);
    pimpl->numAwaitingEvents.store(0, std::memory_order_relaxed);
}

namespace {

// Reading the records of thousands of threads waits mostly for memory, each thread's head of
// its records on a page of its own: a few visits ahead the thread, then its events, then the
// kernel's head of its records are fetched meanwhile, each once the one before has come.
constexpr size_t kPrefetchDistance = 4;

void PrefetchEvents(std::vector<SampledThread> const& threads, std::vector<uint32_t> const& order, size_t next) {
    if (next + 2 * kPrefetchDistance < order.size())
        __builtin_prefetch(&threads[order[next + 2 * kPrefetchDistance]]);
    if (next + kPrefetchDistance < order.size() && threads[order[next + kPrefetchDistance]].events)
        __builtin_prefetch(threads[order[next + kPrefetchDistance]].events.get());
    if (next < order.size() && threads[order[next]].events)
        threads[order[next]].events->PrefetchHead();
}

}  // namespace

std::unique_ptr<Sample> Sampler::SampleProcess(std::chrono::steady_clock::time_point dueAt) {
    pimpl->passDueAt = dueAt == std::chrono::steady_clock::time_point::max()
                           ? UINT64_MAX
                           : static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                                       dueAt.time_since_epoch())
                                                       .count());
    auto sample = std::make_unique<Sample>();
    sample->Reserve(pimpl->threads.size());
    pimpl->ShuffleOrder();

    uint64_t addresses[kMaxStackDepth];
    // The kernel's buffers are not mapped into a child this process forked: there, every
    // thread is stopped.
    bool const recorded = getpid() == pimpl->ownerID;
    // Threads left pending by earlier passes that have stopped since are taken now.
    TakeStoppedStacks();
    if (recorded && pimpl->sharedTimers)
        pimpl->sharedTimers->ReadSamples();
    auto const now = std::chrono::steady_clock::now();
    pimpl->passStart = now;
    if (recorded && pimpl->numAwaitingEvents > 0)
        pimpl->OpenAwaitedEvents(now + std::max<std::chrono::steady_clock::duration>(kMaxOpeningPerPass,
                                                                                    pimpl->lastPassTime));
    bool const lookForEnds = now >= pimpl->nextLookForEnds;
    if (lookForEnds) {
        pimpl->nextLookForEnds = now + kEndLookInterval;
        if (recorded)
            pimpl->LookForEnds();
    }
    auto const walksStart = std::chrono::steady_clock::now();
    pimpl->stopsDeadline = walksStart + kPassStopsWait;
    std::vector<SampledThread>& threads = pimpl->threads;
    // The threads whose stops this pass left pending, and that have no stack in it yet.
    std::vector<size_t>& leftPending = pimpl->leftPending;
    leftPending.clear();
    // Those that have no stack in the pass for want of their stop.
    uint64_t awaitingStop = 0;
    std::vector<uint32_t> const& order = pimpl->order;
    // Shows one of the thread's stacks in the pass, as carried when the pass before showed
    // the same one and it wasn't written since.
    auto const show = [&](SampledThread& thread, uint32_t place, std::vector<uint64_t> const& stack) {
        SampledThread::Shown const which =
            &stack == &thread.runningStack ? SampledThread::Shown::Running : SampledThread::Shown::Last;
        sample->AddThreadAddresses(thread.id, stack, place, thread.shown == which);
        thread.shown = which;
    };
    // Threads sampled by stops found woken from where they slept, looked at again once the
    // others have been: most ran a moment and sleep there again by then, and need no stop.
    std::vector<uint32_t>& woken = pimpl->woken;
    woken.clear();
    bool const tracedByAnother = pimpl->numThreadsByEvents < threads.size() && pimpl->IsTracedByAnotherProgram(now);
    auto const visit = [&](uint32_t place, bool lookingAgain) {
        SampledThread& thread = threads[place];
        bool added = false;
        bool const pendingBefore = thread.stopPending;
        if (thread.events && recorded) {
            std::vector<uint64_t> const* stack = pimpl->TakeRecordedStack(thread, addresses, lookForEnds);
            added = stack != nullptr && !stack->empty();
            if (added)
                show(thread, place, *stack);
        } else if (thread.stackOfLeftStop ||
                   (!tracedByAnother && thread.IsUnchangedSinceStop(pimpl->process->GetID()))) {
            // Taken between the passes, or it hasn't run since its last stop and has the stack
            // it had then: stopping it would only wake it, and a pass costs the sum of its stops.
            thread.stackOfLeftStop = false;
            show(thread, place, thread.lastStack);
            added = true;
        } else if (Pimpl::SleepRead const read = tracedByAnother ? Pimpl::SleepRead::Elsewhere
                                                                 : pimpl->ReadAsleepWhereStopped(thread, addresses);
                   read == Pimpl::SleepRead::Read) {
            show(thread, place, thread.lastStack);
            added = true;
        } else if (read == Pimpl::SleepRead::Woken && !lookingAgain) {
            woken.push_back(place);
            return;
        } else if (std::vector<uint64_t> const* timed = read == Pimpl::SleepRead::Woken && recorded
                                                            ? pimpl->TakeTimedStack(thread, addresses)
                                                            : nullptr) {
            // On a CPU, or waiting for one: where the timer last found it.
            show(thread, place, *timed);
            added = true;
        } else if (pimpl->StopAndKeep(thread, addresses)) {
            show(thread, place, thread.lastStack);
            added = true;
        }
        if (!added)
            thread.NoteStacksWritten();
        if (thread.stopPending && !added) {
            ++awaitingStop;
            if (!pendingBefore)
                leftPending.push_back(place);
        }
    };
    for (size_t i = 0; i < order.size(); ++i) {
        uint32_t const place = order[i];
        if (recorded)
            PrefetchEvents(threads, order, i + kPrefetchDistance);
        if (threads[place].awaitingEvents && recorded) {
            threads[place].NoteStacksWritten();
            continue;
        }
        visit(place, false);
    }
    for (uint32_t place : woken)
        visit(place, true);
    // The stops left pending are taken as the threads stop, while the pass's time lasts: the
    // threads thus stop side by side, each as soon as it gets a CPU.
    while (!leftPending.empty() && std::chrono::steady_clock::now() < pimpl->stopsDeadline &&
           !pimpl->ending.load(std::memory_order_relaxed)) {
        std::erase_if(leftPending, [&](size_t index) {
            SampledThread& thread = threads[index];
            bool const taken = pimpl->TakeLeftStop(thread, addresses, recorded);
            if (!taken && thread.stopPending)
                return false;
            --awaitingStop;
            thread.stackOfLeftStop = false;
            if (taken && !thread.lastStack.empty())
                show(thread, static_cast<uint32_t>(index), thread.lastStack);
            return true;
        });
        if (!leftPending.empty())
            std::this_thread::sleep_for(kPendingLookPause);
    }
    pimpl->lastPassTime = std::chrono::steady_clock::now() - walksStart;
    pimpl->leftThreadsAwaitingEvents = pimpl->numAwaitingEvents > 0;
    pimpl->numAwaitingStop.store(awaitingStop, std::memory_order_relaxed);
    return sample;
}

void Sampler::TakeStoppedStacks() {
    if (!ThreadStopLinux::HasPending())
        return;
    uint64_t addresses[kMaxStackDepth];
    bool const recorded = getpid() == pimpl->ownerID;
    for (SampledThread& thread : pimpl->threads)
        pimpl->TakeLeftStop(thread, addresses, recorded);
    // Those no longer sampled are let go.
    ThreadStopLinux::ReleaseAbandoned();
}

void Sampler::EndPassesSoon() {
    pimpl->ending.store(true, std::memory_order_relaxed);
}

bool Sampler::HasPendingStops() const {
    return ThreadStopLinux::HasPending();
}

SymbolReader& Sampler::GetSymbolReader() {
    return *pimpl->symbolReader;
}

uint64_t Sampler::GetNumSampledThreads() const {
    return pimpl->numThreads.load(std::memory_order_relaxed);
}

uint64_t Sampler::GetNumThreadsByEvents() const {
    return pimpl->numThreadsByEvents.load(std::memory_order_relaxed);
}

uint64_t Sampler::GetNumThreadsAwaitingEvents() const {
    return pimpl->numAwaitingEvents.load(std::memory_order_relaxed);
}

Sampler::StopsCause Sampler::GetStopsCause() const {
    return pimpl->stopsCause.load(std::memory_order_relaxed);
}

Sampler::Way Sampler::GetWay() const {
    return pimpl->way;
}

uint64_t Sampler::GetNumThreadsAwaitingStop() const {
    return pimpl->numAwaitingStop.load(std::memory_order_relaxed);
}

uint64_t Sampler::GetNumStops() const {
    return pimpl->numStops.load(std::memory_order_relaxed);
}

void Sampler::SetStopHookForTesting(void (*hook)(uint64_t nanoseconds)) {
    stopHook.store(hook);
}

}  // namespace kesh
