/*
 * Files records as raw bytes in one arena and keeps, per key, their type and byte offsets. Store
 * goes through ClaimEntry, which settles the key's type until the next Clear, and FindOffset
 * checks that type before a read. Offsets are kept instead of pointers, so the entries stay right
 * when the arena moves.
 */
#include "kesh-gfx/kesh-vkengine/Frame/Blackboard.h"

#include "kesh-core/Logging/Logger.h"

namespace kesh {

uint64_t Blackboard::HashTypeName(char const* name) {
    uint64_t hash = 5381;
    // The cast keeps bytes above 127 from being sign-extended into the upper bits. The name "a"
    // gives 5381 * 33 = 177573, xor 97 = 177604.
    for (char const* c = name; *c != '\0'; ++c)
        hash = (hash * 33) ^ static_cast<unsigned char>(*c);
    return hash;
}

namespace {

void LogTypeMismatch(uint64_t key, std::type_info const& held, std::type_info const& asked) {
    Logger::Instance().Print(LogLevel::Error, "Blackboard key ", key, " holds records of type '", held.name(),
                             "', not of type '", asked.name(), "'; the record is refused.");
}

}  // namespace

bool Blackboard::IsInline() const {
    // The inline words follow the vector's header inside the object.
    auto const* data = reinterpret_cast<char const*>(arena.data());
    auto const* self = reinterpret_cast<char const*>(this);
    return data >= self && data < self + sizeof(*this);
}

void Blackboard::Clear() {
    arena.clear();
    for (auto& [key, entry] : index)
        entry.offsets.clear();
}

Blackboard::Entry* Blackboard::ClaimEntry(uint64_t key, std::type_info const& type) {
    Entry& entry = index[key];
    if (entry.offsets.empty())
        entry.type = &type;
    else if (*entry.type != type) {
        LogTypeMismatch(key, *entry.type, type);
        return nullptr;
    }
    return &entry;
}

uint64_t Blackboard::FindOffset(uint64_t key, std::type_info const& type, uint64_t recordIndex) {
    auto const found = index.find(key);
    if (found == index.end() || found->second.offsets.empty())
        return kNoRecord;
    Entry const& entry = found->second;
    if (*entry.type != type) {
        LogTypeMismatch(key, *entry.type, type);
        return kNoRecord;
    }
    if (recordIndex >= entry.offsets.size())
        return kNoRecord;
    return entry.offsets[recordIndex];
}

uint64_t Blackboard::Store(uint64_t key, std::type_info const& type, void const* bytes, uint64_t size,
                           uint64_t recordIndex) {
    Entry* entry = ClaimEntry(key, type);
    if (entry == nullptr)
        return kRefused;

    // A new record goes to the arena's end. One already at this index has the same type, hence the
    // same size, and is overwritten where it stands. With a single 16-byte record at index 0,
    // setting index 2 makes the offsets 0, kNoRecord, 16.
    uint64_t position = GetUsedBytes();
    if (recordIndex < entry->offsets.size() && entry->offsets[recordIndex] != kNoRecord)
        position = entry->offsets[recordIndex];
    else if (recordIndex >= entry->offsets.size())
        entry->offsets.resize(recordIndex + 1, kNoRecord);
    entry->offsets[recordIndex] = position;

    uint64_t const end = position + size;
    if (GetUsedBytes() < end)
        arena.resize(end / sizeof(Word), 0);
    // The address is taken after the resize, which may have moved the arena.
    std::memcpy(arena.data() + position / sizeof(Word), bytes, size);
    return position;
}

}  // namespace kesh
