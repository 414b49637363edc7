#pragma once

#include <vulkan/vulkan.hpp>

#include <cstdint>
#include <vector>

namespace kesh {

class Logger;

namespace VulkanEnumeration {

// Asks for the count, sizes `out`, fetches, and repeats both while Vulkan answers
// eIncomplete (the list grew between the two calls). `fetch(uint32_t* count, T* items)`
// makes one Vulkan call. On any other failure `out` is empty and the result says why.
template <typename T, typename Fetch>
vk::Result FetchAll(std::vector<T>& out, Fetch const& fetch) {
    vk::Result result = vk::Result::eIncomplete;
    while (result == vk::Result::eIncomplete) {
        uint32_t count = 0;
        result = fetch(&count, nullptr);
        if (result != vk::Result::eSuccess)
            break;
        out.resize(count);
        result = fetch(&count, out.data());
        out.resize(count);
    }
    if (result != vk::Result::eSuccess)
        out.clear();
    return result;
}

// A scope "Supported Extensions (<count>):" with one line per extension, "Extension <i>:
// <name> (version: <specVersion>)"; nothing for an empty list.
void LogExtensions(Logger& logger, std::vector<vk::ExtensionProperties> const& extensions);

}  // namespace VulkanEnumeration

}  // namespace kesh
