#include "VeApi/Internal/Sampling/Sampler/SamplerPimpl.h"

#include "VeApi/Internal/LogHook.h"

#include <sys/resource.h>

#include <cerrno>
#include <cstring>

namespace kesh {

namespace {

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

}  // namespace

bool Sampler::Pimpl::ReserveEvents() {
    if (numDescriptors + ThreadSampleEventsLinux::GetNumDescriptors(reach) > maxDescriptors) {
        NoteStopsCause(StopsCause::DescriptorLimit);
        return false;
    }
    numDescriptors += ThreadSampleEventsLinux::GetNumDescriptors(reach);
    return true;
}

void Sampler::Pimpl::LookForEnds() {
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

void Sampler::Pimpl::OpenAwaitedEvents(std::chrono::steady_clock::time_point deadline) {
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

void Sampler::Pimpl::OpenEvents(SampledThread& thread) {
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

void Sampler::Pimpl::ReleaseEvents(SampledThread& thread) {
    numDescriptors -= ThreadSampleEventsLinux::GetNumDescriptors(reach);
    ReadRunTime(thread);
}

void Sampler::Pimpl::ReadRunTime(SampledThread& thread) {
    if (numDescriptors >= maxDescriptors)
        return;
    thread.runTime.emplace(process->GetID(), thread.id.GetNumber());
    ++numDescriptors;
}

void Sampler::Pimpl::CloseRunTime(SampledThread& thread) {
    if (!thread.runTime)
        return;
    thread.runTime.reset();
    --numDescriptors;
}

void Sampler::Pimpl::NoteStopsCause(StopsCause cause, char const* error) {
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

void Sampler::Pimpl::WatchSwitches(SampledThread& thread) {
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
    // A watch in the shared buffers takes a descriptor a CPU: it leaves one for the reader of
    // the system call of each thread that has none yet, else each look at a thread that ran
    // opens and closes the file of where it waits, which costs more than the watch saves.
    size_t const callReadersToCome = threads.size() - std::min(threads.size(), numCallReaders);
    if (!thread.switches && MayTime(thread) &&
        numDescriptors + sharedTimers->GetDescriptorsPerTimer() + callReadersToCome <= maxDescriptors)
        OpenTimer(thread);
    if (!thread.switches && thread.timer)
        thread.switches = thread.timer->Watch();
    if (!thread.switches && SharedSwitches() != nullptr &&
        numDescriptors + sharedSwitches->GetDescriptorsPerWatch() + callReadersToCome <= maxDescriptors)
        thread.switches = sharedSwitches->Watch(thread.id.GetNumber());
    if (thread.switches) {
        numDescriptors += thread.switches->GetNumDescriptors();
        ++numWatched;
    }
}

void Sampler::Pimpl::SampleByTimer(SampledThread& thread) {
    if (!MayTime(thread))
        return;
    // Those whose events are yet to be opened may be left to stops too.
    size_t const byStops = threads.size() - numThreadsByEvents;
    size_t const unwatched = byStops > numWatched ? byStops - numWatched : 0;
    size_t const perWatch = sharedSwitches ? sharedSwitches->GetDescriptorsPerWatch() : 1;
    size_t const spared = unwatched * perWatch + (threads.size() - std::min(threads.size(), numCallReaders));
    if (numDescriptors + sharedTimers->GetDescriptorsPerTimer() + spared > maxDescriptors)
        return;
    OpenTimer(thread);
}

bool Sampler::Pimpl::MayTime(SampledThread const& thread) {
    return way == Way::PerfEvents && !thread.timer && getpid() == ownerID && SharedTimers() != nullptr;
}

void Sampler::Pimpl::OpenTimer(SampledThread& thread) {
    thread.timer = sharedTimers->Sample(thread.id.GetNumber());
    if (thread.timer)
        numDescriptors += thread.timer->GetNumDescriptors();
}

void Sampler::Pimpl::DropTimer(SampledThread& thread) {
    if (!thread.timer)
        return;
    numDescriptors -= thread.timer->GetNumDescriptors();
    thread.timer.reset();
}

SharedTimerSamplesLinux* Sampler::Pimpl::SharedTimers() {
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

SharedSwitchWatchLinux* Sampler::Pimpl::SharedSwitches() {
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

void Sampler::Pimpl::DropSwitchWatch(SampledThread& thread) {
    numDescriptors -= thread.switches->GetNumDescriptors();
    if (thread.switches->HasOwnBuffer())
        --numWatches;
    --numWatched;
    thread.switches.reset();
}

}  // namespace kesh
