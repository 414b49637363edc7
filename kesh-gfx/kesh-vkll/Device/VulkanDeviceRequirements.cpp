/*
 * Merges, strips and lists what a device must offer and what it may use. Callers first collect
 * names and feature structures; the two strip methods then cut the desired part down to what one
 * device offers, and the Build methods turn the remainder into the lists and the chain for device
 * creation. Building before stripping would let unsupported desired entries through. Feature
 * structures are matched by sType and merged as raw bytes after their common header.
 */
#include "kesh-gfx/kesh-vkll/Device/VulkanDeviceRequirements.h"

#include "kesh-gfx/kesh-vkll/Device/RequirementNames.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace kesh {

namespace FeatureBits {

namespace {

// sType and pNext: a merge never touches them.
constexpr size_t kHeaderSize = sizeof(vk::BaseInStructure);

template <typename Combine>
void CombineMembers(void* into, void const* from, size_t size, Combine const& combine) {
    // Working on bytes gives the same result as working on whole VkBool32 values, since AND and OR
    // carry nothing between bytes. A desired 1 ANDed with a supported 0 gives 0, and ORed with it
    // stays 1. A size no larger than the header changes nothing.
    auto* target = static_cast<uint8_t*>(into);
    auto const* source = static_cast<uint8_t const*>(from);
    for (size_t i = kHeaderSize; i < size; ++i)
        target[i] = combine(target[i], source[i]);
}

}  // namespace

void Or(void* into, void const* from, size_t size) {
    CombineMembers(into, from, size, [](uint8_t a, uint8_t b) { return static_cast<uint8_t>(a | b); });
}

void And(void* into, void const* from, size_t size) {
    CombineMembers(into, from, size, [](uint8_t a, uint8_t b) { return static_cast<uint8_t>(a & b); });
}

void AbortOnSecondExtension(vk::StructureType type, String const& first, char const* second) {
    std::fprintf(stderr, "Desired feature structure %s is tied to extension '%s' and cannot be tied to '%s' too.\n",
                 vk::to_string(type).c_str(), first.GetCString(), second);
    std::abort();
}

}  // namespace FeatureBits

void VulkanDeviceRequirements::RequireExtension(char const* name) {
    // Together with the check in DesireExtension this keeps a name in one of the two lists at
    // most, whichever method is called first, so the enabled list doesn't name it twice.
    RequirementNames::AddUnique(requiredExtensions, name);
    RequirementNames::Remove(desiredExtensions, name);
}

void VulkanDeviceRequirements::DesireExtension(char const* name) {
    if (!RequirementNames::Contains(requiredExtensions, name))
        RequirementNames::AddUnique(desiredExtensions, name);
}

void VulkanDeviceRequirements::StripUnsupportedOptionalRequirements(
    ArrayProxy<vk::LayerProperties const> layers, ArrayProxy<vk::ExtensionProperties const> extensions) {
    RequirementNames::KeepOffered(desiredLayers, [&](std::string_view name) {
        return std::any_of(layers.begin(), layers.end(), [&](vk::LayerProperties const& layer) {
            return RequirementNames::View(layer.layerName) == name;
        });
    });
    RequirementNames::KeepOffered(desiredExtensions, [&](std::string_view name) {
        return std::any_of(extensions.begin(), extensions.end(), [&](vk::ExtensionProperties const& extension) {
            return RequirementNames::View(extension.extensionName) == name;
        });
    });

    // From the last entry to the first, so erasing keeps the walk's place. An extension
    // that became required counts as gone too: its structure belongs in the required chain.
    for (size_t i = featureExtensions.size(); i-- > 0;) {
        if (RequirementNames::Contains(desiredExtensions, featureExtensions[i].extension.GetView()))
            continue;
        // The structure goes together with its tie. If the tie stayed behind, a later
        // DesireFeatures of that type could be stopped over an extension that no longer counts.
        desiredFeatures.RemoveStruct(featureExtensions[i].structureType);
        featureExtensions.erase(featureExtensions.begin() + static_cast<std::ptrdiff_t>(i));
    }
}

void VulkanDeviceRequirements::StripUnsupportedOptionalFeatures(FeatureChain const& supported) {
    desiredFeatures.ForEachEntry([&](FeatureChain::Entry const& desired) {
        if (desired.separatelyHeld)
            return;
        std::optional<FeatureChain::ConstEntry> offered = supported.FindEntry(desired.structure->sType);
        // The smaller of both sizes bounds the merge, so neither structure is read or written past
        // its end.
        if (offered)
            FeatureBits::And(desired.structure, offered->structure, std::min(desired.size, offered->size));
    });
}

std::vector<char const*> VulkanDeviceRequirements::BuildEnabledLayersList() const {
    return RequirementNames::Build(requiredLayers, desiredLayers);
}

std::vector<char const*> VulkanDeviceRequirements::BuildEnabledExtensionsList() const {
    return RequirementNames::Build(requiredExtensions, desiredExtensions);
}

VulkanDeviceRequirements::FeatureChain VulkanDeviceRequirements::BuildEnabledFeaturesChain() const {
    // Works on a copy, so the ORs below don't reach requiredFeatures. With member A required and
    // member B desired in one structure type, the copy ends up with both set.
    FeatureChain result = requiredFeatures;
    // The root is merged this way too.
    result.ForEachEntry([&](FeatureChain::Entry const& enabled) {
        if (enabled.separatelyHeld)
            return;
        std::optional<FeatureChain::ConstEntry> desired = desiredFeatures.FindEntry(enabled.structure->sType);
        if (desired)
            FeatureBits::Or(enabled.structure, desired->structure, std::min(enabled.size, desired->size));
    });
    // Adds the types that the first pass couldn't merge because the required chain lacks them. The
    // lookup prevents a second structure of the same sType, which Vulkan forbids in one pNext
    // chain.
    desiredFeatures.ForEachEntry([&](FeatureChain::ConstEntry const& desired) {
        if (!result.FindEntry(desired.structure->sType))
            result.AddStruct(desired.structure, desired.size);
    });
    return result;
}

}  // namespace kesh
