#include "VeApi/Internal/RecurringActivityTable.h"

#include <algorithm>
#include <cstddef>
#include <functional>
#include <new>

namespace kesh {
namespace {
// Built before anything of the library can use it, and destroyed at unload or exit after the
// library's end; not destroyed at all when the process exits while calls it may serve are
// still in progress.
struct TableStorage {
    alignas(RecurringActivityTable) std::byte bytes[sizeof(RecurringActivityTable)];
    bool kept = false;

    TableStorage() { new (bytes) RecurringActivityTable; }
    ~TableStorage() {
        if (!kept)
            Get().~RecurringActivityTable();
    }
    RecurringActivityTable& Get() { return *std::launder(reinterpret_cast<RecurringActivityTable*>(bytes)); }
};
__attribute__((init_priority(102))) TableStorage table;
}  // namespace

RecurringActivityTable& RecurringActivityTable::Instance() {
    return table.Get();
}

void RecurringActivityTable::KeepForProcessExit() {
    table.kept = true;
}

uint32_t RecurringActivityTable::AddEntry(std::string_view rawName, uint32_t color) {
    // A name that isn't UTF-8 is kept with each stray byte as U+FFFD: every output writes it.
    String name = String::ToValidUTF8(rawName);
    uint64_t const hash = Hash(name.GetView(), color);
    std::lock_guard guard(lock);
    if ((entries.size() + 1) * 2 > index.size())
        GrowIndex();
    size_t const mask = index.size() - 1;
    for (size_t at = hash & mask;; at = (at + 1) & mask) {
        Slot& slot = index[at];
        if (slot.index == Slot::kEmpty) {
            slot = {hash, static_cast<uint32_t>(entries.size())};
            entries.push_back({std::move(name), color});
            return slot.index;
        }
        Entry const& entry = entries[slot.index];
        if (slot.hash == hash && entry.color == color && entry.name.GetView() == name.GetView())
            return slot.index;
    }
}

std::optional<RecurringActivityTable::Entry> RecurringActivityTable::FindEntry(uint32_t recurringActivityID) const {
    std::lock_guard guard(lock);
    if (recurringActivityID >= entries.size())
        return std::nullopt;
    return entries[recurringActivityID];
}

void RecurringActivityTable::Clear() {
    std::lock_guard guard(lock);
    entries.clear();
    index.clear();
}

uint64_t RecurringActivityTable::Hash(std::string_view name, uint32_t color) {
    // The colour's bits spread over the name's hash (the golden ratio's multiplier).
    return std::hash<std::string_view>{}(name) ^ (color * uint64_t{0x9E3779B97F4A7C15});
}

void RecurringActivityTable::GrowIndex() {
    std::vector<Slot> grown(std::max<size_t>(index.size() * 2, 64));
    size_t const mask = grown.size() - 1;
    for (Slot const& slot : index) {
        if (slot.index == Slot::kEmpty)
            continue;
        size_t at = slot.hash & mask;
        while (grown[at].index != Slot::kEmpty)
            at = (at + 1) & mask;
        grown[at] = slot;
    }
    index.swap(grown);
}

}  // namespace kesh
