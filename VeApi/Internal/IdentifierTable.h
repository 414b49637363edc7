#pragma once

#include <array>
#include <cstdint>
#include <memory>

namespace kesh {

// Objects by 16-bit identifier, found with two loads and no hashing: 256 pages of 256
// pointers, each page allocated when its first identifier is set and kept until the table
// goes. The table does not own the objects. Not locked: the owner's lock guards it.
template <typename Object>
class IdentifierTable {
public:
    // Null when the identifier has no object.
    Object* Find(uint16_t id) const {
        Page const* page = pages[id >> 8].get();
        return page != nullptr ? (*page)[id & 0xFF] : nullptr;
    }
    // May allocate a page; null clears the entry.
    void Set(uint16_t id, Object* object) {
        std::unique_ptr<Page>& page = pages[id >> 8];
        if (page == nullptr) {
            if (object == nullptr)
                return;
            page = std::make_unique<Page>();
            page->fill(nullptr);
        }
        (*page)[id & 0xFF] = object;
    }

private:
    using Page = std::array<Object*, 256>;
    std::array<std::unique_ptr<Page>, 256> pages;
};

}  // namespace kesh
