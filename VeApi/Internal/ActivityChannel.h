#pragma once

#include "VeApi/Internal/Activity.h"
#include "VeApi/Internal/Allocators/ActivityAllocator.h"
#include "VeApi/Internal/Identifiers.h"
#include "VeApi/Internal/Output/ProfilerOutput.h"
#include "VeApi/Internal/Threading/OwnedLock.h"
#include "kesh-core/String.h"
#include "kesh-core/Time.h"

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <mutex>
#include <new>
#include <string_view>
#include <vector>

namespace kesh {

class InstanceVisitor;

// A named row of nested activities, as a rule one per thread. Any thread may start and stop
// activities on it; its lock guards the sequence, the activity pool and the list of open
// activities, and is the innermost lock of the library: outputs never take it. Starts and
// stops are reported under it, so every output hears the events of one channel in the order
// they happened, a stop always after its start. Shared by the instance's map and the
// operations in progress.
class ActivityChannel {
public:
    // A channel made for the calling thread lets that thread take its lock the cheap way.
    ActivityChannel(uint16_t channelID, String channelName, uint32_t channelColor, bool boundToCaller = false);
    // Drops the open activities without reporting them.
    ~ActivityChannel();
    ActivityChannel(ActivityChannel const&) = delete;
    ActivityChannel& operator=(ActivityChannel const&) = delete;

    static uint16_t DecomposeActivityID(uint64_t activityID) {
        return static_cast<uint16_t>(activityID >> kActivityChannelShift);
    }

    // Both return the new activity's identifier, reported to the running outputs as started.
    uint64_t StartActivity(uint32_t recurringActivityID, Time start, OutputSlots outputs);
    uint64_t StartActivity(std::string_view name, uint32_t color, Time start, OutputSlots outputs);
    uint64_t StartActivity(char const* name, uint32_t color, Time start, OutputSlots outputs);
    // False, with nothing reported, when the activity isn't open on this channel.
    bool StopActivity(uint64_t activityID, Time stop, OutputSlots outputs);
    // As StopActivity; the caller holds GetLock(), taken to record.
    bool StopActivityLocked(uint64_t activityID, Time stop, OutputSlots outputs);
    // With the stop time read from readStop() only once the activity is found, and only when
    // an output runs to hear of it: nothing else ever sees when an activity stopped.
    template <typename ReadStop>
    bool StopActivityLocked(uint64_t activityID, ReadStop&& readStop, OutputSlots outputs);
    // Stops the open activities newest first.
    bool StopAllActivities(Time stop, OutputSlots outputs);
    // Visits each open activity, oldest first, under the channel's lock.
    void Accept(Time time, InstanceVisitor& visitor) const;
    // Modulo 256.
    uint8_t GetNumLiveActivities() const;

    // Held only for a few instructions, a stop's clock reading and the outputs' queueing, so a
    // spin lock, which the thread the channel was made for takes without a locked instruction.
    // Starts and stops take it with OwnedLock::RecordingGuard.
    using Lock = OwnedLock;
    Lock& GetLock() const { return lock; }
    // Stamps the records that the trace output queues for this channel in the channel's own
    // order, so its writer can restore that order when several threads stop activities on
    // one channel. Both need the lock (every ActivityStopped runs under it).
    uint64_t TakeTraceOrderLocked() const { return traceOrder++; }
    uint64_t GetTraceOrderLocked() const { return traceOrder; }

    uint16_t GetID() const { return id; }
    String const& GetName() const { return name; }
    uint32_t GetColor() const { return color; }

private:
    // The next sequence number under this channel's identifier; the caller holds the lock.
    // Sequences start at 1 and are never reused.
    uint64_t ComposeActivityIDLocked() { return nextSequence++ | (uint64_t(id) << kActivityChannelShift); }
    template <typename... ActivityArgs>
    uint64_t Start(OutputSlots outputs, ActivityArgs const&... args);
    void Release(Activity* activity);

    uint16_t id;
    String name;
    uint32_t color;
    uint64_t nextSequence = 1;
    mutable uint64_t traceOrder = 0;
    ActivityAllocator allocator;
    mutable Lock lock;
    // In the order of starting: a stack for properly nested activities.
    std::vector<Activity*> liveActivities;
};

// The starts and stops are inlined into the instance's: no call of their own on the path that
// programs take most.
template <typename... ActivityArgs>
[[gnu::always_inline]] inline uint64_t ActivityChannel::Start(OutputSlots outputs, ActivityArgs const&... args) {
    Lock::RecordingGuard guard(lock);
    uint64_t const activityID = ComposeActivityIDLocked();
    auto* activity = new (allocator.aquireObject()) Activity(activityID, args...);
    outputs.ForEachRunning([&](ProfilerOutput& output) {
        if (output.HearsActivityStarts())
            output.ActivityStarted(*this, *activity);
    });
    liveActivities.push_back(activity);
    return activityID;
}

[[gnu::always_inline]] inline uint64_t ActivityChannel::StartActivity(uint32_t recurringActivityID, Time start,
                                                               OutputSlots outputs) {
    return Start(outputs, recurringActivityID, start);
}

[[gnu::always_inline]] inline uint64_t ActivityChannel::StartActivity(std::string_view activityName,
                                                               uint32_t activityColor, Time start,
                                                               OutputSlots outputs) {
    return Start(outputs, activityName, activityColor, start);
}

[[gnu::always_inline]] inline uint64_t ActivityChannel::StartActivity(char const* activityName, uint32_t activityColor,
                                                               Time start, OutputSlots outputs) {
    return Start(outputs, activityName, activityColor, start);
}

[[gnu::always_inline]] inline bool ActivityChannel::StopActivityLocked(uint64_t activityID, Time stop,
                                                                   OutputSlots outputs) {
    return StopActivityLocked(activityID, [stop] { return stop; }, outputs);
}

template <typename ReadStop>
[[gnu::always_inline]] inline bool ActivityChannel::StopActivityLocked(uint64_t activityID, ReadStop&& readStop,
                                                                   OutputSlots outputs) {
    // Newest first: in the nested case the one being stopped is the last.
    auto const found = std::find_if(liveActivities.rbegin(), liveActivities.rend(),
                                    [&](Activity const* activity) { return activity->GetID() == activityID; });
    if (found == liveActivities.rend())
        return false;
    Activity* activity = *found;
    // Read as late as the outputs allow: the counter read waits for the work ahead of it,
    // and the less of the caller's work lies between it and the caller's next start, the
    // less of that work it holds up.
    activity->Stop(outputs.AnyRunning() ? readStop() : Time());
    Time const duration = activity->GetDuration();
    outputs.ForEachRunning([&](ProfilerOutput& output) {
        if (output.HearsActivityStop(duration))
            output.ActivityStopped(*this, *activity);
    });
    // The newest goes without a call to move the others.
    if (found == liveActivities.rbegin())
        liveActivities.pop_back();
    else
        liveActivities.erase(std::next(found).base());
    Release(activity);
    return true;
}

inline void ActivityChannel::Release(Activity* activity) {
    activity->~Activity();
    allocator.unaquireObject(activity);
}

}  // namespace kesh
