#pragma once

#include <vulkan/vulkan.hpp>

#include <vector>

namespace kesh {

// One instance layer as the loader reports it, with the extensions it provides in the
// loader's order.
struct VulkanLayer {
    vk::LayerProperties properties;
    std::vector<vk::ExtensionProperties> extensions;
};

}  // namespace kesh
