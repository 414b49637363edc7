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
    // The table outlives the library's static objects: for a process that exits while threads
    // may still use it.
    static void KeepForProcessExit();

    // The index of the entry with this name and colour, added when there is none. Found by a
    // hash of both, so adding stays cheap however many entries there are.
    uint32_t AddEntry(std::string_view name, uint32_t color);
    // Empty when the identifier is not below the number of entries.
    std::optional<Entry> FindEntry(uint32_t recurringActivityID) const;
    void Clear();

    // Around fork(), on the forking thread: the table is whole and its lock free in the child,
    // whatever another thread was adding meanwhile.
    void LockForFork() { lock.lock(); }
    void UnlockAfterFork() { lock.unlock(); }

private:
    // One place of the index: an entry's index and the hash of its name and colour, or empty.
    struct Slot {
        static constexpr uint32_t kEmpty = UINT32_MAX;
        uint64_t hash = 0;
        uint32_t index = kEmpty;
    };

    static uint64_t Hash(std::string_view name, uint32_t color);
    // Doubles the index, at most half of which is ever in use.
    void GrowIndex();

    mutable std::mutex lock;
    std::vector<Entry> entries;
    // The entries by hash, open addressing with linear probing; a power of two long.
    std::vector<Slot> index;
};

}  // namespace kesh
