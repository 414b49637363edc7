#pragma once

#include "kesh-core/String.h"

#include <cstdint>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

namespace kesh {

// Activity names registered once and started by number, the index of their entry. One table
// per process, alive from the library's load to its unload and kept across instances.
// Entries are never reordered. Any thread.
class RecurringActivityTable {
public:
    struct Entry {
        String name;
        uint32_t color = 0;
    };

    static RecurringActivityTable& Instance();

    // The index of the entry with this name and colour, added when there is none.
    uint32_t AddEntry(std::string_view name, uint32_t color);
    // Empty when the identifier is not below the number of entries.
    std::optional<Entry> FindEntry(uint32_t recurringActivityID) const;
    void Clear();

private:
    mutable std::mutex lock;
    std::vector<Entry> entries;
};

}  // namespace kesh
