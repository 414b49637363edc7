/*
 * Copies a snapshot's counter and channel rows into display lists, and keeps the last pair built
 * so that a refresh over unchanged tables costs only a comparison.
 */
#include "viewer/app/SessionMetricLists.h"

#include "viewer/data/ProfilerDataReader.h"

#include <vector>

namespace kesh {
namespace {

// A stored colour holds red in its lowest byte, then green and blue; the top byte is unused.
juce::Colour OpaqueColourOf(uint32_t stored) {
    // 0x00FF8040 gives red 0x40, green 0x80 and blue 0xFF; the constructor without an alpha makes
    // it opaque.
    return juce::Colour(static_cast<uint8_t>(stored & 0xFFu), static_cast<uint8_t>((stored >> 8) & 0xFFu),
                        static_cast<uint8_t>((stored >> 16) & 0xFFu));
}

// `id` points to the row's identifier field, which is named differently in the two row types.
template <typename List, typename Row>
List BuildMetricList(ProfilerDataReader const& reader, ArrayProxy<Row const> rows, uint16_t Row::*id) {
    std::vector<typename List::Entry> entries;
    entries.reserve(rows.size());
    for (Row const& row : rows) {
        std::string_view const name = reader.GetName(row.nameOffset);
        // The length is passed because a string_view need not end in a null.
        entries.push_back({row.*id, juce::String::fromUTF8(name.data(), static_cast<int>(name.size())),
                           OpaqueColourOf(row.colour)});
    }
    List list;
    list.InsertAll(std::move(entries));
    return list;
}

}  // namespace

CounterList BuildCounterList(ProfilerDataReader const& reader) {
    return BuildMetricList<CounterList>(reader, reader.liveCounters, &LiveCounter::counterID);
}

ActivityChannelList BuildActivityChannelList(ProfilerDataReader const& reader) {
    return BuildMetricList<ActivityChannelList>(reader, reader.liveActivityChannels, &LiveActivityChannel::channelID);
}

bool SessionMetricLists::Update(ProfilerDataReader const& reader) {
    Tables const tables{reader.liveCounters.data(), reader.liveCounters.size(), reader.liveActivityChannels.data(),
                        reader.liveActivityChannels.size()};
    // Addresses and counts are compared, not rows: growing in place from 10 to 11 counters
    // rebuilds both lists. An empty `built` equals nothing, so the first snapshot builds even
    // without rows.
    if (built == tables)
        return false;
    built = tables;
    counters = BuildCounterList(reader);
    channels = BuildActivityChannelList(reader);
    return true;
}

void SessionMetricLists::Reset() {
    built.reset();
    counters = {};
    channels = {};
}

}  // namespace kesh
