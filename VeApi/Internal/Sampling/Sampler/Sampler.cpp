#include "VeApi/Internal/Sampling/Sampler/Sampler.h"

#include "VeApi/Internal/LogHook.h"
#include "VeApi/Internal/Sampling/Monitor/ProcessInfo.h"
#include "VeApi/Internal/Sampling/Native/Linux/ProcFilesLinux.h"
#include "VeApi/Internal/Sampling/Native/Linux/SymbolReaderELF.h"
#include "VeApi/Internal/Sampling/Sampler/EventsCloser.h"
#include "VeApi/Internal/Sampling/Sampler/Sample.h"
#include "VeApi/Internal/Sampling/Sampler/SamplerPimpl.h"

#include <elf.h>
#include <fcntl.h>
#include <sys/resource.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <numeric>
#include <string>
#include <thread>

namespace kesh {

namespace {

// The part of a stack copied at each stop: frames above it are not walked. Deep recursions
// of small frames and the few frames of large ones fit; copying it takes a few microseconds.
constexpr size_t kStackCopySize = 64 * 1024;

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

// How often the passes ask whether the threads that sent no record have ended.
constexpr std::chrono::milliseconds kEndLookInterval{50};

// How often a pass looks whether threads left pending have stopped.
constexpr std::chrono::microseconds kPendingLookPause{100};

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

uint32_t Sampler::Pimpl::Draw(uint32_t range) {
    uint64_t const span = uint64_t(1) << 32;
    uint64_t const limit = span - span % range;
    uint32_t value;
    do
        value = static_cast<uint32_t>(engine());
    while (value >= limit);
    return value % range;
}

void Sampler::Pimpl::ShuffleOrder() {
    if (order.size() != threads.size()) {
        order.resize(threads.size());
        std::iota(order.begin(), order.end(), 0u);
    }
    for (size_t i = 0; i + 1 < order.size(); ++i)
        std::swap(order[i], order[i + Draw(static_cast<uint32_t>(order.size() - i))]);
}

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
        pimpl->TakeLeftStopsThenWatch([&] {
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
    pimpl->TakeLeftStopsThenWatch([&] {
        for (SampledThread& thread : pimpl->threads)
            pimpl->TakeLeftStop(thread, addresses, recorded);
    });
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

}  // namespace kesh
