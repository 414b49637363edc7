#include "VeApi/Internal/Sampling/Sampler/SamplerPimpl.h"

#include "VeApi/Internal/Sampling/Native/Linux/SymbolReaderELF.h"

#include <algorithm>

namespace kesh {

namespace {

// Whether a walk of `count` addresses whose outermost is `outermost` ended where its copy of
// the stack did: a larger copy would show more of it. A full stack would show no more.
bool IsCutByItsCopy(uint64_t outermost, size_t count) {
    return outermost == kStackCutAddress && count < kMaxStackDepth;
}

}  // namespace

Sampler::Pimpl::SleepRead Sampler::Pimpl::ReadAsleepWhereStopped(SampledThread& thread,
                                                                 uint64_t (&addresses)[kMaxStackDepth]) {
    SleepRead const read = ReadAsleepAtPlaceOfStop(thread, addresses);
    // Its last stack is where it was before it ran: no later look may keep it.
    if (read != SleepRead::Read)
        thread.asleepAgain = false;
    return read;
}

Sampler::Pimpl::SleepRead Sampler::Pimpl::ReadAsleepAtPlaceOfStop(SampledThread& thread,
                                                                  uint64_t (&addresses)[kMaxStackDepth]) {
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

Sampler::Pimpl::AsleepWalk Sampler::Pimpl::WalkAsleep(SampledThread& thread,
                                                      ThreadStopLinux::Registers const& registers,
                                                      size_t length, uint64_t (&addresses)[kMaxStackDepth]) {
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

void Sampler::Pimpl::KeepAsleepWalk(SampledThread& thread, ThreadStopLinux::Registers const& registers,
                                    AsleepWalk const& walk, uint64_t (&addresses)[kMaxStackDepth]) {
    if (walk.asBefore)
        return;
    std::reverse(addresses, addresses + walk.count);
    if (!std::equal(addresses, addresses + walk.count, thread.lastStack.begin(), thread.lastStack.end())) {
        thread.lastStack.assign(addresses, addresses + walk.count);
        thread.NoteStacksWritten();
    }
    thread.NoteWalk(registers, {stackCopy.data(), walk.bytesCopied}, walk.bytesWalked, walk.mappingsVersion);
}

std::optional<ThreadBlockingCallLinux> Sampler::Pimpl::ReadBlockingCall(SampledThread& thread) {
    if (!thread.callReader && numDescriptors < maxDescriptors) {
        thread.callReader.emplace(process->GetID(), thread.id.GetNumber());
        ++numDescriptors;
        ++numCallReaders;
    }
    return thread.ReadBlockingCall(process->GetID());
}

void Sampler::Pimpl::CloseCallReader(SampledThread& thread) {
    if (!thread.callReader)
        return;
    thread.callReader.reset();
    --numDescriptors;
    --numCallReaders;
}

std::vector<uint64_t> const* Sampler::Pimpl::TakeRecordedStack(SampledThread& thread,
                                                               uint64_t (&addresses)[kMaxStackDepth], bool lookForEnd) {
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

Sampler::Pimpl::SleepRead Sampler::Pimpl::ReadSleepingStack(SampledThread& thread,
                                                            uint64_t (&addresses)[kMaxStackDepth]) {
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

bool Sampler::Pimpl::CopyMoreOfTheStack(SampledThread& thread) {
    if (thread.events->GetStackCopySize() >= ThreadSampleEventsLinux::kMaxStackCopySize)
        return false;
    std::unique_ptr<ThreadSampleEventsLinux> larger = ThreadSampleEventsLinux::Create(
        thread.id.GetNumber(), rateHz, ThreadSampleEventsLinux::kMaxStackCopySize, reach);
    if (!larger || !process->HasThread(thread.id.GetNumber()))
        return false;
    thread.events = std::move(larger);
    return true;
}

std::vector<uint64_t> const* Sampler::Pimpl::TakeTimedStack(SampledThread& thread,
                                                            uint64_t (&addresses)[kMaxStackDepth]) {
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

}  // namespace kesh
