/*
 * Searches and edits short name lists by linear comparison, keeping the order of the entries, and
 * joins two of them into the pointer array that Vulkan's create calls take.
 */
#include "kesh-gfx/kesh-vkll/Device/RequirementNames.h"

#include <algorithm>

namespace kesh::RequirementNames {

bool Contains(std::vector<String> const& names, std::string_view name) {
    return std::any_of(names.begin(), names.end(), [&](String const& entry) { return entry.GetView() == name; });
}

void AddUnique(std::vector<String>& names, std::string_view name) {
    if (!Contains(names, name))
        names.emplace_back(name);
}

void Remove(std::vector<String>& names, std::string_view name) {
    // Drops every equal entry, not just the first; an absent name changes nothing.
    std::erase_if(names, [&](String const& entry) { return entry.GetView() == name; });
}

std::vector<char const*> Build(std::vector<String> const& required, std::vector<String> const& desired) {
    std::vector<char const*> list;
    list.reserve(required.size() + desired.size());
    for (String const& name : required)
        list.push_back(name.GetCString());
    // With two required names, the first desired one lands at index 2.
    for (String const& name : desired)
        list.push_back(name.GetCString());
    return list;
}

}  // namespace kesh::RequirementNames
