#pragma once

#include "VeApi/Internal/Identifiers.h"
#include "kesh-core/String.h"
#include "kesh-core/Time.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string_view>

namespace kesh {

// An activity's name: a copy of the caller's text as valid UTF-8, each byte that belongs to no
// well-formed sequence as U+FFFD, so the caller may free or reuse its text at once. Inside the
// activity when short, as names mostly are, else in a heap block of its own. Never copied or
// moved: it may point into itself.
class ActivityName {
public:
    static constexpr size_t kInlineBytes = 32;

    ActivityName() = default;
    // A short ASCII text, the usual name, is measured, checked and copied in one pass over its
    // bytes; any other goes the long way.
    explicit ActivityName(char const* text) {
        size_t size = 0;
        // A byte past ASCII is negative as a signed char: it ends the pass as the end does.
        for (; size < kInlineBytes && static_cast<signed char>(text[size]) > 0; ++size)
            inlineBytes[size] = text[size];
        if (size < kInlineBytes && text[size] == '\0') [[likely]]
            numBytes = static_cast<uint32_t>(size);
        else
            Assign(std::string_view(text));
    }
    // Every byte of the text, zero bytes too.
    explicit ActivityName(std::string_view text) { Assign(text); }
    ~ActivityName() {
        if (bytes != inlineBytes)
            delete[] bytes;
    }
    ActivityName(ActivityName const&) = delete;
    ActivityName& operator=(ActivityName const&) = delete;

    std::string_view GetView() const { return {bytes, numBytes}; }

private:
    // Out of the way of the short ASCII names.
    [[gnu::noinline]] void Assign(std::string_view text) {
        if (String::IsValidUTF8(text))
            Store(text);
        else
            Store(String::ToValidUTF8(text).GetView());
    }
    void Store(std::string_view text) {
        if (text.size() > kInlineBytes)
            bytes = new char[text.size()];
        std::memcpy(bytes, text.data(), text.size());
        numBytes = static_cast<uint32_t>(text.size());
    }

    char* bytes = inlineBytes;
    uint32_t numBytes = 0;
    char inlineBytes[kInlineBytes];
};

// One activity on a channel: open from its start until it is stopped. A recurring activity
// takes its name and colour from the recurring activity table; a named one carries both.
class Activity {
public:
    Activity() = default;
    Activity(uint64_t activityID, uint32_t recurringID, Time start)
        : id(activityID), recurringActivityID(recurringID), startTime(start) {}
    // A name that isn't UTF-8 is kept with each stray byte as U+FFFD: every output writes it.
    Activity(uint64_t activityID, std::string_view activityName, uint32_t activityColor, Time start)
        : id(activityID), color(activityColor), startTime(start), name(activityName) {}
    // The same for a zero-terminated name, the C interface's.
    Activity(uint64_t activityID, char const* activityName, uint32_t activityColor, Time start)
        : id(activityID), color(activityColor), startTime(start), name(activityName) {}
    Activity(Activity const&) = delete;
    Activity& operator=(Activity const&) = delete;

    void Stop(Time time) {
        stopTime = time;
        finished = true;
    }

    uint64_t GetID() const { return id; }
    uint32_t GetRecurringActivityID() const { return recurringActivityID; }
    bool IsRecurring() const { return recurringActivityID != kInvalidRecurringActivityID; }
    ActivityName const& GetName() const { return name; }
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
    uint32_t color = 0;
    Time startTime;
    Time stopTime;
    bool finished = false;
    mutable ViewerStart viewerStart = ViewerStart::Sent;
    ActivityName name;
};

}  // namespace kesh
