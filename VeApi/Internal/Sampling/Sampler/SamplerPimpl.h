#pragma once

#include "VeApi/Internal/Sampling/Native/Linux/CallFrameUnwinderLinux.h"
#include "VeApi/Internal/Sampling/Native/Linux/ProcessHandleLinux.h"
#include "VeApi/Internal/Sampling/Native/Linux/SharedSwitchWatchLinux.h"
#include "VeApi/Internal/Sampling/Native/Linux/SharedTimerSamplesLinux.h"
#include "VeApi/Internal/Sampling/Native/Linux/ThreadBlockingCallLinux.h"
#include "VeApi/Internal/Sampling/Native/Linux/ThreadSampleEventsLinux.h"
#include "VeApi/Internal/Sampling/Native/Linux/ThreadStopLinux.h"
#include "VeApi/Internal/Sampling/Sampler/SampledThread.h"
#include "VeApi/Internal/Sampling/Sampler/Sampler.h"
#include "VeApi/Internal/Sampling/Sampler/StackWalker.h"
#include "VeApi/Internal/Sampling/Sampler/SymbolReader.h"

#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <random>
#include <vector>

namespace kesh {

class SymbolReaderELF;

// How long a pass may spend opening the events of threads added since, once it has opened
// this many (all of a small process in its first pass): a few milliseconds, or as long as
// the pass before took, so that slow passes over thousands of threads don't starve it.
constexpr std::chrono::milliseconds kMaxOpeningPerPass{5};
constexpr size_t kMinOpenedPerPass = 64;

// A stop of a thread waits for it this long at most, and the stops of one pass this long in
// all. A thread that runs stops within microseconds, a sleeping one as soon as it is woken and
// gets a CPU; one that doesn't stop in time (it waits long for a CPU, at a low priority or on
// a crowded machine, or sleeps where no signal reaches it) is left pending, and the pass
// takes its stack once it has stopped, while its time lasts; else a later pass does, or the
// session between two passes.
constexpr std::chrono::milliseconds kStopWait{2};
constexpr std::chrono::milliseconds kPassStopsWait{200};

// The sampler's state, kept between passes, and what its passes do with it: the pass itself
// in Sampler.cpp, the stops of threads in SamplerStops.cpp, the stacks read without them in
// SamplerReads.cpp, and the kernel's events of the threads in SamplerEvents.cpp. The
// sampling thread alone calls it, but for what the statistics read.
struct Sampler::Pimpl {
    // What a look at a thread asleep, without stopping it, found: its stack where it sleeps;
    // that it was woken; or that it sleeps elsewhere, which only a stop can read.
    enum class SleepRead { Read, Woken, Elsewhere };

    // A walk of a sleeping thread's stack: how many addresses it gave, innermost first, none
    // when its last stack stands (asBefore); what it read of the copy; the mappings it saw.
    struct AsleepWalk {
        size_t count = 0;
        bool asBefore = false;
        size_t bytesCopied = 0;
        size_t bytesWalked = 0;
        uint64_t mappingsVersion = 0;
    };

    // The order of a pass's visits.

    // A number drawn uniformly from 0 to range - 1 by rejection on the engine's 32-bit
    // outputs, so that no value is favoured.
    uint32_t Draw(uint32_t range);

    // Shuffles the order of the visits, not the threads, which stay at their places on the
    // list from pass to pass: moving thousands of them each pass cost more than the visits of
    // those that haven't run.
    void ShuffleOrder();

    // Stops of threads, and the walks of the stacks they find.

    // How long a stop of the thread may wait: within the pass's time for stops, and not at
    // all for a thread left pending before, which only has its stop taken once it has stopped.
    std::chrono::steady_clock::time_point StopDeadline(SampledThread const& thread) const;

    // Stops a thread sampled by stops and keeps its stack as its last one; false when it
    // couldn't be stopped.
    bool StopAndKeep(SampledThread& thread, uint64_t (&addresses)[kMaxStackDepth]);

    // A thread sampled by stops whose watch saw it end, though its number lives on: the thread
    // that ran a program in place of the process's, which takes the number of its main
    // thread, or none. Its watch would say it never runs again, its timer never samples again,
    // and the registers of its stops are of the program before: a new watch and timer are made
    // at its next stop, and the mappings are read again.
    void ForgetEndedThread(SampledThread& thread);

    // Stops a thread the kernel samples and keeps its stack as where it sleeps; false when it
    // couldn't be stopped.
    bool StopAndKeepAsleep(SampledThread& thread, uint64_t (&addresses)[kMaxStackDepth]);

    // Takes the stop of a thread left pending that has stopped since; false when it hasn't.
    bool TakeLeftStop(SampledThread& thread, uint64_t (&addresses)[kMaxStackDepth], bool recorded);
    // Runs `take`, which takes stops left pending, then makes the watches and timers of the
    // threads it let go: each of those waits, stopped, until its own stop is taken, and the
    // events of a thread beyond the locked memory take a descriptor a CPU to open.
    template <typename Take>
    void TakeLeftStopsThenWatch(Take&& take) {
        takingLeftStops = true;
        take();
        takingLeftStops = false;
        for (SampledThread* thread : letGoAwaitingWatch)
            WatchAfterStop(*thread);
        letGoAwaitingWatch.clear();
    }
    // Watches a thread a stop has let go, and has the timer sample it, where it may be.
    void WatchAfterStop(SampledThread& thread);

    // Stops a thread and, while it is held stopped, hands its registers to `read`; false when
    // it couldn't be stopped. Counts the stop, and notes what the thread's next looks compare
    // with.
    template <typename Read>
    bool WhileStopped(SampledThread& thread, Read&& read);

    // The stack of one thread, innermost first, or 0 addresses when it couldn't be stopped.
    // Notes the thread's run time while it is stopped.
    size_t StopAndWalk(SampledThread& thread, uint64_t (&addresses)[kMaxStackDepth]);

    size_t StopAndWalkFrameRecords(SampledThread& thread, uint64_t (&addresses)[kMaxStackDepth]);

    // Whether another program traces the process, by its main thread, looked at every
    // kTracerLookInterval at most. The threads it holds look asleep where they were, to their
    // statistics and their system call files, but are not to be shown so: they are stopped,
    // which fails, and a session by stops pauses until the tracer leaves.
    bool IsTracedByAnotherProgram(std::chrono::steady_clock::time_point now);

    // Stacks read without a stop: from the kernel's records and timers, and of threads asleep.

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
    SleepRead ReadAsleepWhereStopped(SampledThread& thread, uint64_t (&addresses)[kMaxStackDepth]);

    SleepRead ReadAsleepAtPlaceOfStop(SampledThread& thread, uint64_t (&addresses)[kMaxStackDepth]);

    // Walks the stack of a thread that sleeps with `registers` (those of the stop or the sample
    // that found it in the system call it sleeps in), copying `length` bytes of it at most. As
    // far as its last walk of a sleep read is copied first: the same bytes with the same
    // registers, while the mappings stay, walk to its last stack, which then stands (asBefore);
    // the rest is copied and walked only when they changed.
    AsleepWalk WalkAsleep(SampledThread& thread, ThreadStopLinux::Registers const& registers, size_t length,
                          uint64_t (&addresses)[kMaxStackDepth]);

    // Makes a walk of a sleeping thread its last stack, carried on by the pass when it is the
    // same as before, and keeps what it read for the next walk.
    void KeepAsleepWalk(SampledThread& thread, ThreadStopLinux::Registers const& registers, AsleepWalk const& walk,
                        uint64_t (&addresses)[kMaxStackDepth]);

    // The call a thread waits in, through its reader while descriptors are left, else
    // through the file opened for the read.
    std::optional<ThreadBlockingCallLinux> ReadBlockingCall(SampledThread& thread);

    // A thread's number names another thread now, or none: its reader reads nothing.
    void CloseCallReader(SampledThread& thread);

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
                                                   bool lookForEnd);

    // The stack of a thread that went to sleep again since its newest sample of a sleep, read
    // as it sleeps, without stopping it: where it sleeps in the same system call at the same
    // place of its stack, the registers of that sample hold, and its stack as it is now tells
    // its callers. One woken meanwhile (it waits for a CPU, still where it slept, as the
    // records would tell were it on one) can't be read; one that sleeps elsewhere must be
    // stopped.
    SleepRead ReadSleepingStack(SampledThread& thread, uint64_t (&addresses)[kMaxStackDepth]);

    // Opens the events of a thread whose stack went on beyond the copy of a record again,
    // with the largest copy the kernel takes; once. False when they already copy that much,
    // or can't be opened again (locked memory ran out): the old ones stay.
    bool CopyMoreOfTheStack(SampledThread& thread);

    // The stack of a thread sampled by stops and by the timer of the shared buffers that was
    // found woken at both its looks: where the timer's newest sample found it running (in an
    // earlier burst, for one that runs in bursts shorter than the period), or, until a sample
    // has come, its last stack, as a thread with events of its own is shown. Null, for a stop
    // to take its stack, where it has no timer or stack yet, or its sample's stack goes on
    // beyond the sample's copy.
    std::vector<uint64_t> const* TakeTimedStack(SampledThread& thread, uint64_t (&addresses)[kMaxStackDepth]);

    // The kernel's events, switch watches and timers of the threads, on the descriptors they take.

    // Sets descriptors aside for the kernel's events of a thread, while enough are left.
    bool ReserveEvents();

    // Asks the events of every thread whether its thread has ended, in one system call: one
    // each cost a pass over thousands of threads more than its reads of their records.
    void LookForEnds();

    // Opens the events of threads added since, a few at least, then until the deadline has
    // passed: those of thousands of threads take seconds to open, and the passes meanwhile
    // sample the threads whose events are open.
    void OpenAwaitedEvents(std::chrono::steady_clock::time_point deadline);

    // Opens the kernel's events of a thread, on the descriptors set aside; a refusal other
    // than for the thread's end leaves it to the stops, with one line the first time.
    void OpenEvents(SampledThread& thread);

    // Gives the descriptors set aside for a thread's events to the reader of its run time.
    void ReleaseEvents(SampledThread& thread);

    void ReadRunTime(SampledThread& thread);
    // Once a watch's records tell whether the thread ran, its statistics are not read again.
    void CloseRunTime(SampledThread& thread);

    // Says, the first time, why threads are sampled by stops.
    void NoteStopsCause(StopsCause cause, char const* error = "");

    // Watches a thread found in a system call, while descriptors are left: with a buffer of
    // its own until the kernel refuses one for any other reason than that the thread has
    // ended (an ordinary user's locked memory is taken), or kMaxSwitchWatches have one; then
    // by its timer in the buffers the threads beyond share, which records its switches too,
    // made for it where it has none: it costs the descriptors a watch of those buffers alone
    // would, and the thread, found on a CPU, is shown where the timer found it rather than
    // stopped. Else, in the buffers of switches the threads beyond share. The shared buffers'
    // watches leave a descriptor for the reader of the system call of every thread that has
    // none yet.
    void WatchSwitches(SampledThread& thread);

    // Has the kernel's timer sample a thread sampled by stops into the buffers such threads
    // share, where the kernel samples threads: found on a CPU, it is then shown where the timer
    // found it running, as a thread with events of its own is, instead of stopped. Only with
    // descriptors to spare for the watches and the readers of system calls of all threads that
    // have none yet: without them, every pass reads whether such a thread ran, or opens the
    // file of where it waits, which costs more than its stops.
    void SampleByTimer(SampledThread& thread);
    // Whether the thread may be sampled by a timer of the shared buffers: the kernel samples
    // threads, the buffers could be made, and it has none yet.
    bool MayTime(SampledThread const& thread);
    void OpenTimer(SampledThread& thread);

    void DropTimer(SampledThread& thread);

    // Null where the kernel refused them, or the descriptors left would hold no timer.
    SharedTimerSamplesLinux* SharedTimers();

    // Null where the kernel refused them, or the descriptors left would hold no watch.
    SharedSwitchWatchLinux* SharedSwitches();

    void DropSwitchWatch(SampledThread& thread);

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
    // While stops left pending are taken, the threads let go whose watches are yet to be made.
    bool takingLeftStops = false;
    std::vector<SampledThread*> letGoAwaitingWatch;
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

}  // namespace kesh
