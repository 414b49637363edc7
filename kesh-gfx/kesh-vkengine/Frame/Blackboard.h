#pragma once

#include <boost/container/small_vector.hpp>

#include <cstdint>
#include <cstring>
#include <type_traits>
#include <typeinfo>
#include <unordered_map>

namespace kesh {

// The key a record type is filed under: the hash of the type's name as the run-time type
// information spells it (h = 5381, then h = h * 33 xor c for each byte, wrapping).
// Specialise it only to file two types under one key, as a test does to force a collision.
// What a record may be: copied byte for byte, and a whole number of 8-byte words so that
// every record in the arena starts 8-byte aligned.
template <typename T>
concept BlackboardRecord =
    std::is_trivially_copyable_v<T> && sizeof(T) % sizeof(uint64_t) == 0 && alignof(T) <= alignof(uint64_t);

template <typename T>
struct BlackboardKey {
    static uint64_t Get();
};

// A per-frame store of plain records, looked up by their type and an index (0, 1, 2...),
// through which the engine tells the application and the passes about the frame. Records
// are copied in and out byte for byte and stand back to back in an arena of 8192 bytes
// inside the object, which moves to the heap only when more is needed; a frame that fits
// and a type list that has been seen before make no heap allocation. Two types whose keys
// collide never read each other's bytes: each key remembers the type it was first set for
// in the frame, and the other type is refused with an error line. One thread (the render
// thread of the frame); no lock.
class Blackboard {
public:
    static constexpr size_t kInlineBytes = 8192;
    // What Set returns for a refused record.
    static constexpr uint64_t kRefused = ~uint64_t(0);

    Blackboard() = default;
    Blackboard(Blackboard const&) = delete;
    Blackboard& operator=(Blackboard const&) = delete;

    // Overwrites the record of that type and index in place when there is one, else appends
    // it; returns its byte offset in the arena. Setting an index past the next free one leaves
    // the indices between without a record (they read as null). kRefused, after an error
    // line, when another type already holds the key this frame. Pointers from Get are no
    // longer valid once a Set has made the arena move to the heap.
    template <BlackboardRecord T>
    uint64_t Set(T const& value, uint64_t index = 0);

    // The record of that type and index; null when none was set since the last Clear, and
    // null, after an error line, when the key holds records of another type.
    template <BlackboardRecord T>
    T* Get(uint64_t index = 0);

    // Forgets every record; the arena's storage and the index's entries stay for reuse.
    void Clear();

    // The bytes the records take.
    uint64_t GetUsedBytes() const { return arena.size() * sizeof(Word); }
    // Whether the arena is still the one inside the object.
    bool IsInline() const;

    static uint64_t HashTypeName(char const* name);

private:
    // The arena is counted in 8-byte words, so that every record starts 8-byte aligned.
    using Word = uint64_t;
    static constexpr uint64_t kNoRecord = ~uint64_t(0);

    struct Entry {
        std::type_info const* type = nullptr;
        // Arena offset per record index; kNoRecord for an index that was skipped.
        boost::container::small_vector<uint64_t, 2> offsets;
    };

    // The entry for `key`, claimed for `type` when it is empty; null, after an error line,
    // when it holds another type.
    Entry* ClaimEntry(uint64_t key, std::type_info const& type);
    // The offset of record `index` of `type` under `key`, or kNoRecord.
    uint64_t FindOffset(uint64_t key, std::type_info const& type, uint64_t index);
    uint64_t Store(uint64_t key, std::type_info const& type, void const* bytes, uint64_t size, uint64_t index);

    boost::container::small_vector<Word, kInlineBytes / sizeof(Word)> arena;
    // An entry with no offsets is free; Clear empties the lists and keeps the entries.
    std::unordered_map<uint64_t, Entry> index;
};

template <typename T>
uint64_t BlackboardKey<T>::Get() {
    static uint64_t const key = Blackboard::HashTypeName(typeid(T).name());
    return key;
}

template <BlackboardRecord T>
uint64_t Blackboard::Set(T const& value, uint64_t recordIndex) {
    return Store(BlackboardKey<T>::Get(), typeid(T), &value, sizeof(T), recordIndex);
}

template <BlackboardRecord T>
T* Blackboard::Get(uint64_t recordIndex) {
    uint64_t const offset = FindOffset(BlackboardKey<T>::Get(), typeid(T), recordIndex);
    if (offset == kNoRecord)
        return nullptr;
    return reinterpret_cast<T*>(arena.data() + offset / sizeof(Word));
}

}  // namespace kesh
