/*
 * Turns profiler callbacks into lines of text that a test can take out as one list. Each callback
 * formats its text first and passes it to Note, which appends it under the mutex. Take empties the
 * same list under that mutex, so callbacks and Take may run on different threads. Of the times,
 * only an activity's stop time is written.
 */
#pragma once

#include "VeApi/Internal/Activity.h"
#include "VeApi/Internal/ActivityChannel.h"
#include "VeApi/Internal/Counter.h"
#include "VeApi/Internal/Flow.h"
#include "VeApi/Internal/Output/ProfilerOutput.h"

#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace kesh::test {

// An output that notes each event it receives as a short text, e.g. "stopped 2:1 @7".
class RecordingOutput final : public ProfilerOutput {
public:
    using ProfilerOutput::ProfilerOutput;

    void CounterAdded(Counter const& counter) override { Note("counter " + std::to_string(counter.GetID())); }
    void CounterValueChanged(Counter const& counter, float value, Time const&) override {
        // std::to_string writes a float with six decimals, so 25.0f on counter 3 reads "value
        // 3=25.000000".
        Note("value " + std::to_string(counter.GetID()) + "=" + std::to_string(value));
    }
    void ActivityChannelAdded(ActivityChannel const& channel) override {
        Note("channel " + std::to_string(channel.GetID()));
    }
    void ActivityStarted(ActivityChannel const&, Activity const& activity) override {
        Note("started " + Name(activity));
    }
    void ActivityStopped(ActivityChannel const&, Activity const& activity) override {
        // The stop time is dereferenced unchecked, so it must be set by now.
        Note("stopped " + Name(activity) + " @" + std::to_string(activity.GetStopTime()->GetNanos()));
    }
    void FlowAdded(Flow const& flow) override { Note("flow " + std::to_string(flow.GetID())); }
    void MarkerAdded(char const* text, Time const&) override { Note(std::string("marker ") + text); }

    std::vector<std::string> Take() {
        std::lock_guard guard(lock);
        // Leaves the list empty, so the next call returns only later events.
        return std::exchange(events, {});
    }

private:
    static std::string Name(Activity const& activity) {
        // The bits above the shift come first, then those below: (2 << kActivityChannelShift) | 1
        // gives "2:1".
        return std::to_string(activity.GetID() >> kActivityChannelShift) + ":" +
               std::to_string(activity.GetID() & ((uint64_t(1) << kActivityChannelShift) - 1));
    }
    void Note(std::string event) {
        std::lock_guard guard(lock);
        events.push_back(std::move(event));
    }

    std::mutex lock;
    std::vector<std::string> events;
};

}  // namespace kesh::test
