#include "viewer/ui/MetricLists.h"

#include "viewer/state/NaturalOrder.h"

#include <algorithm>
#include <iterator>
#include <string_view>
#include <utility>

namespace kesh {
namespace {

std::string_view View(juce::String const& text) {
    return {text.toRawUTF8(), text.getNumBytesAsUTF8()};
}

}  // namespace

template <typename Kind>
int MetricEntryList<Kind>::EntrySorter::Compare(Entry const& a, Entry const& b) const {
    int const order = CompareNatural(View(a.name), View(b.name));
    return order < 0 ? 0 : order > 0 ? 1 : 2;
}

template <typename Kind>
void MetricEntryList<Kind>::Insert(Entry entry) {
    EntrySorter const sorter;
    auto const at = std::upper_bound(entries.begin(), entries.end(), entry,
                                     [&](Entry const& a, Entry const& b) { return sorter.Less(a, b); });
    entries.insert(at, std::move(entry));
}

template <typename Kind>
void MetricEntryList<Kind>::InsertAll(std::vector<Entry> newEntries) {
    EntrySorter const sorter;
    auto const less = [&](Entry const& a, Entry const& b) { return sorter.Less(a, b); };
    // A stable sort keeps arrival order among equal names, and a stable merge puts the new
    // ones after the equal ones already listed: the order of inserting one by one.
    std::stable_sort(newEntries.begin(), newEntries.end(), less);
    auto const oldCount = static_cast<std::ptrdiff_t>(entries.size());
    entries.insert(entries.end(), std::make_move_iterator(newEntries.begin()),
                   std::make_move_iterator(newEntries.end()));
    std::inplace_merge(entries.begin(), entries.begin() + oldCount, entries.end(), less);
}

template struct MetricEntryList<CounterKind>;
template struct MetricEntryList<ActivityChannelKind>;

}  // namespace kesh
