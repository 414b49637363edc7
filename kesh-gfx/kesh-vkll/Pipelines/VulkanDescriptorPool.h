#pragma once

#include <vulkan/vulkan.hpp>

#include <array>
#include <cstdint>
#include <memory>
#include <optional>

namespace kesh {

class VulkanLogicalDevice;

// One descriptor set, valid until the pool it came from is reset; destroying this object
// does not free the set.
class VulkanDescriptorSet {
public:
    // Descriptor counts, one per descriptor type.
    struct Sizes {
        // Each count's member and its Vulkan descriptor type, in the order of the fields.
        struct Entry {
            uint32_t Sizes::*count;
            vk::DescriptorType type;
        };
        static std::array<Entry, 12> const& GetEntries();

        bool operator==(Sizes const& other) const = default;

        uint32_t sampler = 0;
        uint32_t combinedImageSampler = 0;
        uint32_t sampledImage = 0;
        uint32_t storageImage = 0;
        uint32_t uniformTexelBuffer = 0;
        uint32_t storageTexelBuffer = 0;
        uint32_t uniformBuffer = 0;
        uint32_t storageBuffer = 0;
        uint32_t uniformBufferDynamic = 0;
        uint32_t storageBufferDynamic = 0;
        uint32_t inputAttachment = 0;
        uint32_t accelerationStructure = 0;
    };

    // What a shader program asks of a pool for one of its sets.
    struct CreateInfo {
        vk::DescriptorSetLayout layout;
        // The descriptors the set takes from its pool.
        Sizes sizes;
        // The count of the layout's variable-count binding, when it has one.
        std::optional<uint32_t> variableDescriptorCount;
    };

    VulkanDescriptorSet(VulkanLogicalDevice const& owner, vk::DescriptorSet handle) : device(owner), set(handle) {}
    VulkanDescriptorSet(VulkanDescriptorSet const&) = delete;
    VulkanDescriptorSet& operator=(VulkanDescriptorSet const&) = delete;

    VulkanLogicalDevice const& device;
    vk::DescriptorSet set;
};

// A descriptor pool that counts what it handed out, so that whether a request fits is known
// without asking the driver. Not locked: within the per-thread pool-pool each pool serves one
// thread.
class VulkanDescriptorPool {
public:
    // A pool for `maxSets` sets holding the given descriptors. Empty, after an error line,
    // when the driver refuses.
    static std::unique_ptr<VulkanDescriptorPool> Create(VulkanLogicalDevice const& device,
                                                        VulkanDescriptorSet::Sizes const& sizes, uint64_t maxSets,
                                                        bool freeDescriptorSet);

    ~VulkanDescriptorPool();
    VulkanDescriptorPool(VulkanDescriptorPool const&) = delete;
    VulkanDescriptorPool& operator=(VulkanDescriptorPool const&) = delete;

    // Allocates without checking HasRoomFor; the counters grow only on success. Empty, after
    // an error line, when the driver refuses.
    std::unique_ptr<VulkanDescriptorSet> CreateSet(VulkanDescriptorSet::CreateInfo const& info);
    // Whether one more set with these descriptors fits. A request with no descriptors still
    // takes one set.
    bool HasRoomFor(VulkanDescriptorSet::Sizes const& request) const;
    // Frees every set of the pool and zeroes the counters; false, after an error line, when
    // the driver refuses (the counters stay then).
    bool Reset();

    VulkanLogicalDevice const& device;
    vk::DescriptorPool pool;
    VulkanDescriptorSet::Sizes capacity;
    VulkanDescriptorSet::Sizes used;
    uint64_t maxSets;
    uint64_t usedSets = 0;

private:
    VulkanDescriptorPool(VulkanLogicalDevice const& owner, VulkanDescriptorSet::Sizes const& sizes, uint64_t sets)
        : device(owner), capacity(sizes), maxSets(sets) {}
};

}  // namespace kesh
