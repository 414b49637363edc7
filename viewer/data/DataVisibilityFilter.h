#pragma once

#include "viewer/data/Timespan.h"

#include <boost/container/small_vector.hpp>

#include <algorithm>
#include <cstdint>

namespace kesh {

// What a read snapshot shows: the visible time range of the timeline, the counters whose
// values it carries, the activity channels whose activities it carries and uploads, and
// whether it carries markers. An empty list selects nothing. Flows are always carried. Built
// by the state controller on each pass of its loop and handed to the data source.
struct DataVisibilityFilter {
    using IDList = boost::container::small_vector<uint16_t, 32>;

    Timespan timespan;
    IDList counters;
    IDList activityChannels;
    bool showMarkers = false;

    // Linear searches: the lists are short.
    bool ShowsCounter(uint16_t counterID) const {
        return std::find(counters.begin(), counters.end(), counterID) != counters.end();
    }
    bool ShowsActivityChannel(uint16_t channelID) const {
        return std::find(activityChannels.begin(), activityChannels.end(), channelID) != activityChannels.end();
    }
    // Open intervals: a span that only touches the filter's is not visible.
    bool Overlaps(Timespan const& span) const { return span.end > timespan.start && span.start < timespan.end; }
};

}  // namespace kesh
