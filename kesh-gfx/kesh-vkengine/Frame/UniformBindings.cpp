/*
 * Turns a table of shader resources, kept by set and binding number, into the figures needed to
 * allocate descriptor sets. The setters fill the table; the counting methods then read it to tell
 * how many sets are in use, how many descriptors of each type a set takes and how long its
 * variably sized binding is. The element type held by a binding decides which count its list
 * length goes to. Nothing is cached, so a result holds until the table is next changed.
 */
#include "kesh-gfx/kesh-vkengine/Frame/UniformBindings.h"

#include "kesh-core/Logging/Logger.h"

namespace kesh {

namespace {

using Sizes = VulkanDescriptorSet::Sizes;

// The count each kind adds to, by kind; none for an empty binding.
constexpr std::array<uint32_t Sizes::*, std::variant_size_v<UniformBindings::Binding>> kCountOfKind{
    nullptr,
    &Sizes::combinedImageSampler,
    &Sizes::sampledImage,
    &Sizes::sampler,
    &Sizes::uniformBuffer,
    &Sizes::uniformBuffer,
    &Sizes::storageBuffer,
    &Sizes::storageBuffer,
    &Sizes::storageImage,
    &Sizes::accelerationStructure,
};

}  // namespace

bool UniformBindings::SetBinding(unsigned long set, unsigned long binding, ImageHandle const& image,
                                 SamplerState const& sampler) {
    CombinedImageSampler const element{image, sampler};
    return Assign(set, binding, ArrayProxy<CombinedImageSampler const>(element));
}

bool UniformBindings::SetBinding(unsigned long set, unsigned long binding, StorageImageHandle const& image,
                                 SamplerState const& sampler) {
    CombinedImageSampler const element{image, sampler};
    return Assign(set, binding, ArrayProxy<CombinedImageSampler const>(element));
}

size_t UniformBindings::GetLength(Binding const& binding) {
    return std::visit(
        [](auto const& list) -> size_t {
            if constexpr (std::is_same_v<std::decay_t<decltype(list)>, std::monostate>)
                return 0;
            else
                return list.size();
        },
        binding);
}

unsigned long UniformBindings::GetNumUsedSets() const {
    // The counter stays one above the index, so this unsigned countdown ends at 0 without
    // wrapping. With only set 2 filled it returns 3, which counts the empty sets 0 and 1 as well.
    for (unsigned long set = kNumSets; set > 0; --set) {
        for (Binding const& binding : bindings[set - 1]) {
            if (GetKind(binding) != Kind::Empty)
                return set;
        }
    }
    return 0;
}

std::optional<VulkanDescriptorSet::Sizes> UniformBindings::CalculateSetSizes(unsigned long set) const {
    if (set >= kNumSets)
        return std::nullopt;
    Sizes sizes;
    for (Binding const& binding : bindings[set]) {
        // The pointer is null only for an empty binding. Two combined image samplers in one
        // binding and one streamed uniform region in another add 2 to combinedImageSampler and 1
        // to uniformBuffer.
        if (uint32_t Sizes::*count = kCountOfKind[binding.index()])
            sizes.*count += static_cast<uint32_t>(GetLength(binding));
    }
    return sizes;
}

std::optional<uint32_t> UniformBindings::CalculateVariableDescriptorCount(unsigned long set, uint32_t maximum) const {
    size_t count = 0;
    for (unsigned long binding = kNumBindings; binding > 0; --binding) {
        if (GetKind(bindings[set][binding - 1]) != Kind::Empty) {
            // A list without elements is still not an empty binding, so it ends the search with a
            // count of 0.
            count = GetLength(bindings[set][binding - 1]);
            break;
        }
    }
    // Compared at full width, so the narrowing cast below cannot lose bits.
    if (count > maximum) {
        Logger::Instance().Print(LogLevel::Error, "Failed binding uniforms. Cannot fit ", count,
                                 " descriptors in variably sized binding with maximum size ", maximum, ".");
        return std::nullopt;
    }
    return static_cast<uint32_t>(count);
}

}  // namespace kesh
