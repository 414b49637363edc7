#pragma once

#include "kesh-gfx/kesh-vkengine/Handle.h"

#include <cstdint>
#include <memory>
#include <unordered_map>
#include <utility>

namespace kesh {

// One manager table: live objects keyed by the ID of the manager's own copy of their handle,
// and the counter that issues the IDs (1, 2, 3... never reused). No lock of its own: the
// owning manager guards it.
template <typename HandleType, typename Object>
class HandleTable {
public:
    struct Entry {
        // The manager's key copy: the object is in use while the count is above 1.
        HandleType key;
        std::unique_ptr<Object> object;
    };

    // Makes a handle of the next ID with `makeHandle(id)`, keeps a copy of it with the
    // object (so the count is 2) and returns it.
    template <typename MakeHandle>
    HandleType Issue(std::unique_ptr<Object> object, MakeHandle&& makeHandle) {
        HandleType handle = makeHandle(nextID++);
        entries.emplace(handle.GetID(), Entry{handle, std::move(object)});
        return handle;
    }

    // The object of the handle's ID, or null (the empty handle included).
    Object* Find(HandleID const& handle) const {
        auto const found = entries.find(handle.GetID());
        return found == entries.end() ? nullptr : found->second.object.get();
    }

    // Takes the object of the handle's ID out of the table, for a caller that found it was
    // made twice; null when there is none. The key copy goes with the entry.
    std::unique_ptr<Object> Take(HandleID const& handle) {
        auto const found = entries.find(handle.GetID());
        if (found == entries.end())
            return nullptr;
        std::unique_ptr<Object> object = std::move(found->second.object);
        entries.erase(found);
        return object;
    }

    // Takes every object whose handles are all gone but the key out of the table and hands
    // it to `release`, which keeps or frees it.
    template <typename Release>
    void ReleaseUnreferenced(Release&& release) {
        for (auto entry = entries.begin(); entry != entries.end();) {
            if (entry->second.key.GetCount() > 1) {
                ++entry;
                continue;
            }
            std::unique_ptr<Object> object = std::move(entry->second.object);
            entry = entries.erase(entry);
            release(std::move(object));
        }
    }

    size_t GetCount() const { return entries.size(); }
    std::unordered_map<uint64_t, Entry> const& GetEntries() const { return entries; }

private:
    std::unordered_map<uint64_t, Entry> entries;
    uint64_t nextID = 1;
};

}  // namespace kesh
