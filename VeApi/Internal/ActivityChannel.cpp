/*
 * Stops, visits and counts a channel's open activities under its lock, which is taken here so that
 * StopActivityLocked can do the removal and reporting for both kinds of stop.
 */
#include "VeApi/Internal/ActivityChannel.h"

#include "VeApi/Internal/Output/InstanceVisitor.h"

namespace kesh {

ActivityChannel::ActivityChannel(uint16_t channelID, String channelName, uint32_t channelColor, bool boundToCaller)
    : id(channelID), name(std::move(channelName)), color(channelColor) {
    // Room for as many open activities as the pool holds: no reallocation while starting.
    liveActivities.reserve(ActivityAllocator::kNumSlots);
    if (boundToCaller)
        lock.BindToCallingThread();
}

ActivityChannel::~ActivityChannel() {
    // Activities sit in allocator blocks, so dropping the pointers alone would leak long names and
    // blocks taken from the heap.
    for (Activity* activity : liveActivities)
        Release(activity);
}

bool ActivityChannel::StopActivity(uint64_t activityID, Time stop, OutputSlots outputs) {
    Lock::RecordingGuard guard(lock);
    return StopActivityLocked(activityID, stop, outputs);
}

bool ActivityChannel::StopAllActivities(Time stop, OutputSlots outputs) {
    std::lock_guard guard(lock);
    bool stopped = true;
    // Each pass removes the last entry, and the lock held throughout keeps new starts out, so the
    // loop ends.
    while (!liveActivities.empty())
        stopped = StopActivityLocked(liveActivities.back()->GetID(), stop, outputs) && stopped;
    return stopped;
}

void ActivityChannel::Accept(Time time, InstanceVisitor& visitor) const {
    std::lock_guard guard(lock);
    for (Activity const* activity : liveActivities)
        visitor.Visit(time, *this, *activity);
}

uint8_t ActivityChannel::GetNumLiveActivities() const {
    std::lock_guard guard(lock);
    // The heap backs the pool, so the list can outgrow the type: 300 open activities give 44.
    return static_cast<uint8_t>(liveActivities.size());
}

}  // namespace kesh
