#include "VeApi/Internal/RecurringActivityTable.h"

namespace kesh {
namespace {
// Built before and destroyed after the instance holder of the C interface: an instance still
// alive at unload stops its recurring activities while the table exists.
__attribute__((init_priority(102))) RecurringActivityTable table;
}  // namespace

RecurringActivityTable& RecurringActivityTable::Instance() {
    return table;
}

uint32_t RecurringActivityTable::AddEntry(std::string_view rawName, uint32_t color) {
    // A name that isn't UTF-8 is kept with each stray byte as U+FFFD: every output writes it.
    String name = String::ToValidUTF8(rawName);
    std::lock_guard guard(lock);
    for (size_t i = 0; i < entries.size(); ++i) {
        if (entries[i].color == color && entries[i].name.GetView() == name.GetView())
            return static_cast<uint32_t>(i);
    }
    entries.push_back({std::move(name), color});
    return static_cast<uint32_t>(entries.size() - 1);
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
}

}  // namespace kesh
