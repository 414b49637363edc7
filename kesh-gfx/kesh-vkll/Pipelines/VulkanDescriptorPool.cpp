/*
 * Creates Vulkan descriptor pools and allocates sets from them while counting descriptors and sets
 * by the caller's own figures. HasRoomFor answers from those counters, CreateSet raises them after
 * the driver has agreed, and Reset returns them to zero. The table from GetEntries ties each count
 * to its Vulkan type, so creation, counting and checking all walk the same list.
 */
#include "kesh-gfx/kesh-vkll/Pipelines/VulkanDescriptorPool.h"

#include "kesh-core/Logging/Logger.h"
#include "kesh-gfx/kesh-vkll/Device/VulkanLogicalDevice.h"

#include <boost/container/static_vector.hpp>

namespace kesh {

std::array<VulkanDescriptorSet::Sizes::Entry, 12> const& VulkanDescriptorSet::Sizes::GetEntries() {
    using T = vk::DescriptorType;
    // Member pointers let callers loop over the counts with sizes.*entry.count. A new descriptor
    // type needs a field, a row here and a larger array size, and Create's static_vector must grow
    // with them.
    static std::array<Entry, 12> const entries{{
        {&Sizes::sampler, T::eSampler},
        {&Sizes::combinedImageSampler, T::eCombinedImageSampler},
        {&Sizes::sampledImage, T::eSampledImage},
        {&Sizes::storageImage, T::eStorageImage},
        {&Sizes::uniformTexelBuffer, T::eUniformTexelBuffer},
        {&Sizes::storageTexelBuffer, T::eStorageTexelBuffer},
        {&Sizes::uniformBuffer, T::eUniformBuffer},
        {&Sizes::storageBuffer, T::eStorageBuffer},
        {&Sizes::uniformBufferDynamic, T::eUniformBufferDynamic},
        {&Sizes::storageBufferDynamic, T::eStorageBufferDynamic},
        {&Sizes::inputAttachment, T::eInputAttachment},
        {&Sizes::accelerationStructure, T::eAccelerationStructureKHR},
    }};
    return entries;
}

std::unique_ptr<VulkanDescriptorPool> VulkanDescriptorPool::Create(VulkanLogicalDevice const& device,
                                                                   VulkanDescriptorSet::Sizes const& sizes,
                                                                   uint64_t maxSets, bool freeDescriptorSet) {
    boost::container::static_vector<vk::DescriptorPoolSize, 12> poolSizes;
    for (VulkanDescriptorSet::Sizes::Entry const& entry : VulkanDescriptorSet::Sizes::GetEntries()) {
        // Vulkan requires each pool size to be above zero, so types with no descriptors are left
        // out.
        if (sizes.*entry.count != 0)
            poolSizes.emplace_back(entry.type, sizes.*entry.count);
    }
    // Vulkan allows single sets to be freed only from a pool made with this flag; resetting the
    // whole pool works without it.
    vk::DescriptorPoolCreateFlags const flags =
        freeDescriptorSet ? vk::DescriptorPoolCreateFlagBits::eFreeDescriptorSet : vk::DescriptorPoolCreateFlags();
    vk::DescriptorPoolCreateInfo const info(flags, static_cast<uint32_t>(maxSets),
                                            static_cast<uint32_t>(poolSizes.size()), poolSizes.data());
    // The constructor is private, which rules out make_unique. The object exists before the driver
    // call so that the handle is written straight into its owner.
    std::unique_ptr<VulkanDescriptorPool> created(new VulkanDescriptorPool(device, sizes, maxSets));
    vk::Result const result = device.device.createDescriptorPool(&info, nullptr, &created->pool, device.GetDispatcher());
    if (result != vk::Result::eSuccess) {
        // Cleared so that the destructor, which runs on return, doesn't destroy a pool that was
        // never made.
        created->pool = nullptr;
        Logger::Instance().Print(LogLevel::Error, "Failed creating VulkanDescriptorPool with creation flags ",
                                 vk::to_string(flags), ", error: ", vk::to_string(result));
        return nullptr;
    }
    return created;
}

VulkanDescriptorPool::~VulkanDescriptorPool() {
    if (pool)
        device.device.destroyDescriptorPool(pool, nullptr, device.GetDispatcher());
}

std::unique_ptr<VulkanDescriptorSet> VulkanDescriptorPool::CreateSet(VulkanDescriptorSet::CreateInfo const& info) {
    vk::DescriptorSetAllocateInfo allocateInfo(pool, 1, &info.layout);
    // Declared outside the branch because allocateInfo may point to it until the allocation call
    // is done.
    vk::DescriptorSetVariableDescriptorCountAllocateInfo variableCount;
    if (info.variableDescriptorCount) {
        variableCount.descriptorSetCount = 1;
        variableCount.pDescriptorCounts = &*info.variableDescriptorCount;
        allocateInfo.pNext = &variableCount;
    }
    vk::DescriptorSet set;
    vk::Result const result = device.device.allocateDescriptorSets(&allocateInfo, &set, device.GetDispatcher());
    if (result != vk::Result::eSuccess) {
        Logger::Instance().Print(LogLevel::Error, "Failed creating descriptor set, error: ", vk::to_string(result));
        return nullptr;
    }
    // Adds what the request states, not what the layout really takes, so HasRoomFor is only as
    // exact as info.sizes.
    for (VulkanDescriptorSet::Sizes::Entry const& entry : VulkanDescriptorSet::Sizes::GetEntries())
        used.*entry.count += info.sizes.*entry.count;
    ++usedSets;
    return std::make_unique<VulkanDescriptorSet>(device, set);
}

bool VulkanDescriptorPool::HasRoomFor(VulkanDescriptorSet::Sizes const& request) const {
    // The set limit is separate from the descriptors: a pool with plenty of them left is still
    // full once it has given maxSets sets.
    if (usedSets >= maxSets)
        return false;
    // Compared with what is left rather than by adding to what is used, which could wrap
    // around 32 bits and let a huge request through.
    for (VulkanDescriptorSet::Sizes::Entry const& entry : VulkanDescriptorSet::Sizes::GetEntries()) {
        // CreateSet doesn't check for room, so used may exceed capacity; left is then 0 instead of
        // a wrapped difference. With 90 of 100 used, 10 are left and a request for 11 is refused.
        // Adding 4294967290 to 90 would have wrapped to 84 and passed.
        uint32_t const left = used.*entry.count < capacity.*entry.count ? capacity.*entry.count - used.*entry.count : 0;
        if (request.*entry.count > left)
            return false;
    }
    return true;
}

bool VulkanDescriptorPool::Reset() {
    // Called through the dispatcher's C function, which hands back the result code to check.
    vk::Result const result = static_cast<vk::Result>(device.GetDispatcher().vkResetDescriptorPool(
        static_cast<VkDevice>(device.device), static_cast<VkDescriptorPool>(pool), 0));
    if (result != vk::Result::eSuccess) {
        Logger::Instance().Print(LogLevel::Error, "Failed resetting descriptor pool, error: ", vk::to_string(result));
        return false;
    }
    // From here on, sets handed out earlier are invalid, though their VulkanDescriptorSet objects
    // still hold the old handles.
    used = {};
    usedSets = 0;
    return true;
}

}  // namespace kesh
