#pragma once

#include "VeApi/Internal/Identifiers.h"
#include "kesh-core/String.h"
#include "kesh-core/Time.h"

#include <cstdint>
#include <optional>
#include <string_view>

namespace kesh {

// One activity on a channel: open from its start until it is stopped. A recurring activity
// takes its name and colour from the recurring activity table; a named one carries both.
class Activity {
public:
    Activity() = default;
    Activity(uint64_t activityID, uint32_t recurringID, Time start)
        : id(activityID), recurringActivityID(recurringID), startTime(start) {}
    // A name that isn't UTF-8 is kept with each stray byte as U+FFFD: every output writes it.
    Activity(uint64_t activityID, std::string_view activityName, uint32_t activityColor, Time start)
        : id(activityID),
          name(String::IsValidUTF8(activityName) ? String(activityName) : String::ToValidUTF8(activityName)),
          color(activityColor),
          startTime(start) {}

    void Stop(Time time) {
        stopTime = time;
        finished = true;
    }

    uint64_t GetID() const { return id; }
    uint32_t GetRecurringActivityID() const { return recurringActivityID; }
    bool IsRecurring() const { return recurringActivityID != kInvalidRecurringActivityID; }
    String const& GetName() const { return name; }
    uint32_t GetColor() const { return color; }
    Time GetStartTime() const { return startTime; }
    bool IsFinished() const { return finished; }
    // Empty while the activity runs.
    std::optional<Time> GetStopTime() const { return finished ? std::optional<Time>(stopTime) : std::nullopt; }
    // Zero while the activity runs.
    Time GetDuration() const { return finished ? stopTime - startTime : Time(); }
    // Whether the live output's viewer has this activity's start. When it lacks it, its stop
    // is not sent either. The output sets it under the channel's lock, through the activity
    // it is shown, and a replay that restates the start sets it back to Sent.
    enum class ViewerStart : uint8_t {
        Sent,
        NoViewer,  // none was connected
        Dropped,   // the record was dropped: so is the stop, and counted
    };
    void SetViewerStart(ViewerStart start) const { viewerStart = start; }
    ViewerStart GetViewerStart() const { return viewerStart; }

private:
    uint64_t id = kInvalidActivityID;
    uint32_t recurringActivityID = kInvalidRecurringActivityID;
    String name;
    uint32_t color = 0;
    Time startTime;
    Time stopTime;
    bool finished = false;
    mutable ViewerStart viewerStart = ViewerStart::Sent;
};

}  // namespace kesh
