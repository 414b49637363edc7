#include "VeApi/Internal/Sampling/Sampler/SampledThread.h"

namespace kesh {

namespace {

// A stop wakes a sleeping thread twice: to enter the stop, and to go back to sleep after it
// (the interrupted system call starts again). That second run costs some tens of
// microseconds of CPU; one longer than this was more than going back to sleep.
constexpr uint64_t kMaxNanosBackToSleep = 200'000;

}  // namespace

bool SampledThread::IsUnchangedSinceStop(uint64_t pid) {
    if (lastStack.empty() || !callAtStop)
        return false;
    if (asleepAgain) {
        if (switchesWhenAsleep)
            return switches->GetPosition() == *switchesWhenAsleep;
        std::optional<ThreadRunTimeLinux::Reading> const now = runTime ? runTime->Read() : std::nullopt;
        return now && runTimeWhenAsleep && now->runNanos == runTimeWhenAsleep->runNanos &&
               now->timesRun == runTimeWhenAsleep->timesRun;
    }
    // Both read before the call: a switch after them shows at the next look.
    std::optional<uint64_t> const position =
        switches ? std::optional<uint64_t>(switches->GetPosition()) : std::nullopt;
    std::optional<ThreadRunTimeLinux::Reading> const now = runTime ? runTime->Read() : std::nullopt;
    if (position && switchesAtStop) {
        if (switches->CountSleeps(*switchesAtStop, *position) != std::optional<uint64_t>(1))
            return false;
    } else if (!now || !atStop || now->timesRun != atStop->timesRun + 1 || now->runNanos < atStop->runNanos ||
               now->runNanos - atStop->runNanos > kMaxNanosBackToSleep) {
        return false;
    }
    std::optional<ThreadBlockingCallLinux> const call = ThreadBlockingCallLinux::Read(pid, id.GetNumber());
    if (!call || !callAtStop->IsResumedAs(*call))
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

void SampledThread::Forget() {
    atStop.reset();
    switchesAtStop.reset();
    callAtStop.reset();
    asleepAgain = false;
    switchesWhenAsleep.reset();
    runTimeWhenAsleep.reset();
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
