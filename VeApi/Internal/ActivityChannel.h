#pragma once

#include "VeApi/Internal/Activity.h"
#include "VeApi/Internal/Allocators/ActivityAllocator.h"
#include "VeApi/Internal/Identifiers.h"
#include "VeApi/Internal/Output/ProfilerOutput.h"
#include "kesh-core/String.h"
#include "kesh-core/Time.h"

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string_view>
#include <vector>

namespace kesh {

class InstanceVisitor;

// A named row of nested activities, as a rule one per thread. Any thread may start and stop
// activities on it; its lock guards the activity pool and the list of open activities, and
// is the innermost lock of the library. Stops are reported under that lock, starts outside
// it. Shared by the instance's map and the operations in progress.
class ActivityChannel {
public:
    ActivityChannel(uint16_t channelID, String channelName, uint32_t channelColor);
    // Drops the open activities without reporting them.
    ~ActivityChannel();
    ActivityChannel(ActivityChannel const&) = delete;
    ActivityChannel& operator=(ActivityChannel const&) = delete;

    // The next sequence number under this channel's identifier. Sequences start at 1 and are
    // never reused.
    uint64_t ComposeActivityID() {
        return nextSequence.fetch_add(1, std::memory_order_relaxed) | (uint64_t(id) << kActivityChannelShift);
    }
    static uint16_t DecomposeActivityID(uint64_t activityID) {
        return static_cast<uint16_t>(activityID >> kActivityChannelShift);
    }

    // Both return the new activity's identifier, reported to the running outputs as started.
    uint64_t StartActivity(uint32_t recurringActivityID, Time start, OutputSlots outputs);
    uint64_t StartActivity(std::string_view name, uint32_t color, Time start, OutputSlots outputs);
    // False, with nothing reported, when the activity isn't open on this channel.
    bool StopActivity(uint64_t activityID, Time stop, OutputSlots outputs);
    // As StopActivity; the caller holds GetLock().
    bool StopActivityLocked(uint64_t activityID, Time stop, OutputSlots outputs);
    // Stops the open activities newest first.
    bool StopAllActivities(Time stop, OutputSlots outputs);
    // Visits each open activity, oldest first, under the channel's lock.
    void Accept(Time time, InstanceVisitor& visitor) const;
    // Modulo 256.
    uint8_t GetNumLiveActivities() const;

    std::mutex& GetLock() const { return lock; }
    uint16_t GetID() const { return id; }
    String const& GetName() const { return name; }
    uint32_t GetColor() const { return color; }

private:
    template <typename... ActivityArgs>
    uint64_t Start(OutputSlots outputs, ActivityArgs const&... args);
    void Release(Activity* activity);

    uint16_t id;
    String name;
    uint32_t color;
    std::atomic<uint64_t> nextSequence{1};
    ActivityAllocator allocator;
    mutable std::mutex lock;
    // In the order of starting: a stack for properly nested activities.
    std::vector<Activity*> liveActivities;
};

}  // namespace kesh
