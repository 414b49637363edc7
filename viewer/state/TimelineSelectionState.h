#pragma once

#include "viewer/data/Timespan.h"

#include "kesh-core/Time.h"

#include <boost/container/small_vector.hpp>

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

namespace kesh {

// A flow of the store, named by the bucket that holds it (its time span: "Global/" and the
// one-second buckets never share one) and its row there. Unlike the row's address, this
// names the same flow in every snapshot and never a row of another mapping that took the
// freed addresses.
struct FlowID {
    int64_t bucketStart = 0;
    int64_t bucketEnd = 0;
    uint64_t row = 0;

    auto operator<=>(FlowID const&) const = default;
};

// The result of the last timeline selection: one row per activity name with its totals and
// the flows attached to its activities, and the selection rectangle. A sub-state of the
// AppState, written only by the timeline selection action (copied on write); the timeline
// selection panel sorts its own copy of the rows.
struct TimelineSelectionState {
    enum class SortOrder : int32_t {
        Name = 0,
        TotalWallTime = 1,
        TotalSelfTime = 2,
        Occurrences = 3,
        AverageWallTime = 4,
        AverageSelfTime = 5,
    };

    struct Activity {
        // Empty when the name could not be resolved.
        std::string name;
        // Full durations of the selected activities of this name.
        int64_t totalWallTime = 0;
        // The same less the durations of their direct children.
        int64_t totalSelfTime = 0;
        uint64_t occurrences = 0;
        // Ascending, without duplicates, so that a flow is found by binary search.
        boost::container::small_vector<FlowID, 2> flows;

        // Inserts the flow at its place; false when it is there already.
        bool AddFlow(FlowID const& flow);
        bool HasFlow(FlowID const& flow) const;
    };

    // The first row whose name has exactly these bytes, or a new empty row of that name at
    // the end. The reference holds until the next row is added.
    Activity& FindOrCreateActivity(std::string_view name);

    // Reorders the rows; rows of equal keys end in no particular order. Forwards puts the
    // largest value first for the numeric orders, the first name in natural order first for
    // Name. An order outside the enumeration leaves the rows as they are.
    void SortSelection(SortOrder order, bool forwards);

    // One row per distinct name, in the order of the last sort.
    boost::container::small_vector<Activity, 64> activities;
    Time start;
    Time end;
    int32_t topPt = 0;
    int32_t bottomPt = 0;
};

}  // namespace kesh
