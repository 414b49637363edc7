#include "VeApi/Internal/Sampling/Sampler/SampledThread.h"

#include <algorithm>
#include <iterator>

namespace kesh {

namespace {

// A stop wakes a sleeping thread twice: to enter the stop, and to go back to sleep after it
// (the interrupted system call starts again). That second run costs some tens of
// microseconds of CPU; one longer than this was more than going back to sleep.
constexpr uint64_t kMaxNanosBackToSleep = 200'000;

// What a thread did since its stop by its statistics then and now: not run, run only to go
// back to sleep, or more.
enum class RunSinceStop { None, BackToSleep, More };

RunSinceStop ReadRunSinceStop(std::optional<ThreadRunTimeLinux::Reading> const& now,
                              std::optional<ThreadRunTimeLinux::Reading> const& atStop) {
    if (!now || !atStop)
        return RunSinceStop::More;
    if (now->timesRun == atStop->timesRun && now->runNanos == atStop->runNanos)
        return RunSinceStop::None;
    if (now->timesRun == atStop->timesRun + 1 && now->runNanos >= atStop->runNanos &&
        now->runNanos - atStop->runNanos <= kMaxNanosBackToSleep)
        return RunSinceStop::BackToSleep;
    return RunSinceStop::More;
}

}  // namespace

bool SampledThread::IsUnchangedSinceStop(uint64_t pid) {
    runTimeOfLook.reset();
    if (lastStack.empty())
        return false;
    if (asleepAgain)
        return HasStayedAsleep();
    if (!callAtStop)
        return false;
    // Read before the call: a switch after it shows at the next look. The statistics only
    // where the watch's records don't go back to the stop.
    std::optional<uint64_t> const position =
        switches ? std::optional<uint64_t>(switches->GetPosition()) : std::nullopt;
    std::optional<ThreadRunTimeLinux::Reading> now;
    if (position && switchesAtStop) {
        // Not on a CPU since the stop let it go (it waits for one, on a busy machine): it is
        // where the stop found it.
        if (*position == *switchesAtStop)
            return true;
        if (switches->CountSleeps(*switchesAtStop, *position) != std::optional<uint64_t>(1))
            return false;
    } else {
        now = runTime ? runTime->Read() : std::nullopt;
        runTimeOfLook = now;
        RunSinceStop const run = ReadRunSinceStop(now, atStop);
        if (run == RunSinceStop::None)
            return true;
        if (run == RunSinceStop::More)
            return false;
    }
    if (!IsBackInCallOfStop(pid))
        return false;
    asleepAgain = true;
    switchesWhenAsleep = position;
    runTimeWhenAsleep = now;
    return true;
}

void SampledThread::NoteStop(ThreadStopLinux::Registers const& registers) {
    atStop = runTime ? runTime->Read() : std::nullopt;
    switchesAtStop = switches ? std::optional<uint64_t>(switches->GetPosition()) : std::nullopt;
    callAtStop = ThreadBlockingCallLinux::FromStop(registers);
}

void SampledThread::NoteWatchMadeAfterStop(uint64_t pid) {
    if (!switches || switchesAtStop || !callAtStop)
        return;
    // Read first: a switch after it shows at the next look.
    uint64_t const position = switches->GetPosition();
    RunSinceStop const run = ReadRunSinceStop(runTime ? runTime->Read() : std::nullopt, atStop);
    if (run == RunSinceStop::More)
        return;
    // Put on a CPU once since: gone back to sleep only if it waits in the call again, else it
    // may run on without another switch.
    if (run == RunSinceStop::BackToSleep && !IsBackInCallOfStop(pid))
        return;
    switchesAtStop = position;
}

bool SampledThread::NoteAsleepAgain() {
    switchesWhenAsleep = switches ? std::optional<uint64_t>(switches->GetPosition()) : std::nullopt;
    if (switchesWhenAsleep || !runTime)
        runTimeWhenAsleep.reset();
    else
        runTimeWhenAsleep = runTimeOfLook ? runTimeOfLook : runTime->Read();
    runTimeOfLook.reset();
    asleepAgain = switchesWhenAsleep || runTimeWhenAsleep;
    return asleepAgain;
}

bool SampledThread::HasStayedAsleep() {
    if (switchesWhenAsleep)
        return switches->GetPosition() == *switchesWhenAsleep;
    runTimeOfLook = runTime ? runTime->Read() : std::nullopt;
    return runTimeOfLook && runTimeWhenAsleep && runTimeOfLook->runNanos == runTimeWhenAsleep->runNanos &&
           runTimeOfLook->timesRun == runTimeWhenAsleep->timesRun;
}

bool SampledThread::IsBackInCallOfStop(uint64_t pid) const {
    std::optional<ThreadBlockingCallLinux> const call = ReadBlockingCall(pid);
    return call && callAtStop->IsResumedAs(*call);
}

std::optional<ThreadBlockingCallLinux> SampledThread::ReadBlockingCall(uint64_t pid) const {
    if (callReader)
        return callReader->Read();
    return ThreadBlockingCallLinux::Read(pid, id.GetNumber());
}

bool SampledThread::IsWalkedAsBefore(ThreadStopLinux::Registers const& registers, std::span<unsigned char const> copy,
                                     uint64_t mappingsVersion) const {
    return !walkedBytes.empty() && mappingsVersion == walkedMappingsVersion &&
           registers.systemCall == walkedRegisters.systemCall &&
           std::equal(std::begin(registers.values), std::end(registers.values), std::begin(walkedRegisters.values)) &&
           std::equal(copy.begin(), copy.end(), walkedBytes.begin(), walkedBytes.end());
}

void SampledThread::NoteWalk(ThreadStopLinux::Registers const& registers, std::span<unsigned char const> copy,
                             size_t bytesWalked, uint64_t mappingsVersion) {
    walkedBytes.clear();
    if (bytesWalked == 0 || bytesWalked > kMaxWalkedBytesKept || bytesWalked > copy.size())
        return;
    walkedRegisters = registers;
    walkedBytes.assign(copy.begin(), copy.begin() + static_cast<std::ptrdiff_t>(bytesWalked));
    walkedMappingsVersion = mappingsVersion;
}

void SampledThread::Forget() {
    atStop.reset();
    switchesAtStop.reset();
    callAtStop.reset();
    asleepAgain = false;
    switchesWhenAsleep.reset();
    runTimeWhenAsleep.reset();
    runTimeOfLook.reset();
    lastStack.clear();
    runningStack.clear();
    sleepRegisters.reset();
    sleepReadAgain = false;
    stoppedSinceSleepSeen = false;
    cutAwaitingStop = false;
    stackOfLeftStop = false;
    NoteStacksWritten();
}

}  // namespace kesh
