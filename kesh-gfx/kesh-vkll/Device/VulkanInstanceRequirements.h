#pragma once

#include "kesh-core/String.h"
#include "kesh-gfx/kesh-vkll/Device/VulkanLayer.h"

#include <vulkan/vulkan.hpp>

#include <vector>

namespace kesh {

// The layers and extensions an instance needs (required) or can use (desired). Instance
// creation strips the desired entries the platform lacks; a missing required entry fails
// the creation. The system adds only required extensions; the other lists are filled by
// their owner directly. A value: copied and moved member by member.
struct VulkanInstanceRequirements {
    // Appends the name to the required extensions unless it is there, and takes it off the
    // desired ones either way.
    void RequireExtension(char const* name);

    // Keeps only the desired layers and extensions that are offered, in their order; the
    // required lists stay as they are. Silent.
    void StripUnsupportedOptionalRequirements(std::vector<VulkanLayer> const& layers,
                                              std::vector<vk::ExtensionProperties> const& extensions);

    // Every required name, then every desired one. The pointers point into these lists and
    // stay valid while the requirements live unchanged.
    std::vector<char const*> BuildEnabledLayersList() const;
    std::vector<char const*> BuildEnabledExtensionsList() const;

    std::vector<String> requiredLayers;
    std::vector<String> desiredLayers;
    std::vector<String> requiredExtensions;
    std::vector<String> desiredExtensions;
};

}  // namespace kesh
