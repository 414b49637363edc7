#pragma once

#include "VeApi/Internal/Sampling/Native/Linux/SharedTimerSamplesLinux.h"
#include "VeApi/Internal/Sampling/Native/Linux/ThreadBlockingCallLinux.h"
#include "VeApi/Internal/Sampling/Native/Linux/ThreadRunTimeLinux.h"
#include "VeApi/Internal/Sampling/Native/Linux/ThreadSampleEventsLinux.h"
#include "VeApi/Internal/Sampling/Native/Linux/ThreadStopLinux.h"
#include "VeApi/Internal/Sampling/Native/Linux/ThreadSwitchWatchLinux.h"
#include "kesh-core/ThreadID.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

namespace kesh {

// One thread on the sampler's list, with what was seen of it at its last stop.
struct SampledThread {
    SampledThread(ThreadID thread, std::optional<ThreadRunTimeLinux> reader)
        : id(thread), runTime(std::move(reader)) {}

    // Whether the thread has done nothing since its last stop but go back to sleep in the
    // system call it was stopped in: its stack is then still the one taken at that stop.
    // The first look after the stop asks where it waits, which also tells it is off the CPU,
    // and that it went to sleep once only since the stop: by the records of its switches
    // where it is watched, else by its statistics, which must show the one short run of going
    // back to sleep. Later looks only check that it hasn't been on a CPU since the first,
    // which the watch tells without a system call. A thread that woke, however briefly,
    // is stopped again.
    // The statistics it reads are kept for a look that follows at once (runTimeOfLook).
    bool IsUnchangedSinceStop(uint64_t pid);

    // Notes, while the thread is stopped, what the next looks compare with.
    void NoteStop(ThreadStopLinux::Registers const& registers);
    // Notes, for a watch of its switches made just after a stop that found it in a system call,
    // the watch's position as of that stop: where its statistics show it hasn't run since, or
    // only to go back to sleep in that call, the looks need read nothing but the watch.
    void NoteWatchMadeAfterStop(uint64_t pid);

    // Notes, for a thread just found asleep again at the place of its last stop, what tells
    // from now on whether it runs: its watch's position, else its statistics. False when
    // neither can be read: only a stop can then tell where it is. Statistics read by a look
    // just before (runTimeOfLook) serve instead of a new read: any read before the look at
    // where it sleeps does.
    bool NoteAsleepAgain();
    // Whether the thread hasn't been on a CPU since it was last found asleep again.
    bool HasStayedAsleep();

    // The system call it waits in now, through its reader where it has one, else through the
    // file opened for the read.
    std::optional<ThreadBlockingCallLinux> ReadBlockingCall(uint64_t pid) const;
    // Whether it waits again in the call its last stop found it in (one read of that call).
    bool IsBackInCallOfStop(uint64_t pid) const;

    // Whether the bytes of its stack from `stackPointer` up, as far as its last walk of a
    // sleep read them (`copy`, as long as walkedBytes), are those that walk read, with the
    // same registers and the mappings as they were (`mappingsVersion`): a walk now would
    // give its last stack.
    bool IsWalkedAsBefore(ThreadStopLinux::Registers const& registers, std::span<unsigned char const> copy,
                          uint64_t mappingsVersion) const;
    // Keeps what its last stack, just walked from `registers` and the stack `copy`, was
    // walked from: the `bytesWalked` of the copy the walk read.
    void NoteWalk(ThreadStopLinux::Registers const& registers, std::span<unsigned char const> copy,
                  size_t bytesWalked, uint64_t mappingsVersion);

    void Forget();

    bool operator==(ThreadID const& other) const { return id == other; }

    ThreadID id;
    // Empty beyond the sampler's number of readers.
    std::optional<ThreadRunTimeLinux> runTime;
    // Null until a stop first finds the thread in a system call, and beyond the sampler's
    // descriptors or where the kernel won't watch. Where it is its timer's, it is dropped with it.
    std::unique_ptr<ThreadSwitchWatchLinux> switches;
    // Read while the thread was stopped last: its statistics, its watch's position, and the
    // system call it was in (none when it was stopped outside one).
    std::optional<ThreadRunTimeLinux::Reading> atStop;
    std::optional<uint64_t> switchesAtStop;
    std::optional<ThreadBlockingCallLinux> callAtStop;
    // Whether a look since found it back in that call, and what the watch or the statistics
    // read then.
    bool asleepAgain = false;
    std::optional<uint64_t> switchesWhenAsleep;
    std::optional<ThreadRunTimeLinux::Reading> runTimeWhenAsleep;
    // The statistics the last look read, for the look at where it sleeps that follows in
    // the same visit, which takes them.
    std::optional<ThreadRunTimeLinux::Reading> runTimeOfLook;
    // The stack of the last stop, outermost first; where the kernel samples the thread, of
    // its newest sample of where it went to sleep (or of a stop).
    std::vector<uint64_t> lastStack;
    // Where the kernel samples the thread, the stack of its newest sample of where it ran.
    std::vector<uint64_t> runningStack;
    // Where it is sampled by stops but the kernel's timer samples it into the buffers such
    // threads share: its timer, made at its first stop, whose newest sample gives its running
    // stack, and whose records of its switches may be its watch.
    std::unique_ptr<SharedTimerSamplesLinux::Timer> timer;
    // The registers of its newest sample of a sleep or of its last stop, and whether the
    // stack of its sleep since was read (or taken by a stop) after the last records came.
    std::optional<ThreadStopLinux::Registers> sleepRegisters;
    bool sleepReadAgain = false;
    // The reader of the system call it waits in, opened the first time a look at it asleep
    // reads it, while the sampler's descriptors last.
    std::optional<ThreadBlockingCallReaderLinux> callReader;
    // Where it is sampled by stops, the registers of its last stop that found it in a system
    // call, kept through later stops that found it elsewhere: found asleep at the same place
    // of its stack, it has its stack read with them instead of a stop.
    std::optional<ThreadStopLinux::Registers> inCallRegisters;
    // Whether its stack is of a stop since a record or a look last showed it asleep: a stop
    // wakes it, and it goes back to the sleep the stop saw.
    bool stoppedSinceSleepSeen = false;
    // Whether the stack its records gave was cut by their smaller copy, and the stop that
    // takes the whole of it was left pending: the passes show no stack of it meanwhile.
    bool cutAwaitingStop = false;
    // Where the kernel samples the thread: its events, whose records give the stacks.
    std::unique_ptr<ThreadSampleEventsLinux> events;
    // Whether its events are yet to be opened, with descriptors set aside for them, and,
    // where a pass opened them after another had left it waiting for them, until when a pass
    // waits for their first record rather than stop it.
    bool awaitingEvents = false;
    std::chrono::steady_clock::time_point firstRecordAwaitedUntil;
    // Whether the pass's look for ended threads found its events hung up: it has ended.
    bool eventsEnded = false;
    // Whether its last stop didn't come in time and is left pending, and whether the stack
    // of such a stop, taken since the last pass, is its last stack, for the next pass.
    bool stopPending = false;
    bool stackOfLeftStop = false;
    // Which of its stacks the last pass showed, while that stack is as it was then: None
    // once either is written (see NoteStacksWritten), and after a pass without its stack.
    enum class Shown : uint8_t { None, Last, Running };
    Shown shown = Shown::None;
    // Where the kernel samples the thread and its last stack is the walk of its newest sample
    // of a sleep: how many bytes of that sample's stack the walk read.
    std::optional<size_t> asleepBytesWalked;
    // Where its last stack is the walk of its stack read as it sleeps, without a stop: the
    // registers and the bytes of the stack that walk read, and the unwinder's mappings then
    // (see IsWalkedAsBefore). Empty bytes when no such walk is kept, or the walk read more
    // than kMaxWalkedBytesKept.
    static constexpr size_t kMaxWalkedBytesKept = 4096;
    ThreadStopLinux::Registers walkedRegisters;
    std::vector<unsigned char> walkedBytes;
    uint64_t walkedMappingsVersion = 0;

    void NoteStacksWritten() {
        shown = Shown::None;
        asleepBytesWalked.reset();
        walkedBytes.clear();
    }
};

}  // namespace kesh
