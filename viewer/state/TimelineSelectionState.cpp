/*
 * Collects the rows of a timeline selection and puts them in order: a row is found or added by
 * activity name, and gathers flows in a sorted list of its own. Sorting moves whole rows in place.
 * Averages are not stored but worked out from total and occurrences whenever two rows are
 * compared.
 */
#include "viewer/state/TimelineSelectionState.h"

#include "viewer/state/NaturalOrder.h"

#include <algorithm>
#include <limits>

namespace kesh {
namespace {

// The average that the table sorts by: the quotient of the two numbers as floats, truncated.
// A row without occurrences has none (0); a quotient beyond the 64-bit range is clamped
// rather than converted, which would be undefined.
int64_t TruncatedAverage(int64_t total, uint64_t occurrences) {
    if (occurrences == 0)
        return 0;
    // A total of 10 over 4 occurrences gives 2.5 and so 2; -10 over 4 gives -2. A float holds 24
    // significant bits, so large averages that lie close together can come out equal.
    float const average = static_cast<float>(total) / static_cast<float>(occurrences);
    constexpr float kLimit = 9.223372e18f;  // 2^63, the first float past the range
    if (average >= kLimit)
        return std::numeric_limits<int64_t>::max();
    if (average <= -kLimit)
        return std::numeric_limits<int64_t>::min();
    return static_cast<int64_t>(average);
}

template <typename Key>
void SortBy(auto& rows, Key key, bool largestFirst) {
    using Activity = TimelineSelectionState::Activity;
    // Both comparisons are strict: std::sort needs equal keys to compare false either way, so one
    // must not become the negation of the other.
    if (largestFirst)
        std::sort(rows.begin(), rows.end(), [&](Activity const& a, Activity const& b) { return key(a) > key(b); });
    else
        std::sort(rows.begin(), rows.end(), [&](Activity const& a, Activity const& b) { return key(a) < key(b); });
}

}  // namespace

bool TimelineSelectionState::Activity::AddFlow(FlowID const& flow) {
    // The first flow not less than the new one: either its duplicate or the spot to insert before.
    auto const place = std::lower_bound(flows.begin(), flows.end(), flow);
    if (place != flows.end() && *place == flow)
        return false;
    flows.insert(place, flow);
    return true;
}

bool TimelineSelectionState::Activity::HasFlow(FlowID const& flow) const {
    return std::binary_search(flows.begin(), flows.end(), flow);
}

TimelineSelectionState::Activity& TimelineSelectionState::FindOrCreateActivity(std::string_view name) {
    for (Activity& activity : activities) {
        if (activity.name == name)
            return activity;
    }
    Activity& added = activities.emplace_back();
    added.name = std::string(name);
    return added;
}

void TimelineSelectionState::SortSelection(SortOrder order, bool forwards) {
    switch (order) {
    case SortOrder::Name: {
        // Matched by equality below, so CompareNatural has to give exactly -1 or 1 for names that
        // differ, not just any negative or positive number.
        int const first = forwards ? -1 : 1;
        std::sort(activities.begin(), activities.end(),
                  [first](Activity const& a, Activity const& b) { return CompareNatural(a.name, b.name) == first; });
        return;
    }
    case SortOrder::TotalWallTime:
        return SortBy(activities, [](Activity const& a) { return a.totalWallTime; }, forwards);
    case SortOrder::TotalSelfTime:
        return SortBy(activities, [](Activity const& a) { return a.totalSelfTime; }, forwards);
    case SortOrder::Occurrences:
        return SortBy(activities, [](Activity const& a) { return a.occurrences; }, forwards);
    case SortOrder::AverageWallTime:
        return SortBy(activities, [](Activity const& a) { return TruncatedAverage(a.totalWallTime, a.occurrences); },
                      forwards);
    case SortOrder::AverageSelfTime:
        return SortBy(activities, [](Activity const& a) { return TruncatedAverage(a.totalSelfTime, a.occurrences); },
                      forwards);
    }
}

}  // namespace kesh
