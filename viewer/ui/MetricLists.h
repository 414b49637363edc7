#pragma once

#include "kesh-core/CompareHelper.h"

#include <juce_graphics/juce_graphics.h>

#include <cstdint>
#include <cstring>
#include <vector>

namespace kesh {

// The open session's counters or activity channels as the panels list them: sorted by name
// in the natural order of the timeline selection table (case ignored, "thread 2" before
// "Thread 10"), entries of equal names in their order of arrival. The profiler view owns one
// list of each kind; the application refills it, the metric lists read it. Main thread.
template <typename Kind>
struct MetricEntryList {
    struct Entry {
        uint16_t id = 0;
        // As registered by the profiled program.
        juce::String name;
        // Always opaque.
        juce::Colour colour;

        // Names compare byte by byte: the refresh of an unchanged list compares every entry.
        bool operator==(Entry const& other) const {
            return id == other.id && colour == other.colour && std::strcmp(name.toRawUTF8(), other.name.toRawUTF8()) == 0;
        }
    };

    // The lists' order: 0 when `a`'s name comes first, 1 when `b`'s does, 2 when they rank
    // equal.
    class EntrySorter : public CompareHelper<Entry> {
    public:
        int Compare(Entry const& a, Entry const& b) const override;
    };

    // Puts the entry after every entry that does not sort after it, so equal names keep
    // their order of arrival.
    void Insert(Entry entry);
    // Inserts the entries one after another as Insert does, in n log n comparisons and
    // without moving the list's tail once per entry.
    void InsertAll(std::vector<Entry> newEntries);

    bool operator==(MetricEntryList const& other) const { return entries == other.entries; }

    std::vector<Entry> entries;
};

struct CounterKind;
struct ActivityChannelKind;
using CounterList = MetricEntryList<CounterKind>;
using ActivityChannelList = MetricEntryList<ActivityChannelKind>;

extern template struct MetricEntryList<CounterKind>;
extern template struct MetricEntryList<ActivityChannelKind>;

}  // namespace kesh
