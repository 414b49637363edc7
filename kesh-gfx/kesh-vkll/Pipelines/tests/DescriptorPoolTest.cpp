// Descriptor pools and the per-thread pool of pools on lavapipe.
#include "kesh-gfx/kesh-vkll/Pipelines/PerThreadDescriptorPoolPool.h"
#include "kesh-gfx/kesh-vkll/Pipelines/VulkanDescriptorPool.h"

#include "kesh-core/tests/LogCapture.h"
#include "kesh-gfx/kesh-vkll/Device/tests/VulkanTestInstance.h"
#include "kesh-gfx/kesh-vkll/Pipelines/tests/ValidatedDeviceTest.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace kesh {
namespace {

using test::ScopedDispatchEntry;
using Sizes = VulkanDescriptorSet::Sizes;
using DescriptorPoolTest = test::ValidatedDeviceTest;

// The transient allocator's pool sizes on a device without acceleration structures.
Sizes FramePoolSizes() {
    Sizes sizes;
    sizes.sampler = 1024;
    sizes.combinedImageSampler = 1024;
    sizes.sampledImage = 2048;
    sizes.storageImage = 256;
    sizes.uniformBuffer = 256;
    sizes.storageBuffer = 64;
    return sizes;
}

// Holds a copy of what the last hooked call was given, as the array behind the create info belongs
// to the caller and need not outlive the call.
std::vector<VkDescriptorPoolSize> recordedPoolSizes;
// The driver's entry that RecordPoolSizes passes its call on to. It must be set before the first
// pool is made under that hook, or the hook calls a null pointer.
PFN_vkCreateDescriptorPool realCreateDescriptorPool = nullptr;

VKAPI_ATTR VkResult VKAPI_CALL RecordPoolSizes(VkDevice device, VkDescriptorPoolCreateInfo const* info,
                                               VkAllocationCallbacks const* allocator, VkDescriptorPool* pool) {
    recordedPoolSizes.assign(info->pPoolSizes, info->pPoolSizes + info->poolSizeCount);
    return realCreateDescriptorPool(device, info, allocator, pool);
}

VKAPI_ATTR VkResult VKAPI_CALL FailCreateDescriptorPool(VkDevice, VkDescriptorPoolCreateInfo const*,
                                                        VkAllocationCallbacks const*, VkDescriptorPool*) {
    // Returns without writing the output handle, as a caller must expect from a failing driver.
    return VK_ERROR_OUT_OF_HOST_MEMORY;
}

VKAPI_ATTR VkResult VKAPI_CALL FailAllocateDescriptorSets(VkDevice, VkDescriptorSetAllocateInfo const*, VkDescriptorSet*) {
    return VK_ERROR_OUT_OF_POOL_MEMORY;
}

// Checks the pool's bookkeeping first with a working driver and then with failing ones: the counts
// must follow successful sets only, and a pool that can't be made must leave nothing behind.
TEST_F(DescriptorPoolTest, PoolCountsWhatItHandsOutAndRefusesWhatDoesNotFit) {
    Sizes capacity;
    capacity.uniformBuffer = 4;
    {
        ScopedDispatchEntry create(instance->dispatcher.vkCreateDescriptorPool, &RecordPoolSizes);
        realCreateDescriptorPool = create.original;
        std::unique_ptr<VulkanDescriptorPool> pool = VulkanDescriptorPool::Create(*logicalDevice, capacity, 3, false);
        ASSERT_NE(pool, nullptr);
        // Vulkan doesn't allow a pool size with a count of 0, so the types left at zero in the
        // capacity must not show up here.
        ASSERT_EQ(recordedPoolSizes.size(), 1u) << "only the non-zero counts";
        EXPECT_EQ(recordedPoolSizes[0].type, VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER);
        EXPECT_EQ(recordedPoolSizes[0].descriptorCount, 4u);

        test::TestSetLayout uniforms(*logicalDevice, vk::DescriptorType::eUniformBuffer, 3);
        test::TestSetLayout empty(*logicalDevice, vk::DescriptorType::eUniformBuffer, 0);
        Sizes three;
        three.uniformBuffer = 3;
        ASSERT_TRUE(pool->HasRoomFor(three));
        // The returned set is dropped at the end of this statement, yet the counts below still
        // include it: in this pool a destroyed set gives nothing back, and only Reset does.
        ASSERT_NE(pool->CreateSet({uniforms.layout, three, {}}), nullptr);
        EXPECT_EQ(pool->used, three);
        EXPECT_EQ(pool->usedSets, 1u);

        // One uniform buffer is left. A count that would wrap around 32 bits when added to
        // what is used must not pass for one that fits.
        struct Case {
            char const* name;
            uint32_t uniformBuffers;
            uint32_t samplers;
            bool fits;
        };
        // The third case adds 3 used to UINT32_MAX - 1, which wraps to 1 in 32 bits; compared with
        // the capacity of 4 that would look like a fit. The last case fits because only one of the
        // three sets is taken so far.
        Case const cases[] = {{"what is left", 1, 0, true},
                              {"one more than is left", 2, 0, false},
                              {"a count that wraps past what is used", UINT32_MAX - 1, 0, false},
                              {"a type the pool has none of", 0, 1, false},
                              {"nothing", 0, 0, true}};
        for (Case const& c : cases) {
            SCOPED_TRACE(c.name);
            Sizes request;
            request.uniformBuffer = c.uniformBuffers;
            request.sampler = c.samplers;
            EXPECT_EQ(pool->HasRoomFor(request), c.fits);
        }

        // A set with no descriptors still takes one of the pool's sets.
        ASSERT_NE(pool->CreateSet({empty.layout, {}, {}}), nullptr);
        ASSERT_NE(pool->CreateSet({empty.layout, {}, {}}), nullptr);
        EXPECT_EQ(pool->usedSets, 3u);
        // One uniform buffer is still left, but all three sets are taken, so even a request for
        // nothing has to be refused.
        EXPECT_FALSE(pool->HasRoomFor({}));

        test::LogCapture log;
        {
            ScopedDispatchEntry allocate(instance->dispatcher.vkAllocateDescriptorSets, &FailAllocateDescriptorSets);
            // HasRoomFor has just said no, yet the line expected below carries the hook's error:
            // CreateSet goes to the driver without turning the request down itself.
            EXPECT_EQ(pool->CreateSet({empty.layout, three, {}}), nullptr);
        }
        EXPECT_EQ(pool->usedSets, 3u) << "a failed set counts nothing";
        EXPECT_EQ(pool->used, three);
        ASSERT_TRUE(pool->Reset());
        EXPECT_EQ(pool->used, Sizes{});
        EXPECT_EQ(pool->usedSets, 0u);
        EXPECT_EQ(log.texts, std::vector<std::string>{"Failed creating descriptor set, error: ErrorOutOfPoolMemory"});
    }

    test::LogCapture log;
    ScopedDispatchEntry create(instance->dispatcher.vkCreateDescriptorPool, &FailCreateDescriptorPool);
    // The last argument is true here and false for the pools below, which is why the first
    // expected line names FreeDescriptorSet and the second shows empty flags.
    EXPECT_EQ(VulkanDescriptorPool::Create(*logicalDevice, capacity, 3, true), nullptr);
    PerThreadDescriptorPoolPool pools(*logicalDevice, capacity, false);
    test::TestSetLayout uniform(*logicalDevice, vk::DescriptorType::eUniformBuffer, 1);
    Sizes one;
    one.uniformBuffer = 1;
    EXPECT_EQ(pools.CreateSetForThisThread({uniform.layout, one, {}}), nullptr);
    // A pool that couldn't be made must not be counted, or later requests would be served from one
    // without a handle.
    EXPECT_EQ(pools.GetPoolCountForThisThread(), 0u);
    EXPECT_EQ(log.texts, (std::vector<std::string>{
                             "Failed creating VulkanDescriptorPool with creation flags { FreeDescriptorSet }, error: "
                             "ErrorOutOfHostMemory",
                             "Failed creating VulkanDescriptorPool with creation flags {}, error: ErrorOutOfHostMemory"}));
}

// Follows the number of pools through filling, a second thread, a reset and destruction, to show
// that a reset keeps the pools for reuse while DestroyPools gives them up.
TEST_F(DescriptorPoolTest, EachThreadFillsPoolsOfItsOwnAndResetServesFromTheFirstAgain) {
    PerThreadDescriptorPoolPool pools(*logicalDevice, FramePoolSizes(), false);
    test::TestSetLayout layout(*logicalDevice, vk::DescriptorType::eCombinedImageSampler, 1);
    Sizes one;
    one.combinedImageSampler = 1;
    VulkanDescriptorSet::CreateInfo const info{layout.layout, one, {}};

    // 256 sets take 256 of the first pool's 1024 samplers but all of its sets: the 257th set
    // comes from a second pool.
    std::vector<std::unique_ptr<VulkanDescriptorSet>> sets;
    for (int i = 0; i < 256; ++i)
        sets.push_back(pools.CreateSetForThisThread(info));
    EXPECT_EQ(pools.GetPoolCountForThisThread(), 1u);
    sets.push_back(pools.CreateSetForThisThread(info));
    EXPECT_EQ(pools.GetPoolCountForThisThread(), 2u);
    for (auto const& set : sets)
        ASSERT_NE(set, nullptr);

    // The count is kept per calling thread, so it has to be read inside the other thread. The
    // results go into locals and are checked after the join, which also makes reading them here
    // free of a data race.
    size_t otherThreadPools = 0;
    bool otherThreadGotSet = false;
    std::thread other([&] {
        otherThreadGotSet = pools.CreateSetForThisThread(info) != nullptr;
        otherThreadPools = pools.GetPoolCountForThisThread();
    });
    other.join();
    EXPECT_TRUE(otherThreadGotSet);
    EXPECT_EQ(otherThreadPools, 1u);
    // The other thread's pool must not show up in this thread's count.
    EXPECT_EQ(pools.GetPoolCountForThisThread(), 2u);

    // After the reset the first pool holds 256 sets again; nothing is added or destroyed.
    sets.clear();
    // The sets were dropped just before, because resetting a pool invalidates every set allocated
    // from it.
    pools.ResetAll();
    for (int i = 0; i < 256; ++i)
        sets.push_back(pools.CreateSetForThisThread(info));
    EXPECT_EQ(pools.GetPoolCountForThisThread(), 2u);
    // The first pool has no set left again, so these come from the second one, kept through the
    // reset. The count staying at 2 shows that no third pool was made.
    sets.push_back(pools.CreateSetForThisThread(info));
    sets.push_back(pools.CreateSetForThisThread(info));
    EXPECT_EQ(pools.GetPoolCountForThisThread(), 2u);
    sets.push_back(pools.CreateSetForThisThread(info));
    for (auto const& set : sets)
        ASSERT_NE(set, nullptr);

    pools.DestroyPools();
    // Unlike ResetAll, which left the count at 2.
    EXPECT_EQ(pools.GetPoolCountForThisThread(), 0u);
}

// A request for 65 storage buffers can't fit a pool of 64 however empty it is, so making another
// pool would never help and the request has to be refused beforehand.
TEST_F(DescriptorPoolTest, RequestLargerThanAnEmptyPoolIsRefusedWithoutMakingPools) {
    Sizes poolSizes;
    poolSizes.storageBuffer = 64;
    poolSizes.uniformBuffer = 8;
    PerThreadDescriptorPoolPool pools(*logicalDevice, poolSizes, false);
    test::TestSetLayout layout(*logicalDevice, vk::DescriptorType::eStorageBuffer, 65);
    Sizes tooMany;
    tooMany.storageBuffer = 65;

    test::LogCapture log;
    EXPECT_EQ(pools.CreateSetForThisThread({layout.layout, tooMany, {}}), nullptr);
    // Asked twice to show that the first refusal changes nothing: the same line is logged again
    // and there is still no pool.
    EXPECT_EQ(pools.CreateSetForThisThread({layout.layout, tooMany, {}}), nullptr);
    EXPECT_EQ(pools.GetPoolCountForThisThread(), 0u);
    EXPECT_EQ(log.texts, std::vector<std::string>(2, "Cannot create descriptor set, it needs 65 descriptors of type "
                                                     "StorageBuffer but a pool holds 64."));
}

// One entry per hooked allocation, in call order: the variable count asked for, or UINT32_MAX when
// no count was chained.
std::vector<uint32_t> recordedVariableCounts;

// lavapipe has no variable descriptor counts: the allocation is recorded and answered here.
VKAPI_ATTR VkResult VKAPI_CALL RecordVariableCount(VkDevice, VkDescriptorSetAllocateInfo const* info,
                                                   VkDescriptorSet* sets) {
    // Looks only at the first structure in the chain. The sType check below catches another one
    // being put in front of it.
    auto const* chained = static_cast<VkDescriptorSetVariableDescriptorCountAllocateInfo const*>(info->pNext);
    if (chained == nullptr) {
        recordedVariableCounts.push_back(UINT32_MAX);
    } else {
        EXPECT_EQ(chained->sType, VK_STRUCTURE_TYPE_DESCRIPTOR_SET_VARIABLE_DESCRIPTOR_COUNT_ALLOCATE_INFO);
        EXPECT_EQ(chained->descriptorSetCount, 1u);
        recordedVariableCounts.push_back(chained->pDescriptorCounts[0]);
    }
    *sets = reinterpret_cast<VkDescriptorSet>(uintptr_t{0x1000});
    // The handle just written is made up. It is non-null so that the set looks allocated, but it
    // must not reach a real Vulkan call.
    return VK_SUCCESS;
}

// Shows that a set is charged with the sizes given for it and not with the layout's 16: three sets
// of five take 15 of 16, and a fourth would need 20. Charging the full 16 would already send the
// second set to a new pool.
TEST_F(DescriptorPoolTest, VariableCountIsChainedToTheAllocationAndCountedAsAsked) {
    Sizes poolSizes;
    poolSizes.sampledImage = 16;
    PerThreadDescriptorPoolPool pools(*logicalDevice, poolSizes, false);
    test::TestSetLayout layout(*logicalDevice, vk::DescriptorType::eSampledImage, 16);
    Sizes five;
    five.sampledImage = 5;
    ScopedDispatchEntry allocate(instance->dispatcher.vkAllocateDescriptorSets, &RecordVariableCount);
    // The record is a global, so entries from an earlier run in the same process would break the
    // comparison at the end.
    recordedVariableCounts.clear();
    // Three sets of five fit into one pool of sixteen, the fourth doesn't.
    for (int i = 0; i < 3; ++i)
        ASSERT_NE(pools.CreateSetForThisThread({layout.layout, five, 5u}), nullptr);
    EXPECT_EQ(pools.GetPoolCountForThisThread(), 1u);
    // No variable count is given this time, so nothing may be chained, and the hook records
    // UINT32_MAX as the fourth entry.
    ASSERT_NE(pools.CreateSetForThisThread({layout.layout, five, {}}), nullptr);
    EXPECT_EQ(pools.GetPoolCountForThisThread(), 2u);
    EXPECT_EQ(recordedVariableCounts, (std::vector<uint32_t>{5, 5, 5, UINT32_MAX}));
}

}  // namespace
}  // namespace kesh
