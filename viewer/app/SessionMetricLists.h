#pragma once

#include "viewer/ui/MetricLists.h"

#include <cstddef>
#include <optional>

namespace kesh {

class ProfilerDataReader;

// The open session's counters and activity channels as the metric lists show them, from a
// read snapshot: each with its identifier, its name from the snapshot's string table (empty
// when the table has no name at its offset) and its colour made opaque, in the lists' order.
// Any thread.
CounterList BuildCounterList(ProfilerDataReader const& reader);
ActivityChannelList BuildActivityChannelList(ProfilerDataReader const& reader);

// The open session's lists, built again only when a snapshot's tables of counters or
// channels differ from the last one's (rows are only ever added to them): sorting tens of
// thousands of names on every refresh of the panels would keep the main thread busy.
// Main thread.
class SessionMetricLists {
public:
    // True when the lists were built again from this snapshot.
    bool Update(ProfilerDataReader const& reader);
    // Forgets the last snapshot's tables: a new session's may lie where the old ones were.
    void Reset();

    CounterList counters;
    ActivityChannelList channels;

private:
    struct Tables {
        void const* counters = nullptr;
        size_t counterCount = 0;
        void const* channels = nullptr;
        size_t channelCount = 0;
        bool operator==(Tables const&) const = default;
    };
    std::optional<Tables> built;
};

}  // namespace kesh
