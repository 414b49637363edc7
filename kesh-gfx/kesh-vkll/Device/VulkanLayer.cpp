/*
 * Asks the Vulkan loader for its instance layers and, layer by layer, for the extensions each
 * provides, logging as it goes. EnumerateLayers first makes sure the loader is open, then fetches
 * the layer properties, then runs EnumerateLayerExtensions on each entry. A single refusal at any
 * stage gives up the whole result, so a returned list is complete, though possibly empty.
 */
#include "kesh-gfx/kesh-vkll/Device/VulkanLayer.h"

#include "kesh-core/Logging/ScopedLog.h"
#include "kesh-gfx/kesh-vkll/Device/RequirementNames.h"
#include "kesh-gfx/kesh-vkll/Device/VulkanEnumeration.h"
#include "kesh-gfx/kesh-vkll/Device/VulkanLoader.h"

namespace kesh {

namespace {

// The extensions of one layer, logged under a scope of their own; false when Vulkan
// refused them.
bool EnumerateLayerExtensions(Logger& logger, VulkanLayer& layer) {
    ScopedLog scope(logger, LogLevel::Info, "Enumerating layer extensions");
    vk::Result const result = VulkanEnumeration::FetchAll(layer.extensions, [&](uint32_t* count, vk::ExtensionProperties* items) {
        // The layer name limits the query to this layer's extensions; a null name would list those
        // of the loader and its implicit layers instead.
        return vk::enumerateInstanceExtensionProperties(layer.properties.layerName.data(), count, items,
                                                        VULKAN_HPP_DEFAULT_DISPATCHER);
    });
    if (result != vk::Result::eSuccess) {
        scope.Close(LogLevel::Error, "Enumeration failed");
        return false;
    }
    if (layer.extensions.empty())
        logger.Print(LogLevel::Info, "Layer has no supported extensions");
    else
        VulkanEnumeration::LogExtensions(logger, layer.extensions);
    scope.Close(LogLevel::Info, "Layer extension enumeration completed");
    return true;
}

}  // namespace

std::optional<std::vector<VulkanLayer>> VulkanLayer::EnumerateLayers(Logger& logger) {
    ScopedLog scope(logger, LogLevel::Info, "Enumerating instance layers");
    // Comes before the first enumeration because the default dispatcher has no commands to call
    // until Load has filled it. Load returns only a bool, so the logged result code is chosen
    // here.
    if (!VulkanLoader::Load()) {
        scope.Close(LogLevel::Error, "Enumeration failed, error: ", vk::to_string(vk::Result::eErrorInitializationFailed));
        return std::nullopt;
    }

    std::vector<vk::LayerProperties> properties;
    vk::Result const result = VulkanEnumeration::FetchAll(properties, [](uint32_t* count, vk::LayerProperties* items) {
        return vk::enumerateInstanceLayerProperties(count, items, VULKAN_HPP_DEFAULT_DISPATCHER);
    });
    if (result != vk::Result::eSuccess) {
        scope.Close(LogLevel::Error, "Enumeration failed, error: ", vk::to_string(result));
        return std::nullopt;
    }

    std::vector<VulkanLayer> layers;
    if (properties.empty()) {
        logger.Print(LogLevel::Info, "No supported layers were found");
    } else {
        ScopedLog listScope(logger, LogLevel::Info, "Supported Layers (", properties.size(), "):");
        layers.reserve(properties.size());
        for (size_t i = 0; i < properties.size(); ++i) {
            VulkanLayer layer{properties[i], {}};
            ScopedLog layerScope(logger, LogLevel::Info, "Layer ", i, ": ",
                                 RequirementNames::View(layer.properties.layerName),
                                 " (version: ", layer.properties.specVersion, ")");
            logger.Print(LogLevel::Info, RequirementNames::View(layer.properties.description));
            // Leaving here drops the layers already gathered and skips the completion line below;
            // the cause was logged in the inner scope.
            if (!EnumerateLayerExtensions(logger, layer))
                return std::nullopt;
            layers.push_back(std::move(layer));
        }
    }
    scope.Close(LogLevel::Info, "Instance layer enumeration completed");
    return layers;
}

}  // namespace kesh
