#pragma once

#include <cstring>
#include <optional>
#include <span>
#include <type_traits>

namespace kesh {

// One enumerator and its name as written in documents.
template <typename Enum>
struct EnumName {
    Enum value;
    char const* name;
};

// An enumeration is readable and writable by name once its own namespace declares
//
//     std::span<EnumName<Filter> const> GetEnumNames(Filter);
//
// returning a table of every enumerator, found by argument-dependent lookup.
template <typename Enum>
concept NamedEnum = std::is_enum_v<Enum> && requires(Enum value) {
    { GetEnumNames(value) } -> std::convertible_to<std::span<EnumName<Enum> const>>;
};

// The enumerator whose name is exactly `text` (case-sensitive); nothing for a null or
// unknown text.
template <NamedEnum Enum>
std::optional<Enum> EnumFromName(char const* text) {
    if (text == nullptr)
        return std::nullopt;
    for (EnumName<Enum> const& entry : GetEnumNames(Enum{})) {
        if (std::strcmp(entry.name, text) == 0)
            return entry.value;
    }
    return std::nullopt;
}

// The enumerator's name; the empty text for a value outside the table.
template <NamedEnum Enum>
char const* GetEnumName(Enum value) {
    for (EnumName<Enum> const& entry : GetEnumNames(value)) {
        if (entry.value == value)
            return entry.name;
    }
    return "";
}

}  // namespace kesh
