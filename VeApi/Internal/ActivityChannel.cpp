#include "VeApi/Internal/ActivityChannel.h"

#include "VeApi/Internal/Output/InstanceVisitor.h"

#include <algorithm>
#include <new>

namespace kesh {

ActivityChannel::ActivityChannel(uint16_t channelID, String channelName, uint32_t channelColor, bool boundToCaller)
    : id(channelID), name(std::move(channelName)), color(channelColor) {
    // Room for as many open activities as the pool holds: no reallocation while starting.
    liveActivities.reserve(ActivityAllocator::kNumSlots);
    if (boundToCaller)
        lock.BindToCallingThread();
}

ActivityChannel::~ActivityChannel() {
    for (Activity* activity : liveActivities)
        Release(activity);
}

// Inlined into both starts: one call less on the path that programs take most.
template <typename... ActivityArgs>
[[gnu::always_inline]] inline uint64_t ActivityChannel::Start(OutputSlots outputs, ActivityArgs const&... args) {
    Lock::RecordingGuard guard(lock);
    uint64_t const activityID = ComposeActivityIDLocked();
    auto* activity = new (allocator.aquireObject()) Activity(activityID, args...);
    outputs.ForEachRunning([&](ProfilerOutput& output) { output.ActivityStarted(*this, *activity); });
    liveActivities.push_back(activity);
    return activityID;
}

uint64_t ActivityChannel::StartActivity(uint32_t recurringActivityID, Time start, OutputSlots outputs) {
    return Start(outputs, recurringActivityID, start);
}

uint64_t ActivityChannel::StartActivity(std::string_view activityName, uint32_t activityColor, Time start,
                                        OutputSlots outputs) {
    return Start(outputs, activityName, activityColor, start);
}

bool ActivityChannel::StopActivity(uint64_t activityID, Time stop, OutputSlots outputs) {
    Lock::RecordingGuard guard(lock);
    return StopActivityLocked(activityID, stop, outputs);
}

bool ActivityChannel::StopActivityLocked(uint64_t activityID, Time stop, OutputSlots outputs) {
    // Newest first: in the nested case the one being stopped is the last.
    auto const found = std::find_if(liveActivities.rbegin(), liveActivities.rend(),
                                    [&](Activity const* activity) { return activity->GetID() == activityID; });
    if (found == liveActivities.rend())
        return false;
    Activity* activity = *found;
    activity->Stop(stop);
    outputs.ForEachRunning([&](ProfilerOutput& output) { output.ActivityStopped(*this, *activity); });
    // The newest goes without a call to move the others.
    if (found == liveActivities.rbegin())
        liveActivities.pop_back();
    else
        liveActivities.erase(std::next(found).base());
    Release(activity);
    return true;
}

bool ActivityChannel::StopAllActivities(Time stop, OutputSlots outputs) {
    std::lock_guard guard(lock);
    bool stopped = true;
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
    return static_cast<uint8_t>(liveActivities.size());
}

void ActivityChannel::Release(Activity* activity) {
    activity->~Activity();
    allocator.unaquireObject(activity);
}

}  // namespace kesh
