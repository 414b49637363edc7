#pragma once

#include <boost/container/flat_map.hpp>
#include <boost/container/small_vector.hpp>
#include <vulkan/vulkan.hpp>

#include <cassert>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>
#include <set>
#include <utility>
#include <vector>

namespace kesh {

namespace StructureChainDetail {

// One variable per structure type: its address is the type's key. Distinct variables never
// share an address, so two types never share a slot; the key lives in memory only.
template <typename S>
inline char typeKeyAnchor = 0;

template <typename S>
size_t TypeKey() {
    return reinterpret_cast<size_t>(&typeKeyAnchor<S>);
}

// The two refusals of AddStruct: each logs its warning and returns false.
bool RefuseLinkedStructure();
bool RefuseDuplicateType();

}  // namespace StructureChainDetail

// One structure of a chain as a visit sees it: where it is, how many bytes it spans, and
// whether it was added by size alone (held apart from the chain's buffer).
template <typename Structure>
struct StructureChainEntry {
    Structure* structure;
    size_t size;
    bool separatelyHeld;
};

// A Vulkan pNext list owned by value: a root structure T and further structures, held
// back to back in one byte buffer at offsets that never change. Being free of pointers, a
// chain can be copied, kept, searched and merged; Link makes it a real pNext list right
// before it is handed to Vulkan, which must happen once per chain: link a fresh copy, or a
// chain built for that one call. One thread at a time.
//
// The size of a structure in the buffer is the distance to the next larger recorded offset
// of any type (or to the end of the buffer); the merging of feature requirements works
// over that size.
template <typename T>
class AnonymousStructureChain {
public:
    using Entry = StructureChainEntry<vk::BaseInStructure>;
    using ConstEntry = StructureChainEntry<vk::BaseInStructure const>;

    AnonymousStructureChain() : AnonymousStructureChain(T{}) {}
    explicit AnonymousStructureChain(T const& root);

    // False, with a warning and the chain unchanged, when `s` is linked (its pNext is set)
    // or a structure of its sType is in the chain already. A type added before and removed
    // since gets its old slot back.
    template <typename S>
    bool AddStruct(S const& s);
    // Adds a copy of `size` bytes as a structure held apart from the buffer, after the
    // same two checks with the same warnings.
    bool AddStruct(void const* structure, size_t size);

    // The last visited structure of S's sType, the root for T; null when there is none.
    template <typename S>
    S* GetStruct();
    template <typename S>
    S const* GetStruct() const;

    // The index-th offset recorded for S's type, whether or not that structure is in the
    // chain now; null when nothing is recorded there. Meant for the root.
    template <typename S>
    S* FindStruct(size_t index = 0);
    template <typename S>
    S const* FindStruct(size_t index = 0) const;

    // The root, then the structures added by type in the order of their offsets, then the
    // ones held apart in the order of adding.
    void ForEach(std::function<void(vk::BaseInStructure&)> const& visit);
    void ForEach(std::function<void(vk::BaseInStructure const&)> const& visit) const;
    void ForEachEntry(std::function<void(Entry const&)> const& visit);
    void ForEachEntry(std::function<void(ConstEntry const&)> const& visit) const;
    // The last visited structure of that sType.
    std::optional<Entry> FindEntry(vk::StructureType type);
    std::optional<ConstEntry> FindEntry(vk::StructureType type) const;

    // Takes the first structure of that sType out of the chain: a typed one keeps its slot
    // for a later AddStruct of its type; a separately held one is erased. The root stays.
    // False when there is none.
    bool RemoveStruct(vk::StructureType type);

    // Points the root at every structure: the root, the separately held structures from
    // last to first, the typed ones from the highest offset to the lowest, then null.
    // Linking a linked chain would make the list circular; a debug build stops on it.
    T* Link();

    // The bytes of the root and of every structure added by type (removed ones included).
    size_t GetBufferSize() const { return storage.buffer.size(); }

private:
    // The buffer starts aligned for any structure; every Vulkan structure with a pNext is a
    // multiple of 8 bytes long, so every offset stays aligned for the next one.
    using Buffer = boost::container::small_vector<
        uint8_t, 8192, void,
        boost::container::small_vector_options_t<boost::container::inplace_alignment<alignof(std::max_align_t)>>>;

    struct TypedStorage {
        Buffer buffer;
        // One offset per type key, at index 0. Held inline for the first few types, so that
        // a chain of a root alone (every submission's) is made and copied without the heap.
        using Offsets = boost::container::small_vector<size_t, 1>;
        boost::container::small_flat_map<size_t, Offsets, 8> typeOffsets;
    };

    // Up to the next larger recorded offset, or the end of the buffer.
    size_t GetSizeAt(size_t offset) const;
    bool HoldsType(vk::StructureType type) const { return FindEntry(type).has_value(); }
    bool IsUnlinked() const;

    TypedStorage storage;
    // Offsets of the typed structures in the chain now; the root's 0 is never here.
    std::set<size_t> memberOffsets;
    std::vector<std::vector<uint8_t>> separateStructures;
};

template <typename T>
AnonymousStructureChain<T>::AnonymousStructureChain(T const& root) {
    storage.buffer.resize(sizeof(T));
    std::memcpy(storage.buffer.data(), &root, sizeof(T));
    storage.typeOffsets[StructureChainDetail::TypeKey<T>()] = {0};
}

template <typename T>
template <typename S>
bool AnonymousStructureChain<T>::AddStruct(S const& s) {
    static_assert(sizeof(S) % 8 == 0, "structures lie back to back and must keep the next one aligned");
    auto const& header = reinterpret_cast<vk::BaseInStructure const&>(s);
    if (header.pNext != nullptr)
        return StructureChainDetail::RefuseLinkedStructure();
    if (HoldsType(header.sType))
        return StructureChainDetail::RefuseDuplicateType();

    typename TypedStorage::Offsets& offsets = storage.typeOffsets[StructureChainDetail::TypeKey<S>()];
    size_t const offset = offsets.empty() ? storage.buffer.size() : offsets.front();
    offsets.assign(1, offset);

    // `s` may be a removed structure of this very buffer, which the growth below can move.
    auto const source = reinterpret_cast<uintptr_t>(&s);
    auto const bufferStart = reinterpret_cast<uintptr_t>(storage.buffer.data());
    std::optional<size_t> sourceOffset;
    if (source >= bufferStart && source < bufferStart + storage.buffer.size())
        sourceOffset = source - bufferStart;
    if (storage.buffer.size() < offset + sizeof(S))
        storage.buffer.resize(offset + sizeof(S));
    void const* from = sourceOffset ? storage.buffer.data() + *sourceOffset : static_cast<void const*>(&s);
    std::memmove(storage.buffer.data() + offset, from, sizeof(S));

    memberOffsets.insert(offset);
    return true;
}

template <typename T>
bool AnonymousStructureChain<T>::AddStruct(void const* structure, size_t size) {
    assert(size >= sizeof(vk::BaseInStructure) && "a structure starts with sType and pNext");
    auto const& header = *static_cast<vk::BaseInStructure const*>(structure);
    if (header.pNext != nullptr)
        return StructureChainDetail::RefuseLinkedStructure();
    if (HoldsType(header.sType))
        return StructureChainDetail::RefuseDuplicateType();
    auto const* bytes = static_cast<uint8_t const*>(structure);
    separateStructures.emplace_back(bytes, bytes + size);
    return true;
}

template <typename T>
template <typename S>
S* AnonymousStructureChain<T>::GetStruct() {
    std::optional<Entry> entry = FindEntry(S::structureType);
    return entry ? reinterpret_cast<S*>(entry->structure) : nullptr;
}

template <typename T>
template <typename S>
S const* AnonymousStructureChain<T>::GetStruct() const {
    std::optional<ConstEntry> entry = FindEntry(S::structureType);
    return entry ? reinterpret_cast<S const*>(entry->structure) : nullptr;
}

template <typename T>
template <typename S>
S* AnonymousStructureChain<T>::FindStruct(size_t index) {
    return const_cast<S*>(std::as_const(*this).template FindStruct<S>(index));
}

template <typename T>
template <typename S>
S const* AnonymousStructureChain<T>::FindStruct(size_t index) const {
    auto const found = storage.typeOffsets.find(StructureChainDetail::TypeKey<S>());
    if (found == storage.typeOffsets.end() || index >= found->second.size())
        return nullptr;
    return reinterpret_cast<S const*>(storage.buffer.data() + found->second[index]);
}

template <typename T>
void AnonymousStructureChain<T>::ForEach(std::function<void(vk::BaseInStructure&)> const& visit) {
    ForEachEntry([&](Entry const& entry) { visit(*entry.structure); });
}

template <typename T>
void AnonymousStructureChain<T>::ForEach(std::function<void(vk::BaseInStructure const&)> const& visit) const {
    ForEachEntry([&](ConstEntry const& entry) { visit(*entry.structure); });
}

template <typename T>
void AnonymousStructureChain<T>::ForEachEntry(std::function<void(Entry const&)> const& visit) {
    // The same walk as the const form; only the pointers lose their const.
    std::as_const(*this).ForEachEntry([&](ConstEntry const& entry) {
        visit(Entry{const_cast<vk::BaseInStructure*>(entry.structure), entry.size, entry.separatelyHeld});
    });
}

template <typename T>
void AnonymousStructureChain<T>::ForEachEntry(std::function<void(ConstEntry const&)> const& visit) const {
    if (T const* root = FindStruct<T>(0))
        visit({reinterpret_cast<vk::BaseInStructure const*>(root), GetSizeAt(0), false});
    for (size_t offset : memberOffsets)
        visit({reinterpret_cast<vk::BaseInStructure const*>(storage.buffer.data() + offset), GetSizeAt(offset), false});
    for (std::vector<uint8_t> const& bytes : separateStructures)
        visit({reinterpret_cast<vk::BaseInStructure const*>(bytes.data()), bytes.size(), true});
}

template <typename T>
auto AnonymousStructureChain<T>::FindEntry(vk::StructureType type) -> std::optional<Entry> {
    std::optional<ConstEntry> entry = std::as_const(*this).FindEntry(type);
    if (!entry)
        return std::nullopt;
    return Entry{const_cast<vk::BaseInStructure*>(entry->structure), entry->size, entry->separatelyHeld};
}

template <typename T>
auto AnonymousStructureChain<T>::FindEntry(vk::StructureType type) const -> std::optional<ConstEntry> {
    std::optional<ConstEntry> found;
    ForEachEntry([&](ConstEntry const& entry) {
        if (entry.structure->sType == type)
            found = entry;
    });
    return found;
}

template <typename T>
bool AnonymousStructureChain<T>::RemoveStruct(vk::StructureType type) {
    for (size_t offset : memberOffsets) {
        if (reinterpret_cast<vk::BaseInStructure const*>(storage.buffer.data() + offset)->sType == type) {
            memberOffsets.erase(offset);
            return true;
        }
    }
    for (auto held = separateStructures.begin(); held != separateStructures.end(); ++held) {
        if (reinterpret_cast<vk::BaseInStructure const*>(held->data())->sType == type) {
            separateStructures.erase(held);
            return true;
        }
    }
    return false;
}

template <typename T>
T* AnonymousStructureChain<T>::Link() {
    assert(IsUnlinked() && "a chain is linked once, right before Vulkan gets it: link a fresh copy");
    T* root = GetStruct<T>();
    auto* rootHeader = reinterpret_cast<vk::BaseOutStructure*>(root);
    vk::BaseOutStructure* previous = rootHeader->pNext;
    for (size_t offset : memberOffsets) {
        auto* structure = reinterpret_cast<vk::BaseOutStructure*>(storage.buffer.data() + offset);
        structure->pNext = previous;
        previous = structure;
    }
    rootHeader->pNext = previous;
    for (std::vector<uint8_t>& bytes : separateStructures) {
        auto* structure = reinterpret_cast<vk::BaseOutStructure*>(bytes.data());
        structure->pNext = rootHeader->pNext;
        rootHeader->pNext = structure;
    }
    return root;
}

template <typename T>
size_t AnonymousStructureChain<T>::GetSizeAt(size_t offset) const {
    size_t end = storage.buffer.size();
    for (auto const& [key, offsets] : storage.typeOffsets) {
        for (size_t other : offsets) {
            if (other > offset && other < end)
                end = other;
        }
    }
    return end - offset;
}

template <typename T>
bool AnonymousStructureChain<T>::IsUnlinked() const {
    bool unlinked = true;
    ForEach([&](vk::BaseInStructure const& structure) { unlinked = unlinked && structure.pNext == nullptr; });
    return unlinked;
}

}  // namespace kesh
