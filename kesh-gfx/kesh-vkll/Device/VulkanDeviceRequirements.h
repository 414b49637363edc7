#pragma once

#include "kesh-core/ArrayProxy.h"
#include "kesh-core/String.h"
#include "kesh-gfx/kesh-vkll/Utils/AnonymousStructureChain.h"

#include <vulkan/vulkan.hpp>

#include <vector>

namespace kesh {

// Feature structures are a header followed by VkBool32 members. These combine the members
// of two structures of one type over `size` bytes and leave the header as it is.
namespace FeatureBits {
void Or(void* into, void const* from, size_t size);
void And(void* into, void const* from, size_t size);
// Stops the program: one feature structure type was desired for two extensions.
[[noreturn]] void AbortOnSecondExtension(vk::StructureType type, String const& first, char const* second);
}  // namespace FeatureBits

// What a device must offer (required) and may use (desired): queue capabilities, layers,
// extensions and two chains of feature structures. Device opening takes a copy, strips the
// desired entries the device lacks and keeps what remains, so that the kept copy says what
// was enabled. A desired feature structure tied to an extension lives only while that
// extension stays desired. A value: copied and moved member by member. One thread at a time.
struct VulkanDeviceRequirements {
    using FeatureChain = AnonymousStructureChain<vk::PhysicalDeviceFeatures2>;

    struct FeatureExtension {
        String extension;
        vk::StructureType structureType;
    };

    // Appends to the required extensions unless there, and takes the name off the desired.
    void RequireExtension(char const* name);
    // Appends to the desired extensions unless the name is required or desired already.
    void DesireExtension(char const* name);

    // Adds the unlinked structure to the required chain, or ORs it into the one there.
    template <typename S>
    void RequireFeatures(S const& features);
    // The same on the desired chain; a new structure is tied to `extension` (which the
    // caller desires itself). Tying one structure type to two extensions stops the program.
    template <typename S>
    void DesireFeatures(S const& features, char const* extension);

    // Keeps the desired layers and extensions that are offered, in their order, then drops
    // the desired feature structures whose extension is no longer desired. Silent.
    void StripUnsupportedOptionalRequirements(ArrayProxy<vk::LayerProperties const> layers,
                                              ArrayProxy<vk::ExtensionProperties const> extensions);
    // ANDs every desired feature structure of the buffer with the one of its type in
    // `supported` (a chain the device filled); a type `supported` lacks stays as it is.
    void StripUnsupportedOptionalFeatures(FeatureChain const& supported);

    // Every required name, then every desired one; the pointers point into these lists.
    std::vector<char const*> BuildEnabledLayersList() const;
    std::vector<char const*> BuildEnabledExtensionsList() const;
    // A new, unlinked chain: the required structures with the desired members ORed in, and
    // the structures only desired as separately held ones. Both chains stay unchanged.
    FeatureChain BuildEnabledFeaturesChain() const;

    // True when every member set in `wanted` (unlinked) is set in the required or the
    // desired structure of its type; an absent structure counts as all false.
    template <typename S>
    bool AreFeaturesEnabled(S const& wanted) const;

    vk::QueueFlags requiredQueueCapabilities;
    std::vector<String> requiredLayers;
    std::vector<String> desiredLayers;
    std::vector<String> requiredExtensions;
    std::vector<String> desiredExtensions;
    FeatureChain requiredFeatures;
    FeatureChain desiredFeatures;
    std::vector<FeatureExtension> featureExtensions;
};

template <typename S>
void VulkanDeviceRequirements::RequireFeatures(S const& features) {
    if (S* held = requiredFeatures.GetStruct<S>()) {
        FeatureBits::Or(held, &features, sizeof(S));
        return;
    }
    requiredFeatures.AddStruct(features);
}

template <typename S>
void VulkanDeviceRequirements::DesireFeatures(S const& features, char const* extension) {
    if (S* held = desiredFeatures.GetStruct<S>()) {
        for (FeatureExtension const& entry : featureExtensions) {
            if (entry.structureType == S::structureType && entry.extension != extension)
                FeatureBits::AbortOnSecondExtension(S::structureType, entry.extension, extension);
        }
        FeatureBits::Or(held, &features, sizeof(S));
        return;
    }
    if (desiredFeatures.AddStruct(features))
        featureExtensions.push_back({String(extension), S::structureType});
}

template <typename S>
bool VulkanDeviceRequirements::AreFeaturesEnabled(S const& wanted) const {
    S enabled{};
    if (S const* required = requiredFeatures.GetStruct<S>())
        FeatureBits::Or(&enabled, required, sizeof(S));
    if (S const* desired = desiredFeatures.GetStruct<S>())
        FeatureBits::Or(&enabled, desired, sizeof(S));
    FeatureBits::And(&enabled, &wanted, sizeof(S));
    // Vulkan-Hpp compares member by member, so padding bytes never count.
    return enabled == wanted;
}

}  // namespace kesh
