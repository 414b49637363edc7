#pragma once

#include <chrono>
#include <cstdint>
#include <memory>

#include "kesh-core/ThreadID.h"

namespace kesh {

struct ProcessInfo;
class Sample;
class SymbolReader;

// Takes samples of the threads on its list in another process, one of two ways.
//
// By the kernel's samples (Way::PerfEvents), where the kernel allows them: each thread's
// own events record its registers and the top of its stack at the sampling rate of its CPU
// time and when it is switched off a CPU, and tell when it is switched on and off
// (ThreadSampleEventsLinux), without stopping it. The events of threads added since are
// opened at the start of each pass, a few dozen at least, then for a few milliseconds at most
// (a thread whose events are not open yet has no stack in the pass), and closed, once the
// sampler goes, on a thread of their own. Events whose thread has ended are opened anew on its
// number: a thread other than the main one that runs a program by exec goes on under the main
// thread's number; a zombie's refuse. A pass shows each thread as it is then: one on a CPU
// where its newest sample of the timer found it running (in an earlier burst, for a thread
// that runs in bursts shorter than the period), or, taken off its CPU for another thread's
// turn, where the sample of that switch shows it waits (where the kernel is seen); after a stop
// that found it in a system call, where it ran before; one off a CPU by its newest record, where it
// went to sleep, for as long as it sleeps (the kernel copies the stack at each sleep of a
// thread that sleeps seldom, at one sleep between two passes of one that sleeps often). A
// thread is stopped once, when no record of it has come yet (it has slept since before it was
// added), once when its stack goes on beyond the copy of its records, which is then made as
// large as the kernel takes, and when it went to sleep somewhere new since its newest copy (a
// thread that sleeps often); the stops are counted. A thread whose newest record the kernel
// wrote over at every try to read it has no stack in that pass. One whose newest sample of a
// sleep holds the registers of the one before and its stack as far as the walk of that one
// read went back to sleep where it slept: it isn't walked again.
//
// On either way, a stack a pass shows as the pass before showed it, not taken anew since, is
// marked as carried (Sample::IsCarried), with the thread's place on the list: a thread that
// hasn't run, or went back to the same sleep, then costs what follows the pass little.
// Records of code mapped meanwhile make the walk and the names read the maps at once. Threads
// the kernel won't sample this way (no descriptor or locked memory left) are sampled by stops,
// said in one logged line and counted, and so is every thread in a child this process forked
// (the kernel's buffers are not mapped there). Such a thread's timer still samples it, where
// descriptors are left, into one buffer a CPU that all their timers share: found on a CPU, it
// is shown where its newest sample found it running, or, until one has come, where it was last
// seen, as a thread with buffers of its own is, and not stopped. The sampler first raises
// this process's soft limits of open descriptors and of locked memory to its hard ones.
//
// By stops (Way::Stops, and wherever perf events are refused): each pass stops one thread
// at a time, reads its registers and copies the top of its stack, lets it run on, walks the
// copy by the call-frame information of the process's modules (frame records where a module
// has none), and stores the return addresses as one stack. Threads are visited in a fresh
// random order every pass. A thread that was stopped in a system call and has done nothing
// since but go back to sleep in that call (where it waits tells, and how often it slept, by
// a watch of its switches where the kernel allows one, else by its scheduler statistics) is
// not stopped again: the pass holds the stack of that stop, which is still its stack. One
// that woke, however briefly, is stopped again. A pass thus costs the stops of the threads
// that ran.
//
// On either way a stop waits a few milliseconds for its thread. One that hasn't stopped by
// then (it waits for a CPU, at a low priority or on a crowded machine, or sleeps where no
// signal reaches it) is left pending and the pass goes on; the threads so left stop side by
// side, and the pass takes each stack as its thread stops, for 200 ms at most. One that still
// hasn't stopped has no stack in the pass and is counted as waiting for its stop; its stack is
// taken once it stops, by TakeStoppedStacks between passes or by the next pass, which never
// waits for it. Until then it stays attached to the thread that takes the passes, which lets
// it go as it ends.
//
// Used by one thread at a time, which needn't be the thread that made it; only the counts of
// threads and of stops and the cause of stops may be read from any thread.
class Sampler {
public:
    enum class StackWalk {
        CallFrames,    // as above
        FrameRecords,  // only the frame records, read while the thread is stopped
    };

    enum class Way {
        PerfEvents,  // the kernel's samples where it allows them, else stops
        Stops,
    };

    // Empty, with one logged line, when the process can't be traced or its symbols can't
    // be read. The kernel's samples need call-frame walks and come at `rateHz`; where the
    // kernel refuses them the sampler stops threads, with one logged line. Where it lets
    // them see the threads' user space only (an ordinary user), a thread off a CPU is read
    // where it sleeps, stopped only when it sleeps somewhere no earlier look has seen, or (one
    // that sleeps seldom) was woken from a sleep before a look saw it.
    static std::unique_ptr<Sampler> Create(ProcessInfo const& process, StackWalk walk = StackWalk::CallFrames,
                                           Way way = Way::Stops, uint32_t rateHz = 10000);
    ~Sampler();
    Sampler(Sampler const&) = delete;
    Sampler& operator=(Sampler const&) = delete;

    // True also when the thread is on the list already; false when it is no thread of the
    // process.
    bool AddThread(ThreadID id);
    // Keeps the order of the others; false when the thread wasn't on the list.
    bool RemoveThread(ThreadID id);
    // Empties the list at once, however long: the process has ended.
    void RemoveAllThreads();
    // Never empty. A thread that can't be stopped or read in this pass (it has ended, or
    // another tracer holds it) has no stack in it; the others are still sampled. A thread the
    // kernel samples, into the kernel too, is shown where it was at `dueAt`, the pass's tick,
    // when given, by the kernel's records up to then: a pass that waited for a CPU came as one
    // was given up, as a thread of the target went to sleep, say, and would see it asleep.
    std::unique_ptr<Sample> SampleProcess(
        std::chrono::steady_clock::time_point dueAt = std::chrono::steady_clock::time_point::max());
    // Between passes, where stops are pending: takes the stacks of threads whose stops
    // passes left pending and that have stopped since, for the next pass to show, and lets
    // go of the others that have stopped. Must be called by the thread that takes the passes,
    // soon after such a thread stopped, which is held stopped until then; never blocks.
    void TakeStoppedStacks();
    bool HasPendingStops() const;
    // From any thread, when the passes are to end: the pass under way waits for no more
    // stops, nor do later ones.
    void EndPassesSoon();

    SymbolReader& GetSymbolReader();
    uint64_t GetNumSampledThreads() const;

    // Why threads of a sampler of the kernel's samples are sampled by stops.
    enum class StopsCause {
        None,
        DescriptorLimit,  // this process may open too few descriptors for their events
        LockedMemory,     // the locked memory for their events' buffers ran out
        Refused,          // the kernel refused their events
    };
    // Of the sampled threads, those the kernel samples (none on Way::Stops), those whose
    // events the passes are yet to open, and why the others, if any, are stopped (the first
    // cause met). All may be read from any thread.
    uint64_t GetNumThreadsByEvents() const;
    uint64_t GetNumThreadsAwaitingEvents() const;
    StopsCause GetStopsCause() const;
    // The way the sampler samples, once made: Way::Stops where perf events were asked for
    // and refused.
    Way GetWay() const;
    // How many times the passes have stopped a thread of the process, on either way; may be
    // read from any thread.
    uint64_t GetNumStops() const;
    // How many threads have no stack in the last pass for want of their stop, left pending;
    // may be read from any thread.
    uint64_t GetNumThreadsAwaitingStop() const;

    // For benchmarks: called after each stop of a thread with how long it was held stopped,
    // from the attach to the detach, in nanoseconds. Null removes the hook.
    static void SetStopHookForTesting(void (*hook)(uint64_t nanoseconds));

private:
    struct Pimpl;
    explicit Sampler(std::unique_ptr<Pimpl> state);
    std::unique_ptr<Pimpl> pimpl;
};

}  // namespace kesh
