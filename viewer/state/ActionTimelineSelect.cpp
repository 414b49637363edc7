/*
 * Gathers statistics for the activities under a dragged rectangle in two phases. Do first picks
 * the channel rows and data buckets that the rectangle touches, widens the time range to hold the
 * selected activities whole, and collects the flows of that range as sorted ends. It then visits
 * each picked channel with a SelectionResolver of its own, which derives self times from the
 * completion order and adds times, counts and flows to rows shared by all channels through the
 * target state. The flow ends must be sorted before a resolver is built, and the rows may be
 * sorted only after the last resolver has run, because resolvers remember rows by index.
 */
#include "viewer/state/ActionTimelineSelect.h"

#include "viewer/state/AppState.h"
#include "viewer/state/CopyOnWrite.h"

#include "kesh-gui/UITheme.h"

#include <boost/container/small_vector.hpp>

#include <algorithm>
#include <cstring>
#include <limits>

namespace kesh {
namespace {

// A channel row under the rectangle.
struct SelectedChannel {
    uint16_t channel;
    int32_t heightPt;
    int32_t topPt;  // content offset of the row
};

// Saturates at the largest time instead of overflowing, so an activity with a huge duration still
// compares as ending after everything else.
int64_t EndOf(int64_t start, int64_t duration) {
    int64_t end;
    if (__builtin_add_overflow(start, duration, &end))
        return std::numeric_limits<int64_t>::max();
    return end;
}

// The first and last eight bytes of a name (zero-padded when it is shorter).
std::pair<uint64_t, uint64_t> NameWords(std::string_view name) {
    uint64_t head = 0;
    uint64_t tail = 0;
    // From 8 to 15 bytes the two words overlap: for 10 bytes, head holds bytes 0 to 7 and tail
    // bytes 2 to 9. A shorter name fits in head and leaves tail zero.
    if (name.size() >= 8) {
        std::memcpy(&head, name.data(), 8);
        std::memcpy(&tail, name.data() + name.size() - 8, 8);
    } else if (!name.empty()) {
        std::memcpy(&head, name.data(), name.size());
    }
    return {head, tail};
}

// Lowers and raises the query range to cover the selected activities of one array whole.
template <typename Row>
void Widen(ActionTimelineSelect const& selection, ArrayProxy<Row const> rows, SelectedChannel const& channel,
           int32_t activityHeight, int64_t& queryStart, int64_t& queryEnd) {
    for (Row const& row : rows) {
        // Tests against the rectangle, not against the range grown so far; otherwise one long
        // activity could pull in neighbours that are not selected.
        if (!selection.IsInside(row.start, row.duration, row.level, channel.topPt, channel.heightPt, activityHeight))
            continue;
        queryStart = std::min(queryStart, row.start);
        queryEnd = std::max(queryEnd, EndOf(row.start, row.duration));
    }
}

}  // namespace

bool ActionTimelineSelect::IsInside(int64_t activityStart, int64_t duration, uint8_t level, int32_t metricTopPt,
                                    int32_t metricHeightPt, int32_t activityHeight) const {
    if (EndOf(activityStart, duration) < start.GetNanos() || activityStart >= end.GetNanos())
        return false;
    // Level 0 is the lowest band. A row at 100 that is 72 high, with bands of 24, has level 1 from
    // 124 to 148; a rectangle that ends at 124 only touches it and does not count.
    int64_t const bandBottom = int64_t(metricTopPt) + metricHeightPt - int64_t(level) * activityHeight;
    return bandBottom - activityHeight < bottomPt && bandBottom > topPt;
}

bool ActionTimelineSelect::Do(AppState& state) {
    TimelineSelectionState& target = CopyOnWrite(state.timelineSelection);
    target.activities.clear();
    target.start = start;
    target.end = end;
    target.topPt = topPt;
    target.bottomPt = bottomPt;

    int32_t const activityHeight = UITheme::Instance().PointSizeOr("activityHeight", 24);
    ProfilerDataReader const& reader = state.reader;

    boost::container::small_vector<SelectedChannel, 8> channels;
    int64_t rowTop = 0;
    for (MetricState const& row : state.session->metrics->metrics) {
        // The last condition also keeps the cast below in range: a row top less than bottomPt fits
        // in 32 bits.
        if (row.type == MetricState::Type::ActivityChannel && topPt < rowTop + row.heightPt && rowTop < bottomPt)
            channels.push_back({row.channel, row.heightPt, static_cast<int32_t>(rowTop)});
        rowTop += row.heightPt;
    }

    boost::container::small_vector<DataBucketReader const*, 16> buckets;
    for (DataBucketReader const& bucket : reader.buckets) {
        // A bucket that ends exactly at `start` stays in, because an activity that ends there
        // still counts as inside.
        if (bucket.timespan.end >= start && bucket.timespan.start < end)
            buckets.push_back(&bucket);
    }

    // The visit must take every selected activity whole, children included, so the query
    // range grows to cover them. A one-second bucket that lies inside the range holds no
    // activity that reaches out of it.
    int64_t queryStart = start.GetNanos();
    int64_t queryEnd = end.GetNanos();
    for (SelectedChannel const& channel : channels) {
        for (DataBucketReader const* bucket : buckets) {
            if (bucket->timespan.start >= start && bucket->timespan.end <= end)
                continue;
            auto const data = bucket->activityChannels.find(channel.channel);
            if (data == bucket->activityChannels.end())
                continue;
            // For a selection from 10 to 20, an activity from 8 to 25 widens the query to 8 to 25,
            // so its children outside the rectangle are visited too and can be taken off its self
            // time.
            Widen(*this, data->second.recurringActivities, channel, activityHeight, queryStart, queryEnd);
            Widen(*this, data->second.activities, channel, activityHeight, queryStart, queryEnd);
        }
    }

    boost::container::small_vector<FlowID, 64> flows;
    boost::container::small_vector<FlowEnd, 128> flowEnds;
    for (DataBucketReader const* bucket : buckets) {
        for (size_t row = 0; row < bucket->flows.size(); ++row) {
            FlowValue const& flow = bucket->flows[row];
            // Uses the widened range, since a selected activity can have flow ends outside the
            // rectangle.
            if (flow.stopTime < queryStart || flow.startTime >= queryEnd)
                continue;
            // Both ends carry the flow's index in `flows`: the third flow kept gets candidate 2,
            // and either end leads back to it after the sort.
            auto const candidate = static_cast<uint32_t>(flows.size());
            flows.push_back({bucket->timespan.start.GetNanos(), bucket->timespan.end.GetNanos(), row});
            flowEnds.push_back({flow.startChannelID, flow.startLevel, flow.startTime, candidate});
            flowEnds.push_back({flow.stopChannelID, flow.stopLevel, flow.stopTime, candidate});
        }
    }
    std::sort(flowEnds.begin(), flowEnds.end());

    for (SelectedChannel const& channel : channels) {
        // A new resolver for each channel starts with empty child sums and cursors, so nothing
        // from one channel's stack leaks into the next. Rows are found by name in the shared
        // target, so equal names from several channels add up in one row.
        SelectionResolver resolver(*this, reader, target, {flows.data(), flows.size()},
                                   {flowEnds.data(), flowEnds.size()}, channel.channel, channel.topPt,
                                   channel.heightPt, activityHeight);
        reader.VisitActivitiesInCompletionOrder({Time(queryStart), Time(queryEnd)}, channel.channel, resolver);
    }

    target.SortSelection(TimelineSelectionState::SortOrder::TotalSelfTime, true);
    return true;
}

ActionTimelineSelect::SelectionResolver::SelectionResolver(ActionTimelineSelect const& selectionAction,
                                                           ProfilerDataReader const& dataReader,
                                                           TimelineSelectionState& targetState,
                                                           std::span<FlowID const> flows,
                                                           std::span<FlowEnd const> flowEnds, uint16_t channelID,
                                                           int32_t topPt, int32_t heightPt, int32_t activityHeightPt)
    : selection(selectionAction), reader(dataReader), target(targetState), candidateFlows(flows),
      candidateFlowEnds(flowEnds), channel(channelID), metricTopPt(topPt), metricHeightPt(heightPt),
      activityHeight(activityHeightPt) {
    // The ends are ordered by channel, then level: each level of this channel is one run.
    FlowEnd const channelStart{channel, 0, std::numeric_limits<int64_t>::min(), 0};
    // The key has the lowest level and the earliest time, so the search lands on the channel's
    // first end, or on a later channel or the end of the list when it has none.
    auto const first = std::lower_bound(candidateFlowEnds.begin(), candidateFlowEnds.end(), channelStart);
    for (auto flowEnd = first; flowEnd != candidateFlowEnds.end() && flowEnd->channel == channel; ++flowEnd) {
        IndexRange& range = flowEndsByLevel[flowEnd->level];
        auto const index = static_cast<uint32_t>(flowEnd - candidateFlowEnds.begin());
        // Equal bounds mean that the level has no end yet. Ends at indexes 4, 5 and 6 of one level
        // give begin 4 and end 7, with the cursor at 4.
        if (range.begin == range.end)
            range.begin = range.next = index;
        range.end = index + 1;
    }
}

// Closes the child slot one level down and then enters this activity in its own level's slot for
// its parent. Children of 4 and 3 inside an activity of 10 return 7, and the 10 is added for the
// level above.
int64_t ActionTimelineSelect::SelectionResolver::Complete(uint8_t level, int64_t activityStart, int64_t duration) {
    int64_t const activityEnd = EndOf(activityStart, duration);
    size_t const below = size_t{level} + 1;
    int64_t children = childTime[below];
    std::vector<std::pair<int64_t, int64_t>>& spans = childSpans[below];
    // When the children's outer bounds lie within the activity, the running sum is already right.
    // Otherwise each span is clipped: a child from 15 to 25 under a parent from 10 to 20 counts 5,
    // and one wholly outside counts 0.
    if (!spans.empty() && (childFirst[below] < activityStart || childLast[below] > activityEnd)) [[unlikely]] {
        children = 0;
        for (auto const& [childStart, childEnd] : spans)
            children += std::max<int64_t>(0, std::min(childEnd, activityEnd) - std::max(childStart, activityStart));
    }
    // Emptied even if the activity turns out not to be selected, so that its children are not
    // charged to the next activity of the same level.
    childTime[below] = 0;
    spans.clear();

    childTime[level] += duration;
    std::vector<std::pair<int64_t, int64_t>>& siblings = childSpans[level];
    // The bounds have no initial value, so the first span after a clear must set them rather than
    // be compared with them.
    if (siblings.empty()) {
        childFirst[level] = activityStart;
        childLast[level] = activityEnd;
    } else {
        childFirst[level] = std::min(childFirst[level], activityStart);
        childLast[level] = std::max(childLast[level], activityEnd);
    }
    siblings.emplace_back(activityStart, activityEnd);
    return children;
}

void ActionTimelineSelect::SelectionResolver::VisitRecurringActivity(RecurringActivityValue const& activity) {
    // Must run before the selection test: an unselected child still reduces its parent's self
    // time.
    int64_t const children = Complete(activity.level, activity.start, activity.duration);
    if (!selection.IsInside(activity.start, activity.duration, activity.level, metricTopPt, metricHeightPt,
                            activityHeight))
        return;
    // Each entry holds one ID, and a colliding ID replaces it: of 64 entries, ID 70 takes entry 6
    // from ID 6. That costs another lookup but does not change the result.
    RecurringRow& known = rowsByRecurringID[activity.recurringID % rowsByRecurringID.size()];
    if (known.recurringID != activity.recurringID) {
        std::string_view name;
        ArrayProxy<LiveRecurringActivity const> const recurring = reader.liveRecurringActivities;
        // The table is indexed by ID, and the entry must also carry that ID. Without such an entry
        // the activity is counted under the empty name.
        if (activity.recurringID < recurring.size() && recurring[activity.recurringID].recurringID == activity.recurringID)
            name = reader.GetName(recurring[activity.recurringID].nameOffset);
        TimelineSelectionState::Activity& row = FindRow(name);
        known = {activity.recurringID, static_cast<uint32_t>(&row - target.activities.data())};
    }
    Count(target.activities[known.row], activity.start, activity.duration, children, activity.level);
}

void ActionTimelineSelect::SelectionResolver::VisitActivity(ActivityValue const& activity) {
    int64_t const children = Complete(activity.level, activity.start, activity.duration);
    if (!selection.IsInside(activity.start, activity.duration, activity.level, metricTopPt, metricHeightPt,
                            activityHeight))
        return;
    Count(FindRow(reader.GetName(activity.nameOffset)), activity.start, activity.duration, children, activity.level);
}

// Complete's result is dropped, but the call is needed: it also clears the slot of this activity's
// own children. The duration runs up to the end of the reader's time bounds.
void ActionTimelineSelect::SelectionResolver::VisitOpenActivity(OpenActivityValue const& activity) {
    // A running activity gets no row; its time so far counts for its (running) parent.
    Complete(activity.level, activity.start.GetNanos(), reader.timeBounds.end.GetNanos() - activity.start.GetNanos());
}

TimelineSelectionState::Activity& ActionTimelineSelect::SelectionResolver::FindRow(std::string_view name) {
    auto const [head, tail] = NameWords(name);
    // The size tells apart short names that differ only in trailing zero bytes. The rotation of
    // tail below keeps the two words from cancelling out for a name of exactly 8 bytes, where head
    // and tail are equal.
    auto const size = static_cast<uint32_t>(name.size());
    // Multiplying carries every bit of the words into the top byte, which picks the entry.
    uint64_t const mixed = (head ^ ((tail << 31) | (tail >> 33)) ^ size) * 0x9E3779B97F4A7C15ull;
    NameRow& known = rowsByName[mixed >> 56];
    // The check for kNoRow comes first because an unused entry has zero words and size, which
    // equal those of an empty name, and its row is no valid index. Above 16 bytes the words leave
    // out the middle, so the full name decides.
    if (known.row != kNoRow && known.size == size && known.head == head && known.tail == tail &&
        (size <= 16 || target.activities[known.row].name == name))
        return target.activities[known.row];
    TimelineSelectionState::Activity& row = target.FindOrCreateActivity(name);
    known = {head, tail, size, static_cast<uint32_t>(&row - target.activities.data())};
    return row;
}

void ActionTimelineSelect::SelectionResolver::Count(TimelineSelectionState::Activity& row, int64_t activityStart,
                                                    int64_t duration, int64_t children, uint8_t level) {
    row.totalWallTime += duration;
    // `children` is already clipped to this activity: a duration of 10 with children of 7 adds 3.
    row.totalSelfTime += duration - children;
    row.occurrences += 1;

    IndexRange& range = flowEndsByLevel[level];
    if (range.begin == range.end)
        return;
    // The flow ends on this channel and level inside [start, start + duration).
    FlowEnd const* const ends = candidateFlowEnds.data();
    // The cursor has gone too far if the end just before it is not before this start. With ends at
    // 5, 12 and 20 and the cursor on 20, an activity that starts at 10 moves it back to 12.
    if (range.next > range.begin && ends[range.next - 1].time >= activityStart) {
        // Out of order (overlapping activities of one level): search from the start.
        range.next = static_cast<uint32_t>(
            std::lower_bound(ends + range.begin, ends + range.end, activityStart,
                             [](FlowEnd const& flowEnd, int64_t time) { return flowEnd.time < time; }) -
            ends);
    }
    while (range.next < range.end && ends[range.next].time < activityStart)
        ++range.next;
    int64_t const activityEnd = EndOf(activityStart, duration);
    // Walks with its own index and leaves the cursor at the first end inside, so that an
    // overlapping activity of the same level can still reach these ends. An end exactly at
    // activityEnd is left out.
    for (uint32_t i = range.next; i < range.end && ends[i].time < activityEnd; ++i)
        row.AddFlow(candidateFlows[ends[i].candidate]);
}

}  // namespace kesh
