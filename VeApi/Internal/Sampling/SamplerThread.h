#pragma once

#include "VeApi/Internal/Sampling/Native/Linux/ProcessHandleLinux.h"
#include "VeApi/Internal/Sampling/Sampler/Sampler.h"
#include "VeApi/Internal/Sampling/SessionSettings.h"
#include "kesh-core/Time.h"

#include <cstdint>
#include <future>
#include <memory>
#include <optional>
#include <string>

namespace kesh {

class Instance;

// One sampling session: a thread of its own that samples another process at a fixed rate,
// symbolicates and optionally folds each sample, and records it on the instance, whose TCP
// output (made for the session, under the session's name, and given to the instance by the
// session's thread) streams it to a viewer. A session whose process has ended (all its
// threads, though it may wait for its parent to take its exit status) or whose thread failed
// (memory ran out) ends the sampling with one log line; the session then stays, idle, until
// it is destroyed (after the process's end, sampling no thread). Another program tracing the
// process so that no thread can be stopped (a debugger took it) pauses the sampling until it
// lets go, with one log line each; threads the kernel samples go on while traced. Passes that
// took no stack are not counted as samples.
//
// Created and ended on the caller's thread, and destroyed on any thread once ended; the
// statistics may be read from any thread while the session runs.
class SamplerThread {
public:
    // Empty when the name is empty, the TCP output's port can't be opened, the process can't
    // be sampled or monitored, or a listed thread isn't one of the process. Nothing of a failed
    // session is left behind, its TCP output included. The session's thread waits for
    // `previousGone`, when given (a session deleted before, whose last records, bye and rows
    // must go first), then starts the output in the instance and samples; an output that
    // can't start then ends the session with one log line.
    static std::unique_ptr<SamplerThread> Create(Instance& instance, SessionSettings const& settings,
                                                 std::shared_future<void> const& previousGone = {});
    // Ends the sampling, where EndSampling hasn't, then stops and removes the session's TCP
    // output (it sends its viewer what was queued and says bye), its channels and counters.
    ~SamplerThread();
    // Stops the thread after its current cycle (up to one sampling interval), ends the frames
    // still open and takes the TCP output out of the instance, which no longer holds the
    // session's output from here on: what the session recorded goes on to the viewer until
    // the destructor stops the output. On the caller's thread; the destructor, the slower
    // part, may then run on any thread.
    void EndSampling();
    // Tells the thread to stop after its current cycle, without waiting: EndSampling, on any
    // thread, then waits for it.
    void AskToEnd();
    // In a child made by fork(): lets go of the sockets of the output the session holds (before
    // its thread gives it to the instance, or after EndSampling), which are the parent's,
    // without a word to its viewer. The session is never destroyed after this.
    void ForgetOutputInForkedChild();
    SamplerThread(SamplerThread const&) = delete;
    SamplerThread& operator=(SamplerThread const&) = delete;

    // The port on which the session's viewer connects: open from the start, answered once
    // the session's thread has started the output.
    uint16_t GetPort() const;
    // When the thread began to sample; 0 before.
    Time GetStartTime() const;
    // Samples taken so far: passes that held at least one stack.
    uint64_t GetNumSamples() const;
    uint64_t GetNumSampledThreads() const;
    // Of those, the threads the kernel samples, those whose events are yet to be opened, and
    // why the others are stopped.
    uint64_t GetNumThreadsByEvents() const;
    uint64_t GetNumThreadsAwaitingEvents() const;
    Sampler::StopsCause GetStopsCause() const;
    // How many times the session has stopped a thread of the process, on either way.
    uint64_t GetNumStops() const;
    // Threads whose stop the last pass left pending: they have waited long for a CPU, or sleep
    // where no signal reaches them; a later pass takes their stacks.
    uint64_t GetNumThreadsAwaitingStop() const;
    // How the session takes stacks: from the kernel's samples, or by stopping threads (where
    // the kernel refuses its samples, or the environment asks for stops).
    Sampler::Way GetWay() const;
    // The rate asked for, in samples per second.
    uint32_t GetSampleRate() const;
    // The passes taken in the last whole second of the session (it falls below the rate
    // asked for when a pass takes longer than a tick); 0 during the first second.
    uint64_t GetAchievedRate() const;
    // Why the sampling pauses, while another program's tracing holds every thread it would
    // stop; empty otherwise.
    std::optional<std::string> GetPauseReason() const;
    // Why the sampling stopped before the session's end: "the process has ended" once all its
    // threads have; empty otherwise.
    std::optional<std::string> GetStopReason() const;

    // "Process is traced by another program: '<name>' (TracerPid <id>)".
    static std::string DescribeTracer(ProcessHandleLinux::Tracer const& tracer);

    // For tests: a function every session thread calls at the start of each cycle, so that
    // a failure inside a cycle can be staged. Null (the default) calls nothing.
    static void SetCycleHookForTesting(void (*hook)());

private:
    struct Pimpl;
    explicit SamplerThread(std::unique_ptr<Pimpl> state);
    std::unique_ptr<Pimpl> pimpl;
};

}  // namespace kesh
