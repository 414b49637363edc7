#include "VeApi/Internal/Sampling/SamplerThread.h"

#include "VeApi/Instance.h"
#include "VeApi/Internal/Identifiers.h"
#include "VeApi/Internal/LogHook.h"
#include "VeApi/Internal/Sampling/Monitor/ProcessMonitor.h"
#include "VeApi/Internal/Sampling/SampleProcessor.h"
#include "VeApi/Internal/Sampling/Sampler/Sample.h"
#include "VeApi/Internal/Sampling/Sampler/SampleTimer.h"
#include "VeApi/Internal/Sampling/Sampler/Sampler.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

namespace kesh {
namespace {

// The process monitor's thread list and CPU figures are refreshed at most this often, and in
// a process of thousands of threads, whose refresh reads thousands of files, so that the
// refreshes take at most a tenth of the session's time.
constexpr Time kMonitorInterval = Time::FromMillis(50);
constexpr int64_t kMonitorTimeShare = 10;
// How often a session whose passes take no stack looks for another program tracing its
// process.
constexpr Time kTracerCheckInterval = Time::FromMillis(100);
// How often a session whose passes left stops pending looks whether they have stopped.
constexpr uint64_t kPendingStopsLookInterval = 1'000'000;
// Threads a session that follows all threads keeps without growing its list.
constexpr size_t kFollowedThreadsWithoutAllocation = 64;

std::atomic<void (*)()> cycleHook{nullptr};

// Sessions sample by the kernel's samples where it allows them, or by stops when the
// environment says "VESPANE_SAMPLER_WAY=stops".
Sampler::Way ChosenWay() {
    char const* const way = std::getenv("VESPANE_SAMPLER_WAY");
    return way != nullptr && std::string_view(way) == "stops" ? Sampler::Way::Stops : Sampler::Way::PerfEvents;
}

}  // namespace

struct SamplerThread::Pimpl {
    Pimpl(Instance& owner, SessionSettings const& sessionSettings)
        : instance(owner), settings(sessionSettings), processor(owner) {
        sampledThreadIDs.reserve(kFollowedThreadsWithoutAllocation);
    }

    // The output says bye to its viewer and goes; then the members go in reverse order: the
    // monitor, the processor (which removes the session's channels and counters), the sampler.
    ~Pimpl() {
        EndSampling();
        if (output != nullptr && output->IsRunning())
            output->Stop();
        output.reset();
    }

    void EndSampling() {
        running.store(false, std::memory_order_release);
        if (sampler != nullptr)
            sampler->EndPassesSoon();
        if (thread.joinable())
            thread.join();
        if (outputID == kInvalidID)
            return;
        // The frames still open end with the last sample, and reach the session's own output
        // before it leaves the instance.
        processor.StopAllOpenFrames();
        output = instance.TakeTCPOutput(outputID);
        outputID = kInvalidID;
    }

    // The thread's body: the cycles, with any exception they raise caught and logged.
    void Run();
    void RunCycles();
    // While stops the passes left pending remain, a thread that stops is held stopped until
    // its stack is taken: the wait looks every millisecond.
    void WaitForNextTick(SampleTimer& timer) {
        while (sampler->HasPendingStops() && running.load(std::memory_order_relaxed)) {
            if (timer.WaitForNextTickAtMost(kPendingStopsLookInterval))
                return;
            sampler->TakeStoppedStacks();
        }
        timer.WaitForNextTick();
    }
    // Counts a pass for the achieved rate, which it sets once a second; one that took no
    // sample only moves the second on.
    void CountPass(bool tookSample);
    // Makes the sampler's thread list follow the monitor's, for sessions without a fixed list.
    void UpdateSamplerThreads();
    // After a pass that took no stack: whether another program traces the process, which
    // then pauses the session with one log line.
    bool PausesForAnotherTracer(Time now);
    // While paused: whether the tracer has left, which resumes the session with one log line.
    bool ResumesAfterTracer(Time now);
    // After a pass that took no stack: whether all the process's threads have ended (it may
    // wait for its parent to take its exit status), which stops the session with one log line.
    bool StopsAtTheProcesssEnd(Time now);

    Instance& instance;
    SessionSettings settings;
    // The output's identifier while the instance holds it. The output itself before, its port
    // open, until the thread starts it; and once the sampling has ended, when it sends on what
    // it was given until it is stopped.
    uint16_t outputID = kInvalidID;
    std::unique_ptr<ProfilerOutputTCPHost> output;
    uint16_t port = 0;
    std::shared_future<void> previousGone;
    std::unique_ptr<Sampler> sampler;
    SampleProcessor processor;
    std::unique_ptr<ProcessMonitor> monitor;
    std::vector<ThreadID> sampledThreadIDs;
    std::thread thread;
    std::atomic<bool> running{true};
    // Read by other threads while the session runs; written by the session thread alone.
    std::atomic<int64_t> startTime{0};
    std::atomic<uint64_t> numSamples{0};
    std::atomic<uint64_t> achievedRate{0};
    // Why the session pauses, while it does; empty otherwise. Read by other threads.
    mutable std::mutex pauseMutex;
    std::string pauseReason;
    bool paused = false;
    // Why the session stopped before its end; written once, before `stopped` is set.
    std::string stopReason;
    std::atomic<bool> stopped{false};
    std::optional<Time> lastEndCheck;
    std::optional<Time> lastTracerCheck;
    // Where the count of the achieved rate began (the end of a pass; 0 before the first),
    // and the passes since.
    Time rateWindowStart;
    uint64_t passesInWindow = 0;
    // Empty until the first update, which the first cycle always makes.
    std::optional<Time> lastMonitorUpdate;
    Time monitorInterval = kMonitorInterval;
};

std::unique_ptr<SamplerThread> SamplerThread::Create(Instance& instance, SessionSettings const& settings,
                                                     std::shared_future<void> const& previousGone) {
    if (settings.name.IsEmpty())
        return nullptr;
    auto pimpl = std::make_unique<Pimpl>(instance, settings);
    pimpl->previousGone = previousGone;

    // From here on a failure destroys the half-made session, and its output with it.
    pimpl->output = instance.MakeLoopbackTCPOutput(settings.name.GetCString());
    if (pimpl->output == nullptr || !pimpl->output->Listen())
        return nullptr;
    pimpl->port = pimpl->output->GetServerPort().value_or(0);
    pimpl->sampler =
        Sampler::Create(settings.process, Sampler::StackWalk::CallFrames, ChosenWay(), settings.sampleRateHz);
    if (pimpl->sampler == nullptr)
        return nullptr;
    pimpl->monitor = ProcessMonitor::Create(settings.process, ThreadInfoAspect::CPUUsage);
    if (pimpl->monitor == nullptr)
        return nullptr;
    for (ThreadID const id : settings.threadIDs) {
        if (!pimpl->sampler->AddThread(id))
            return nullptr;
    }

    try {
        pimpl->thread = std::thread([state = pimpl.get()] { state->Run(); });
    } catch (std::system_error const& error) {
        LogHook::Print(LogSeverity::Error, "Failed starting the sampling thread: ", error.what());
        return nullptr;
    }
    return std::unique_ptr<SamplerThread>(new SamplerThread(std::move(pimpl)));
}

SamplerThread::SamplerThread(std::unique_ptr<Pimpl> state) : pimpl(std::move(state)) {}

SamplerThread::~SamplerThread() = default;

void SamplerThread::AskToEnd() {
    pimpl->running.store(false, std::memory_order_release);
    pimpl->sampler->EndPassesSoon();
}

void SamplerThread::EndSampling() {
    pimpl->EndSampling();
}

void SamplerThread::ForgetOutputInForkedChild() {
    if (pimpl->output != nullptr)
        pimpl->output->ForgetInForkedChild();
}

uint16_t SamplerThread::GetPort() const {
    return pimpl->port;
}

Time SamplerThread::GetStartTime() const {
    return Time(pimpl->startTime.load(std::memory_order_relaxed));
}

uint64_t SamplerThread::GetNumSamples() const {
    return pimpl->numSamples.load(std::memory_order_relaxed);
}

uint64_t SamplerThread::GetNumSampledThreads() const {
    return pimpl->sampler->GetNumSampledThreads();
}

uint64_t SamplerThread::GetNumThreadsByEvents() const {
    return pimpl->sampler->GetNumThreadsByEvents();
}

uint64_t SamplerThread::GetNumThreadsAwaitingEvents() const {
    return pimpl->sampler->GetNumThreadsAwaitingEvents();
}

Sampler::StopsCause SamplerThread::GetStopsCause() const {
    return pimpl->sampler->GetStopsCause();
}

uint64_t SamplerThread::GetNumStops() const {
    return pimpl->sampler->GetNumStops();
}

uint64_t SamplerThread::GetNumThreadsAwaitingStop() const {
    return pimpl->sampler->GetNumThreadsAwaitingStop();
}

Sampler::Way SamplerThread::GetWay() const {
    return pimpl->sampler->GetWay();
}

uint32_t SamplerThread::GetSampleRate() const {
    return pimpl->settings.sampleRateHz;
}

uint64_t SamplerThread::GetAchievedRate() const {
    return pimpl->achievedRate.load(std::memory_order_relaxed);
}

std::optional<std::string> SamplerThread::GetStopReason() const {
    if (!pimpl->stopped.load(std::memory_order_acquire))
        return std::nullopt;
    return pimpl->stopReason;
}

std::optional<std::string> SamplerThread::GetPauseReason() const {
    std::lock_guard<std::mutex> const lock(pimpl->pauseMutex);
    if (pimpl->pauseReason.empty())
        return std::nullopt;
    return pimpl->pauseReason;
}

std::string SamplerThread::DescribeTracer(ProcessHandleLinux::Tracer const& tracer) {
    return "Process is traced by another program: '" + tracer.name + "' (TracerPid " + std::to_string(tracer.id) +
           ")";
}

void SamplerThread::SetCycleHookForTesting(void (*hook)()) {
    cycleHook.store(hook);
}

void SamplerThread::Pimpl::Run() {
    // An exception must not leave the thread, which would end the host process. A cycle
    // cut short leaves no thread of the sampled process stopped (each stop ends with its
    // scope) and the instance consistent (each of its operations is whole); the session's
    // rows and output go when the session is destroyed.
    try {
        RunCycles();
    } catch (std::exception const& error) {
        LogHook::Print(LogSeverity::Error, "Sampling session '", settings.name.GetView(),
                       "' ended, its thread failed: ", error.what());
    } catch (...) {
        LogHook::Print(LogSeverity::Error, "Sampling session '", settings.name.GetView(),
                       "' ended, its thread failed.");
    }
}

void SamplerThread::Pimpl::RunCycles() {
    // The session deleted before goes first, its last records, its viewer's bye and its rows:
    // none of them reach this session's viewer.
    if (previousGone.valid())
        previousGone.wait();
    if (!running.load(std::memory_order_acquire))
        return;
    outputID = output->GetID();
    if (!instance.StartTCPOutput(output))
        throw std::runtime_error("its output could not start");
    startTime.store(Time::Now().GetNanos(), std::memory_order_relaxed);
    std::unique_ptr<SampleTimer> const timer = SampleTimer::Create(settings.sampleRateHz);
    while (running.load(std::memory_order_acquire)) {
        if (void (*hook)() = cycleHook.load(std::memory_order_relaxed))
            hook();
        Time const now = Time::Now();
        if (settings.threadIDs.empty())
            UpdateSamplerThreads();

        if (paused && !ResumesAfterTracer(now)) {
            timer->WaitForNextTick();
            continue;
        }

        std::unique_ptr<Sample> const sample = sampler->SampleProcess(timer->GetLastTick());
        // Threads the kernel samples go on while another program holds them, showing where it
        // stopped them; where every stop failed, the session waits for the tracer to leave.
        bool const tookNoStack = sample->GetNumStacks() == 0 && sampler->GetNumSampledThreads() > 0;
        if (tookNoStack && PausesForAnotherTracer(now)) {
            timer->WaitForNextTick();
            continue;
        }
        if (sample->GetNumStacks() == 0 && StopsAtTheProcesssEnd(now))
            return;
        sample->Symbolicate(sampler->GetSymbolReader());
        if (settings.foldRecursions)
            sample->FoldRecursions();
        if (!lastMonitorUpdate || now - *lastMonitorUpdate > monitorInterval) {
            monitor->Update();
            lastMonitorUpdate = now;
            monitorInterval = std::max(kMonitorInterval, Time((Time::Now() - now).GetNanos() * kMonitorTimeShare));
        }
        // A pass that could stop no thread took no sample. Counted before the sample goes
        // out, so that whoever sees it sees the count.
        bool const took = sample->GetNumStacks() > 0;
        if (took)
            numSamples.store(numSamples.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
        processor.ProcessSample(*sample, *monitor);
        CountPass(took);

        WaitForNextTick(*timer);
    }
}

void SamplerThread::Pimpl::CountPass(bool tookSample) {
    Time const end = Time::Now();
    // Passes are counted from the end of one to the end of another, so the first only opens
    // the count.
    if (rateWindowStart.GetNanos() == 0) {
        rateWindowStart = end;
        return;
    }
    passesInWindow += tookSample ? 1 : 0;
    Time const elapsed = end - rateWindowStart;
    if (elapsed < Time::OneSecond())
        return;
    achievedRate.store((passesInWindow * 1'000'000'000 + static_cast<uint64_t>(elapsed.GetNanos()) / 2) /
                           static_cast<uint64_t>(elapsed.GetNanos()),
                       std::memory_order_relaxed);
    rateWindowStart = end;
    passesInWindow = 0;
}

bool SamplerThread::Pimpl::PausesForAnotherTracer(Time now) {
    if (lastTracerCheck && now - *lastTracerCheck < kTracerCheckInterval)
        return false;
    lastTracerCheck = now;
    std::optional<ProcessHandleLinux::Tracer> const tracer =
        ProcessHandleLinux::FindOtherTracer(settings.process.GetID(), true);
    if (!tracer)
        return false;
    std::string const reason = DescribeTracer(*tracer);
    {
        std::lock_guard<std::mutex> const lock(pauseMutex);
        pauseReason = reason;
    }
    paused = true;
    achievedRate.store(0, std::memory_order_relaxed);
    rateWindowStart = Time();
    passesInWindow = 0;
    LogHook::Print(LogSeverity::Warning, "Sampling session '", settings.name.GetView(), "' paused: ", reason, ".");
    return true;
}

bool SamplerThread::Pimpl::StopsAtTheProcesssEnd(Time now) {
    if (lastEndCheck && now - *lastEndCheck < kTracerCheckInterval)
        return false;
    lastEndCheck = now;
    if (!ProcessHandleLinux::HasEnded(settings.process.GetID()))
        return false;
    stopReason = "the process has ended";
    // Its threads are gone: the statistics count none.
    sampler->RemoveAllThreads();
    sampledThreadIDs.clear();
    achievedRate.store(0, std::memory_order_relaxed);
    stopped.store(true, std::memory_order_release);
    LogHook::Print(LogSeverity::Info, "Sampling session '", settings.name.GetView(), "' stopped: ", stopReason, ".");
    return true;
}

bool SamplerThread::Pimpl::ResumesAfterTracer(Time now) {
    if (now - *lastTracerCheck < kTracerCheckInterval)
        return false;
    lastTracerCheck = now;
    if (ProcessHandleLinux::FindOtherTracer(settings.process.GetID(), true))
        return false;
    {
        std::lock_guard<std::mutex> const lock(pauseMutex);
        pauseReason.clear();
    }
    paused = false;
    LogHook::Print(LogSeverity::Info, "Sampling session '", settings.name.GetView(),
                   "' resumed: the process is no longer traced by another program.");
    return true;
}

void SamplerThread::Pimpl::UpdateSamplerThreads() {
    std::vector<ThreadInfo> const& listed = monitor->GetThreads();
    auto const isListed = [&](ThreadID id) { return monitor->FindThreadInfo(id) != nullptr; };
    auto const isSampled = [&](ThreadID id) {
        return std::find(sampledThreadIDs.begin(), sampledThreadIDs.end(), id) != sampledThreadIDs.end();
    };
    // The monitor's list changes at most every refresh: most cycles stop here.
    if (std::equal(listed.begin(), listed.end(), sampledThreadIDs.begin(), sampledThreadIDs.end(),
                   [](ThreadInfo const& info, ThreadID id) { return info.GetID() == id; }))
        return;

    for (size_t index = sampledThreadIDs.size(); index-- > 0;) {
        if (!isListed(sampledThreadIDs[index]))
            sampler->RemoveThread(sampledThreadIDs[index]);
    }
    for (ThreadInfo const& info : listed) {
        // A thread that ended since the monitor looked can't be added; the next refresh
        // drops it from the list.
        if (!isSampled(info.GetID()))
            sampler->AddThread(info.GetID());
    }
    sampledThreadIDs.clear();
    for (ThreadInfo const& info : listed)
        sampledThreadIDs.push_back(info.GetID());
}

}  // namespace kesh
