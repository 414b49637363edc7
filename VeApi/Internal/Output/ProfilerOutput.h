#pragma once

#include "kesh-core/Time.h"

#include <cstdint>

namespace kesh {

class Activity;
class ActivityChannel;
class Counter;
class Flow;

// What every output implements. The instance calls Start only on a stopped output and Stop
// only on a running one, serialised against each other and against the event operations.
// The event operations run on the thread that reported the event, from any number of
// threads at once, and only while the output runs; each output makes them safe itself.
class ProfilerOutput {
public:
    explicit ProfilerOutput(uint16_t outputID) : id(outputID) {}
    virtual ~ProfilerOutput() = default;
    ProfilerOutput(ProfilerOutput const&) = delete;
    ProfilerOutput& operator=(ProfilerOutput const&) = delete;

    // A derived output starts or ends its own thread, then sets or clears running as these do.
    virtual bool Start() {
        running = true;
        return true;
    }
    virtual void Stop() { running = false; }

    virtual void CounterAdded(Counter const& counter) = 0;
    virtual void CounterValueChanged(Counter const& counter, float value, Time const& time) = 0;
    virtual void ActivityChannelAdded(ActivityChannel const& channel) = 0;
    virtual void ActivityStarted(ActivityChannel const& channel, Activity const& activity) = 0;
    virtual void ActivityStopped(ActivityChannel const& channel, Activity const& activity) = 0;
    virtual void FlowAdded(Flow const& flow) = 0;
    virtual void MarkerAdded(char const* text, Time const& time) = 0;

    uint16_t GetID() const { return id; }
    bool IsRunning() const { return running; }
    // Whether the output is told of activity starts, and of the stop of an activity that
    // lasted this long. An output that would ignore them says so once, when it is made, and
    // the event path spares the call.
    bool HearsActivityStarts() const { return hearsActivityStarts; }
    bool HearsActivityStop(Time duration) const {
        // Either way: a stop read on another core can come a little before its start.
        return duration.GetNanos() >= minHeardNanos || duration.GetNanos() <= -minHeardNanos;
    }

protected:
    void SetRunning(bool isRunning) { running = isRunning; }
    // For a derived output's constructor.
    void IgnoreActivityStarts() { hearsActivityStarts = false; }
    void IgnoreActivitiesShorterThan(Time duration) { minHeardNanos = duration.GetNanos(); }

private:
    uint16_t id;
    bool running = false;
    bool hearsActivityStarts = true;
    int64_t minHeardNanos = 0;
};

// The instance's two output slots, the trace output before the TCP output; either may be
// empty. Events reach only the outputs that exist and run.
struct OutputSlots {
    ProfilerOutput* trace = nullptr;
    ProfilerOutput* tcp = nullptr;

    bool AnyRunning() const {
        return (trace != nullptr && trace->IsRunning()) || (tcp != nullptr && tcp->IsRunning());
    }
    template <typename Event>
    void ForEachRunning(Event&& event) const {
        if (trace != nullptr && trace->IsRunning())
            event(*trace);
        if (tcp != nullptr && tcp->IsRunning())
            event(*tcp);
    }
};

}  // namespace kesh
