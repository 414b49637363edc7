#pragma once

#include "kesh-core/String.h"

#include <vulkan/vulkan.hpp>

#include <cstring>
#include <string_view>
#include <vector>

// The name lists that instance and device requirements share. Names compare byte by byte.
namespace kesh::RequirementNames {

bool Contains(std::vector<String> const& names, std::string_view name);
// Appends `name` unless an equal name is there already.
void AddUnique(std::vector<String>& names, std::string_view name);
void Remove(std::vector<String>& names, std::string_view name);
// Keeps, in their order, the names for which `isOffered` is true.
template <typename IsOffered>
void KeepOffered(std::vector<String>& names, IsOffered const& isOffered) {
    std::erase_if(names, [&](String const& name) { return !isOffered(name.GetView()); });
}
// Every required name, then every desired one, duplicates kept; the pointers are valid
// while both lists live unchanged.
std::vector<char const*> Build(std::vector<String> const& required, std::vector<String> const& desired);

// A fixed-size name field of a Vulkan structure, up to its first zero byte.
template <size_t N>
std::string_view View(vk::ArrayWrapper1D<char, N> const& name) {
    return {name.data(), strnlen(name.data(), N)};
}

}  // namespace kesh::RequirementNames
