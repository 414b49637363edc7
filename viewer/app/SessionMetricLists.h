#pragma once

#include "viewer/ui/MetricLists.h"

namespace kesh {

class ProfilerDataReader;

// The open session's counters and activity channels as the metric lists show them, from a
// read snapshot: each with its identifier, its name from the snapshot's string table (empty
// when the table has no name at its offset) and its colour made opaque, in the lists' order.
// Any thread.
CounterList BuildCounterList(ProfilerDataReader const& reader);
ActivityChannelList BuildActivityChannelList(ProfilerDataReader const& reader);

}  // namespace kesh
