#pragma once

#include "viewer/data/ProfilerDataReader.h"
#include "viewer/state/Action.h"
#include "viewer/state/TimelineSelectionState.h"

#include "kesh-core/Time.h"

#include <array>
#include <cstdint>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

namespace kesh {

// A rectangle dragged over the timeline with the select tool: fills the state's
// TimelineSelectionState with one row per name of the activities inside it (their total
// wall time, total self time and count) and the flows that start or end in them, largest
// self time first. Computed once from the state's read snapshot; it does not follow newly
// arriving data.
//
// An activity is inside when it overlaps [start, end] in time (it ends at or after `start`
// and starts before `end`; it counts whole, whatever reaches past the range) and its stack
// band in its channel's row overlaps (topPt, bottomPt) in metric-content points.
class ActionTimelineSelect : public Action {
public:
    ActionTimelineSelect(Time selectionStart, Time selectionEnd, int32_t top, int32_t bottom)
        : start(selectionStart), end(selectionEnd), topPt(top), bottomPt(bottom) {}

    // Replaces the selection statistics and the stored rectangle and changes nothing else;
    // always true.
    bool Do(AppState& state) override;

    // One end of a flow of the picked buckets that may be attached to a selected activity (a
    // candidate, named by its index in the list of candidates). Ordered by channel, level and
    // time, so that the ends inside one activity lie together.
    struct FlowEnd {
        uint16_t channel;
        uint8_t level;
        int64_t time;
        uint32_t candidate;

        bool operator<(FlowEnd const& other) const {
            if (channel != other.channel)
                return channel < other.channel;
            if (level != other.level)
                return level < other.level;
            return time < other.time;
        }
    };

    // Visits one channel's activities in completion order and counts those inside the
    // selection. Children complete before their parent, so when an activity of level L
    // completes, the time of its direct children has been summed in slot L + 1.
    class SelectionResolver final : public ConstActivityVisitor {
    public:
        SelectionResolver(ActionTimelineSelect const& selectionAction, ProfilerDataReader const& dataReader,
                          TimelineSelectionState& targetState, std::span<FlowID const> flows,
                          std::span<FlowEnd const> flowEnds, uint16_t channelID, int32_t topPt, int32_t heightPt,
                          int32_t activityHeightPt);

        void VisitRecurringActivity(RecurringActivityValue const& activity) override;
        void VisitActivity(ActivityValue const& activity) override;
        void VisitOpenActivity(OpenActivityValue const& activity) override;

    private:
        // The summed time of the completed activity's direct children inside it; counts the
        // activity as a child of the level below.
        int64_t Complete(uint8_t level, int64_t activityStart, int64_t duration);
        TimelineSelectionState::Activity& FindRow(std::string_view name);
        void Count(TimelineSelectionState::Activity& row, int64_t activityStart, int64_t duration, int64_t children,
                   uint8_t level);

        ActionTimelineSelect const& selection;
        ProfilerDataReader const& reader;
        TimelineSelectionState& target;
        std::span<FlowID const> candidateFlows;
        std::span<FlowEnd const> candidateFlowEnds;
        uint16_t channel;
        int32_t metricTopPt;
        int32_t metricHeightPt;
        int32_t activityHeight;
        // Slot L: the summed durations of the level-L activities since the last level L - 1
        // one completed; levels 0 to 255 and the children of level 255.
        std::array<int64_t, 257> childTime{};
        // Slot L: the earliest start and latest end of those activities, valid while the slot
        // has spans, and the span of each: a child counts towards its parent only for its part
        // inside it, which for input that overlaps without nesting is less than its duration.
        std::array<int64_t, 257> childFirst;
        std::array<int64_t, 257> childLast;
        std::array<std::vector<std::pair<int64_t, int64_t>>, 257> childSpans;
        // Rows found before, by a hash of the name and by recurring activity ID: names repeat
        // all the time, and scanning every row's name for each activity would cost more than
        // all the rest of counting it. Rows are only added while the resolvers run, so an
        // index stays valid.
        static constexpr uint32_t kNoRow = 0xFFFFFFFF;
        struct RecurringRow {
            uint32_t recurringID = kNoRow;
            uint32_t row = kNoRow;
        };
        // A name is known by its length and its first and last eight bytes, which are all of
        // it up to 16 bytes; longer names are compared in full.
        struct NameRow {
            uint64_t head = 0;
            uint64_t tail = 0;
            uint32_t size = 0;
            uint32_t row = kNoRow;
        };
        std::array<NameRow, 256> rowsByName;
        // Per stack level, where the flow ends on this channel at that level lie in
        // candidateFlowEnds; most levels have none.
        struct IndexRange {
            uint32_t begin = 0;
            uint32_t end = 0;
            // The first end not before the last activity of the level: activities of one
            // level complete in the order they start, so the search goes on from here.
            uint32_t next = 0;
        };
        std::array<IndexRange, 256> flowEndsByLevel;
        std::array<RecurringRow, 64> rowsByRecurringID;
    };

    // Whether an activity of the channel row at `metricTopPt`, `metricHeightPt` high, lies
    // inside the selection.
    bool IsInside(int64_t activityStart, int64_t duration, uint8_t level, int32_t metricTopPt, int32_t metricHeightPt,
                  int32_t activityHeight) const;

    Time start;
    Time end;
    int32_t topPt;
    int32_t bottomPt;
};

}  // namespace kesh
