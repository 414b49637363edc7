#pragma once

#include "kesh-core/ArrayProxy.h"
#include "kesh-gfx/kesh-vkengine/Frame/StreamedRegion.h"
#include "kesh-gfx/kesh-vkengine/Handle.h"
#include "kesh-gfx/kesh-vkll/Pipelines/VulkanDescriptorPool.h"
#include "kesh-gfx/kesh-vkll/Utils/SamplerState.h"

#include <boost/container/small_vector.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <variant>

namespace kesh {

// An image read through a sampler: one element of a combined image-sampler binding.
struct CombinedImageSampler {
    std::variant<ImageHandle, StorageImageHandle> image;
    SamplerState sampler;
};

// The shader resources of one draw, by descriptor set (below 4) and binding number (below 8):
// each binding empty or a list of elements of one kind, whose length is the binding's
// descriptor count. Built by the draw code, usually on the stack, and handed to
// PassProcessor::BindUniforms. Copies hold their own references to the handles in the lists.
class UniformBindings {
public:
    static constexpr unsigned long kNumSets = 4;
    static constexpr unsigned long kNumBindings = 8;

    // One element inline: a binding usually holds one image or one region.
    template <typename T>
    using List = boost::container::small_vector<T, 1>;

    // What a binding holds; the alternatives are in the order of Kind.
    using Binding =
        std::variant<std::monostate, List<CombinedImageSampler>, List<ImageHandle>, List<SamplerState>,
                     List<UniformHandle>, List<StreamedUniforms>, List<StorageBufferHandle>, List<StreamedStorage>,
                     List<StorageImageHandle>, List<TLASHandle>>;
    enum class Kind : size_t {
        Empty = 0,
        CombinedImageSamplers,
        SampledImages,
        Samplers,
        UniformBuffers,
        StreamedUniformRegions,
        StorageBuffers,
        StreamedStorageRegions,
        StorageImages,
        AccelerationStructures,
    };

    // Each replaces what the binding held by copies of the given elements and returns true;
    // false, with nothing changed, for a set of 4 or more or a binding of 8 or more. The first
    // two make a combined image sampler of one element. A list may be empty, which makes a
    // binding BindUniforms refuses.
    bool SetBinding(unsigned long set, unsigned long binding, ImageHandle const& image, SamplerState const& sampler);
    bool SetBinding(unsigned long set, unsigned long binding, StorageImageHandle const& image,
                    SamplerState const& sampler);
    bool SetBinding(unsigned long set, unsigned long binding, ArrayProxy<CombinedImageSampler const> elements) {
        return Assign(set, binding, elements);
    }
    bool SetBinding(unsigned long set, unsigned long binding, ArrayProxy<ImageHandle const> images) {
        return Assign(set, binding, images);
    }
    bool SetBinding(unsigned long set, unsigned long binding, ArrayProxy<SamplerState const> samplers) {
        return Assign(set, binding, samplers);
    }
    bool SetBinding(unsigned long set, unsigned long binding, ArrayProxy<UniformHandle const> buffers) {
        return Assign(set, binding, buffers);
    }
    bool SetBinding(unsigned long set, unsigned long binding, ArrayProxy<StreamedUniforms const> regions) {
        return Assign(set, binding, regions);
    }
    bool SetBinding(unsigned long set, unsigned long binding, ArrayProxy<StorageBufferHandle const> buffers) {
        return Assign(set, binding, buffers);
    }
    bool SetBinding(unsigned long set, unsigned long binding, ArrayProxy<StreamedStorage const> regions) {
        return Assign(set, binding, regions);
    }
    bool SetBinding(unsigned long set, unsigned long binding, ArrayProxy<StorageImageHandle const> images) {
        return Assign(set, binding, images);
    }
    bool SetBinding(unsigned long set, unsigned long binding, ArrayProxy<TLASHandle const> structures) {
        return Assign(set, binding, structures);
    }

    // Only below 4 and 8.
    Binding const& GetBinding(unsigned long set, unsigned long binding) const { return bindings[set][binding]; }
    static Kind GetKind(Binding const& binding) { return static_cast<Kind>(binding.index()); }
    // The list's length; 0 for an empty binding.
    static size_t GetLength(Binding const& binding);

    // One more than the highest set with a binding that is not empty; 0 when all are empty.
    unsigned long GetNumUsedSets() const;
    // The descriptors the set's bindings take, by descriptor type: kinds 4 and 5 count as
    // uniform buffers, 6 and 7 as storage buffers, 8 as storage images. Empty for a set of 4
    // or more.
    std::optional<VulkanDescriptorSet::Sizes> CalculateSetSizes(unsigned long set) const;
    // The count of the set's variably sized binding, whose layout allows at most `maximum`:
    // the length of the set's highest-numbered binding that is not empty (0 when all are).
    // Empty, after an error line, when that exceeds the maximum. Only for sets below 4.
    std::optional<uint32_t> CalculateVariableDescriptorCount(unsigned long set, uint32_t maximum) const;

private:
    template <typename T>
    bool Assign(unsigned long set, unsigned long binding, ArrayProxy<T const> elements) {
        if (set >= kNumSets || binding >= kNumBindings)
            return false;
        bindings[set][binding].template emplace<List<T>>(elements.begin(), elements.end());
        return true;
    }

    std::array<std::array<Binding, kNumBindings>, kNumSets> bindings;
};

}  // namespace kesh
