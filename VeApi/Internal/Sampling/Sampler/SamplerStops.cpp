#include "VeApi/Internal/Sampling/Sampler/SamplerPimpl.h"

#include "VeApi/Internal/Sampling/Native/Linux/CallFrameWalkLinux.h"
#include "VeApi/Internal/Sampling/Native/Linux/SymbolReaderELF.h"

#include <algorithm>
#include <cstring>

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

std::atomic<void (*)(uint64_t)> stopHook{nullptr};

// How often the passes over threads sampled by stops ask whether another program traces the
// process.
constexpr std::chrono::milliseconds kTracerLookInterval{100};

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

}  // namespace

std::chrono::steady_clock::time_point Sampler::Pimpl::StopDeadline(SampledThread const& thread) const {
    auto const now = std::chrono::steady_clock::now();
    if (thread.stopPending || ending.load(std::memory_order_relaxed))
        return now;
    return std::min(now + kStopWait, stopsDeadline);
}

bool Sampler::Pimpl::StopAndKeep(SampledThread& thread, uint64_t (&addresses)[kMaxStackDepth]) {
    if (thread.switches && thread.switches->HasEnded())
        ForgetEndedThread(thread);
    thread.Forget();
    size_t const count = StopAndWalk(thread, addresses);
    if (count == 0) {
        thread.Forget();
        return false;
    }
    if (takingLeftStops)
        letGoAwaitingWatch.push_back(&thread);
    else
        WatchAfterStop(thread);
    std::reverse(addresses, addresses + count);
    thread.lastStack.assign(addresses, addresses + count);
    thread.NoteStacksWritten();
    return true;
}

void Sampler::Pimpl::WatchAfterStop(SampledThread& thread) {
    // Made once it has run on: the looks after this stop judge by the watch's records
    // from where it is found back in that call with no more run than that, those after
    // every later stop by the records alone.
    if (thread.callAtStop) {
        WatchSwitches(thread);
        thread.NoteWatchMadeAfterStop(process->GetID());
        thread.inCallRegisters = thread.sleepRegisters;
        // Its records tell from now on whether it ran: the descriptor of its statistics
        // goes to the watches and readers of other threads.
        if (thread.switches)
            CloseRunTime(thread);
    }
    SampleByTimer(thread);
}

void Sampler::Pimpl::ForgetEndedThread(SampledThread& thread) {
    DropSwitchWatch(thread);
    DropTimer(thread);
    thread.inCallRegisters.reset();
    CloseCallReader(thread);
    // Unwatched, its statistics tell whether it ran.
    if (!thread.runTime)
        ReadRunTime(thread);
    if (unwinder != nullptr)
        unwinder->NoteMappingsChanged();
    elfReader->NoteMappingsChanged();
}

bool Sampler::Pimpl::StopAndKeepAsleep(SampledThread& thread, uint64_t (&addresses)[kMaxStackDepth]) {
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

bool Sampler::Pimpl::TakeLeftStop(SampledThread& thread, uint64_t (&addresses)[kMaxStackDepth], bool recorded) {
    if (!thread.stopPending || !ThreadStopLinux::HasPendingStopped(thread.id.GetNumber()))
        return false;
    if (thread.events && recorded)
        return StopAndKeepAsleep(thread, addresses);
    thread.stackOfLeftStop = StopAndKeep(thread, addresses);
    return thread.stackOfLeftStop;
}

template <typename Read>
bool Sampler::Pimpl::WhileStopped(SampledThread& thread, Read&& read) {
    StopTimer timer(numStops);
    ThreadStopLinux stop(process->GetID(), thread.id.GetNumber(), StopDeadline(thread));
    thread.stopPending = stop.IsLeftPending();
    std::optional<ThreadStopLinux::Registers> registers = stop.ReadRegisters();
    if (!registers)
        return false;
    timer.NoteStopped();
    thread.NoteStop(*registers);
    read(*registers);
    return true;
}

size_t Sampler::Pimpl::StopAndWalk(SampledThread& thread, uint64_t (&addresses)[kMaxStackDepth]) {
    if (unwinder == nullptr)
        return StopAndWalkFrameRecords(thread, addresses);
    // Copied while the thread is held, walked once it runs on.
    StackSnapshotLinux snapshot;
    bool const stopped = WhileStopped(thread, [&](ThreadStopLinux::Registers const& registers) {
        thread.sleepRegisters = registers;
        snapshot.registers = registers;
        snapshot.base = registers.GetStackPointer();
        snapshot.bytes = {stackCopy.data(),
                          process->ReadReadableMemory(snapshot.base, stackCopy.data(), stackCopy.size())};
        snapshot.mayEndInsideStack = snapshot.bytes.size() == stackCopy.size();
    });
    return stopped ? unwinder->Unwind(snapshot, addresses) : 0;
}

size_t Sampler::Pimpl::StopAndWalkFrameRecords(SampledThread& thread, uint64_t (&addresses)[kMaxStackDepth]) {
    size_t count = 0;
    WhileStopped(thread, [&](ThreadStopLinux::Registers const& registers) {
        StackWindow window(*process);
        auto readRecord = [&window](uint64_t address, uint64_t* record) { return window.ReadRecord(address, record); };
        count = WalkFrameRecords(registers.GetProgramCounter(), registers.GetFramePointer(), readRecord, addresses);
    });
    return count;
}

bool Sampler::Pimpl::IsTracedByAnotherProgram(std::chrono::steady_clock::time_point now) {
    if (now >= nextTracerLook) {
        nextTracerLook = now + kTracerLookInterval;
        tracedByAnother = ProcessHandleLinux::FindOtherTracer(process->GetID(), false).has_value();
    }
    return tracedByAnother;
}

void Sampler::SetStopHookForTesting(void (*hook)(uint64_t nanoseconds)) {
    stopHook.store(hook);
}

}  // namespace kesh
