#pragma once

#include "VeApi/IVeApiBackend.h"
#include "VeApi/Internal/ActivityChannel.h"
#include "VeApi/Internal/Flow.h"
#include "VeApi/Internal/IdentifierTable.h"
#include "VeApi/Internal/Output/ProfilerOutput.h"
#include "VeApi/Internal/Output/ProfilerOutputGoogleTrace.h"
#include "VeApi/Internal/Output/ProfilerOutputTCPHost.h"
#include "VeApi/Internal/Threading/PoliteSpinLock.h"
#include "VeApi/Internal/Threading/SharedMutex.h"
#include "kesh-core/ThreadID.h"
#include "kesh-core/Time.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

namespace kesh {

class Counter;
class InstanceVisitor;
class SamplingServer;

// The library's whole process-wide state: outputs, counters, activity channels with their
// open activities, running flows and the binding of threads to channels. Every event is
// passed on at once, on the calling thread, to each output that runs, the trace output
// first; nothing is kept for outputs that start later except what a replay shows.
//
// Any thread may call every operation. Lock order: outputs lock, event lock, counters or
// channels lock, a channel's own lock; the flows and thread-list spin locks are leaves.
// Activity starts and stops, the most frequent calls, take only the event lock shared and
// the channel's lock: whatever changes the outputs or the channels' table holds the event
// lock exclusively.
// Failures return 0xFFFF, all ones or false, log one line and change nothing.
class Instance final : public IVeApiBackend {
public:
    // With an event lock of its own, or with the given one, which outlives the instance: the
    // C interface keeps it beside the instance and reaches the instance under it.
    Instance();
    explicit Instance(SharedMutex& externalEventLock);
    // Stops every open activity (reported to the running outputs), then ends the outputs'
    // threads before it releases channels and counters.
    ~Instance();
    Instance(Instance const&) = delete;
    Instance& operator=(Instance const&) = delete;

    // Replace an output of the same kind; the new one is not started. A trace path longer
    // than ProfilerOutputGoogleTrace::kMaxPathBytes is refused.
    uint16_t SetupGoogleTraceOutput(char const* filePath);
    uint16_t SetupTCPOutput(char const* appName);
    // A live output that only this machine's processes reach: for a stream that a viewer
    // starts for itself (a sampling session), which no other machine is to see.
    uint16_t SetupLoopbackTCPOutput(char const* appName);
    // Such an output, stopped and not yet the instance's: its owner may open its port ahead
    // (Listen) and give it to the instance later. Empty once identifiers have run out.
    std::unique_ptr<ProfilerOutputTCPHost> MakeLoopbackTCPOutput(char const* appName);
    // Moves the output into the TCP output's place (the one there is destroyed) and starts it;
    // false when it can't start, the output staying the instance's. Moved under the outputs'
    // lock, so that a fork() finds it on one side or the other.
    bool StartTCPOutput(std::unique_ptr<ProfilerOutputTCPHost>& output);
    // True at once for a running output.
    bool StartOutput(uint16_t outputID);
    bool StopOutput(uint16_t outputID);
    bool RemoveOutput(uint16_t outputID);
    // Takes the TCP output out of the instance as it is, running: no event reaches it from
    // here on, while it goes on sending what it was given. The caller stops it (which says
    // bye to its viewer and waits) and destroys it, both before the instance goes. Empty,
    // without a message, when the TCP output has another identifier or there is none.
    std::unique_ptr<ProfilerOutputTCPHost> TakeTCPOutput(uint16_t outputID);
    // True when every output that was stopped started; true with no outputs.
    bool StartAllOutputs();
    void StopAllOutputs();

    uint16_t AddCounter(std::string_view name, uint32_t color);
    // The value is stored even when no output runs.
    bool SetCounterValue(uint16_t counterID, float value, Time time);
    std::shared_ptr<Counter> FindCounter(uint16_t counterID) const;
    // The outputs aren't told.
    bool RemoveCounter(uint16_t counterID);

    uint16_t AddActivityChannel(std::string_view name, uint32_t color);
    // A thread that has a channel gets that one again, with a warning. The binding ends with
    // the thread; the channel stays.
    uint16_t AddActivityChannelForCurrentThread(std::string_view name, uint32_t color);
    uint16_t GetChannelIDForCurrentThread() const;
    std::shared_ptr<ActivityChannel> FindActivityChannel(uint16_t channelID) const;
    // Also unbinds the threads bound to the channel. Its open activities aren't reported.
    bool RemoveActivityChannel(uint16_t channelID);

    // The recurring identifier isn't looked up here; the outputs resolve it.
    uint64_t StartActivity(uint16_t channelID, uint32_t recurringActivityID, Time time);
    uint64_t StartActivity(uint16_t channelID, std::string_view name, uint32_t color, Time time);
    // The same three for a caller that holds GetEventLock() shared, and a start with a
    // zero-terminated name, the C interface's, which is measured as it is copied.
    uint64_t StartActivityLocked(uint16_t channelID, uint32_t recurringActivityID, Time time);
    uint64_t StartActivityLocked(uint16_t channelID, std::string_view name, uint32_t color, Time time);
    uint64_t StartActivityLocked(uint16_t channelID, char const* name, uint32_t color, Time time);
    bool StopActivityLocked(uint64_t activityID, Time time);
    // With the stop time read from readStop() only when an output runs to hear of it, once the
    // activity is found: nothing else ever sees when an activity stopped.
    template <typename ReadStop>
    bool StopActivityLocked(uint64_t activityID, ReadStop&& readStop);
    SharedMutex& GetEventLock() const { return eventLock; }
    // False without a message for an activity that isn't open.
    bool StopActivity(uint64_t activityID, Time time);

    uint64_t StartFlow(uint16_t sourceChannelID);
    bool StopFlow(uint64_t flowID, uint16_t targetChannelID);
    // Neither checked nor stored.
    void AddMarker(char const* text);

    // Replays every counter, then every channel, to the visitor with one time. Returns false
    // at once, without a replay, while an event is being passed on; the caller retries.
    bool TryAccept(InstanceVisitor& visitor);
    // The same, but while events are being passed on it holds new ones back and waits for
    // those under way to end, until `waitUntil` at most: however many threads record, they
    // leave a moment in which the replay runs. False, with the events let through again, when
    // one didn't end in time.
    bool TryAccept(InstanceVisitor& visitor, std::chrono::steady_clock::time_point waitUntil);

    // The port on which the TCP output listens while it runs, else empty.
    std::optional<uint16_t> GetTCPServerPort() const;

    IVeApiSamplingServer* GetSamplingServer() override;

    // Around fork(), on the forking thread: the outputs lock and the event lock are held, so
    // no event is half passed on and no output half changed when the process is copied. The
    // caller keeps every other thread of the library out of the instance meanwhile. In the
    // child, which has the forking thread only, the outputs and the sampling session are let
    // go of unwritten (their threads and their file and sockets are the parent's) and the
    // other threads' bindings end: the child records with no output until it sets one up.
    void LockForFork();
    void UnlockAfterFork(bool inChild);
    // At the process's exit, when calls still in progress keep the instance from being
    // destroyed: completes the trace file without taking any lock of the instance (the exiting
    // thread may hold one), waiting for its writer until `deadline` at most, and as long for a
    // sampling session deleted just before to say bye. The instance is never destroyed after
    // this.
    void CompleteOutputsAtExit(std::chrono::steady_clock::time_point deadline);
    // At the process's exit, when no call is in progress any more: the destruction that follows
    // completes the trace file by `deadline`, with what could be written by then.
    void SetExitDeadline(std::chrono::steady_clock::time_point deadline) { exitDeadline = deadline; }

    // The same for the ends of threads' bindings, in every instance.
    static void LockThreadExitsForFork();
    static void UnlockThreadExitsAfterFork();

    // A thread that bound a channel ends: its bindings end in every instance, before the
    // system can hand its handle to a new thread. The channels stay.
    static void EndThreadBindings(ThreadID thread);

private:
    // Counters or channels by identifier. A lookup outside the event operations takes a
    // reference of its own, so a removal never destroys an object in use. The event
    // operations find the object in the flat table instead and use it under the lock.
    template <typename Object>
    struct Registry {
        mutable SharedMutex lock;
        std::unordered_map<uint16_t, std::shared_ptr<Object>> map;
        IdentifierTable<Object> table;
    };

    // The outputs lock and the event lock, exclusively, while an output changes.
    class OutputsChange {
    public:
        explicit OutputsChange(Instance& owner);

    private:
        std::unique_lock<SharedMutex> outputsGuard;
        std::unique_lock<SharedMutex> eventGuard;
    };
    // The same while outputs start: the calling thread may take a replay meanwhile.
    class OutputsStart {
    public:
        explicit OutputsStart(Instance& owner);
        ~OutputsStart();
        OutputsStart(OutputsStart const&) = delete;
        OutputsStart& operator=(OutputsStart const&) = delete;

    private:
        OutputsChange change;
        Instance& instance;
    };

    // The constructors' common part.
    void Created();
    // From the sequence shared by outputs, counters and channels; empty, with a log line,
    // once every identifier below 0xFFFF has been handed out.
    std::optional<uint16_t> DrawIdentifier();
    OutputSlots GetOutputSlots() const { return {outputs.trace.get(), outputs.tcp.get()}; }
    ProfilerOutput* FindOutputLocked(uint16_t outputID) const;
    // Destroys the output in the slot and puts a new, stopped one there, built from the text
    // and the further arguments.
    template <typename Output, typename... Extra>
    uint16_t ReplaceOutput(std::unique_ptr<Output>& slot, char const* text, Extra... extra);
    void UnbindThreads(uint16_t channelID);
    void ForgetOutputsInForkedChild();
    template <typename... ActivityArgs>
    uint64_t Start(uint16_t channelID, Time time, ActivityArgs const&... args);
    // Out of line: log why, return failure.
    static uint64_t StartFailed();
    static bool StopFailed();
    // The object is built from its identifier, name, colour and `extra`.
    template <typename Object, typename Announce, typename... Extra>
    uint16_t Add(Registry<Object>& registry, std::string_view name, uint32_t color, Announce&& announce,
                 Extra... extra);
    template <typename Object>
    static std::shared_ptr<Object> Find(Registry<Object> const& registry, uint16_t id);
    template <typename Object>
    static bool Remove(Registry<Object>& registry, uint16_t id, char const* unknownText);

    std::atomic<uint16_t> nextID{0};
    std::atomic<uint64_t> nextFlowID{0};

    std::once_flag samplingServerBuilt;
    std::unique_ptr<SamplingServer> samplingServer;
    // The server whose lock LockForFork took: one built meanwhile has none to give back.
    SamplingServer* serverLockedForFork = nullptr;

    struct Outputs {
        mutable SharedMutex lock;
        std::unique_ptr<ProfilerOutputGoogleTrace> trace;
        std::unique_ptr<ProfilerOutputTCPHost> tcp;
    } outputs;

    // Shared by every operation that changes counters or activities while it passes the event
    // on; exclusive for a replay, which so sees a consistent state, and for every change of the
    // outputs or of the channels' table.
    // Here, or given by the C interface.
    SharedMutex ownEventLock;
    SharedMutex& eventLock;
    // The thread that holds the event lock to start outputs, if any.
    std::atomic<std::thread::id> outputStarter;
    // Set at the process's exit, before the destruction.
    std::optional<std::chrono::steady_clock::time_point> exitDeadline;

    Registry<Counter> counters;
    Registry<ActivityChannel> channels;

    // Many threads may take these at once (a pool that binds its threads as it starts), and a
    // holder that loses its processor must get it back: the waiters yield.
    struct RunningFlows {
        PoliteSpinLock lock;
        std::unordered_map<uint64_t, Flow> map;
    } flows;

    struct ThreadChannels {
        mutable PoliteSpinLock lock;
        std::vector<std::pair<ThreadID, uint16_t>> bindings;
    } threadChannels;
};

// The activity operations hold the event lock shared and take nothing else of the instance:
// every change of the outputs and of the channels' table holds it exclusively, so under it they
// read both, and use the channel found, without the outputs lock, the channels lock or a
// reference of their own. A change simply waits for them. Inline, as the channel's starts and
// stops: the C interface calls them straight from the path that programs take most.
template <typename... ActivityArgs>
[[gnu::always_inline]] inline uint64_t Instance::Start(uint16_t channelID, Time time, ActivityArgs const&... args) {
    ActivityChannel* channel = channels.table.Find(channelID);
    if (channel == nullptr) [[unlikely]]
        return StartFailed();
    return channel->StartActivity(args..., time, GetOutputSlots());
}

[[gnu::always_inline]] inline uint64_t Instance::StartActivityLocked(uint16_t channelID, uint32_t recurringActivityID,
                                                                     Time time) {
    return Start(channelID, time, recurringActivityID);
}

[[gnu::always_inline]] inline uint64_t Instance::StartActivityLocked(uint16_t channelID, std::string_view name,
                                                                     uint32_t color, Time time) {
    return Start(channelID, time, name, color);
}

[[gnu::always_inline]] inline uint64_t Instance::StartActivityLocked(uint16_t channelID, char const* name,
                                                                     uint32_t color, Time time) {
    return Start(channelID, time, name, color);
}

[[gnu::always_inline]] inline bool Instance::StopActivityLocked(uint64_t activityID, Time time) {
    return StopActivityLocked(activityID, [time] { return time; });
}

template <typename ReadStop>
[[gnu::always_inline]] inline bool Instance::StopActivityLocked(uint64_t activityID, ReadStop&& readStop) {
    OutputSlots const slots = GetOutputSlots();
    ActivityChannel* found = channels.table.Find(ActivityChannel::DecomposeActivityID(activityID));
    if (found == nullptr) [[unlikely]]
        return StopFailed();
    ActivityChannel& channel = *found;
    ActivityChannel::Lock::RecordingGuard channelGuard(channel.GetLock());
    return channel.StopActivityLocked(activityID, readStop, slots);
}

}  // namespace kesh
