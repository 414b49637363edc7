/*
 * Edits and flattens the layer and extension names that go into instance creation. The strip has
 * to run before the two build calls, because those take no list of offered names and so can't
 * leave out an unsupported one.
 */
#include "kesh-gfx/kesh-vkll/Device/VulkanInstanceRequirements.h"

#include "kesh-gfx/kesh-vkll/Device/RequirementNames.h"

#include <algorithm>

namespace kesh {

void VulkanInstanceRequirements::RequireExtension(char const* name) {
    RequirementNames::AddUnique(requiredExtensions, name);
    // Keeps a name from standing in both lists, which the built list, required names then desired
    // ones, would otherwise show twice.
    RequirementNames::Remove(desiredExtensions, name);
}

void VulkanInstanceRequirements::StripUnsupportedOptionalRequirements(
    std::vector<VulkanLayer> const& layers, std::vector<vk::ExtensionProperties> const& extensions) {
    RequirementNames::KeepOffered(desiredLayers, [&](std::string_view name) {
        return std::any_of(layers.begin(), layers.end(), [&](VulkanLayer const& layer) {
            // Offered and desired names match by their text, not by pointer.
            return RequirementNames::View(layer.properties.layerName) == name;
        });
    });
    RequirementNames::KeepOffered(desiredExtensions, [&](std::string_view name) {
        return std::any_of(extensions.begin(), extensions.end(), [&](vk::ExtensionProperties const& extension) {
            return RequirementNames::View(extension.extensionName) == name;
        });
    });
}

std::vector<char const*> VulkanInstanceRequirements::BuildEnabledLayersList() const {
    return RequirementNames::Build(requiredLayers, desiredLayers);
}

std::vector<char const*> VulkanInstanceRequirements::BuildEnabledExtensionsList() const {
    return RequirementNames::Build(requiredExtensions, desiredExtensions);
}

}  // namespace kesh
