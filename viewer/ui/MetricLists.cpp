#include "viewer/ui/MetricLists.h"

#include "viewer/state/NaturalOrder.h"

#include <algorithm>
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
    // Sorted as positions with the names' bytes at hand, so that a comparison goes straight
    // to the natural order. A stable sort keeps arrival order among equal names, and a
    // stable merge puts the new ones after the equal ones already listed: the order of
    // inserting one by one.
    struct Key {
        std::string_view name;
        size_t index;
    };
    auto const before = [](Key const& a, Key const& b) { return CompareNatural(a.name, b.name) < 0; };
    std::vector<Key> keys;
    keys.reserve(entries.size() + newEntries.size());
    for (size_t i = 0; i < entries.size(); ++i)
        keys.push_back({View(entries[i].name), i});
    for (size_t i = 0; i < newEntries.size(); ++i)
        keys.push_back({View(newEntries[i].name), entries.size() + i});
    auto const oldEnd = keys.begin() + static_cast<std::ptrdiff_t>(entries.size());
    std::stable_sort(oldEnd, keys.end(), before);
    std::inplace_merge(keys.begin(), oldEnd, keys.end(), before);

    std::vector<Entry> merged;
    merged.reserve(keys.size());
    for (Key const& key : keys) {
        Entry& from = key.index < entries.size() ? entries[key.index] : newEntries[key.index - entries.size()];
        merged.push_back(std::move(from));
    }
    entries = std::move(merged);
}

template struct MetricEntryList<CounterKind>;
template struct MetricEntryList<ActivityChannelKind>;

}  // namespace kesh
