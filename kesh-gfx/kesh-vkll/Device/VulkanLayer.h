#pragma once

#include <vulkan/vulkan.hpp>

#include <optional>
#include <vector>

namespace kesh {

class Logger;

// One instance layer as the loader reports it, with the extensions it provides in the
// loader's order.
struct VulkanLayer {
    // The loader's instance layers with their extensions, logged to `logger` in a scope
    // "Enumerating instance layers". No value when the layers or the extensions of any one
    // layer can't be enumerated (whatever the other layers gave), or when the loader can't
    // be opened; an empty list when there are no layers. On the instance-creating thread.
    static std::optional<std::vector<VulkanLayer>> EnumerateLayers(Logger& logger);

    vk::LayerProperties properties;
    std::vector<vk::ExtensionProperties> extensions;
};

}  // namespace kesh
