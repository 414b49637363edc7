// Command pools, command buffers and per-thread pools on lavapipe; what the driver is asked
// is recorded by replacing single entries of the instance's dispatcher.
#include "kesh-gfx/kesh-vkll/Device/AsyncSubmitQueue.h"
#include "kesh-gfx/kesh-vkll/Device/PerThreadCommandPool.h"
#include "kesh-gfx/kesh-vkll/Device/VulkanCommandBuffer.h"
#include "kesh-gfx/kesh-vkll/Device/VulkanCommandPool.h"
#include "kesh-gfx/kesh-vkll/Device/VulkanFence.h"
#include "kesh-gfx/kesh-vkll/Device/VulkanQueryPool.h"
#include "kesh-gfx/kesh-vkll/Device/VulkanQueueFamily.h"

#include "kesh-core/tests/LogCapture.h"
#include "kesh-gfx/kesh-vkll/Device/tests/VulkanTestInstance.h"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <thread>
#include <vector>

namespace kesh {
namespace {

using test::ScopedDispatchEntry;

using CommandPoolTest = test::VulkanDeviceTest;

// Vulkan's entries are plain function pointers that carry no state, so what the replacements
// record, and the real entry they pass the call on to, are kept in variables at namespace level.
PFN_vkCreateCommandPool realCreatePool = nullptr;
VkCommandPoolCreateFlags recordedPoolFlags = 0;
// What RecordCreatePool reports. It outlives a single test, so a test that changes it has to set
// it back to VK_SUCCESS.
VkResult poolResult = VK_SUCCESS;

VKAPI_ATTR VkResult VKAPI_CALL RecordCreatePool(VkDevice device, VkCommandPoolCreateInfo const* info,
                                                VkAllocationCallbacks const* allocator, VkCommandPool* pool) {
    // Recorded before the forced failure is looked at, so the flags are known for failed creations
    // too. On a forced failure the driver is not called and `pool` stays unwritten.
    recordedPoolFlags = info->flags;
    if (poolResult != VK_SUCCESS)
        return poolResult;
    return realCreatePool(device, info, allocator, pool);
}

PFN_vkAllocateCommandBuffers realAllocate = nullptr;
// Starts as a value that is no real level, so a check made before any allocation cannot pass by
// chance.
VkCommandBufferLevel recordedLevel = VK_COMMAND_BUFFER_LEVEL_MAX_ENUM;

VKAPI_ATTR VkResult VKAPI_CALL RecordAllocate(VkDevice device, VkCommandBufferAllocateInfo const* info,
                                              VkCommandBuffer* buffers) {
    recordedLevel = info->level;
    return realAllocate(device, info, buffers);
}

// Counts the calls of all tests in this program, so a test sets it to 0 before it counts.
int resetCalls = 0;
PFN_vkResetCommandPool realReset = nullptr;

VKAPI_ATTR VkResult VKAPI_CALL CountReset(VkDevice device, VkCommandPool pool, VkCommandPoolResetFlags flags) {
    ++resetCalls;
    return realReset(device, pool, flags);
}

TEST_F(CommandPoolTest, PoolsAreTransientAndResettableOnlyWhenAskedAndBuffersTakeTheirLevel) {
    ScopedDispatchEntry create(instance->dispatcher.vkCreateCommandPool, &RecordCreatePool);
    // Has to be set before the first pool is created, as RecordCreatePool calls through this
    // pointer, which starts out null.
    realCreatePool = create.original;
    ScopedDispatchEntry allocate(instance->dispatcher.vkAllocateCommandBuffers, &RecordAllocate);
    realAllocate = allocate.original;
    VulkanQueueFamily const& family = *logicalDevice->queueFamilies.front();

    struct Case {
        bool resettable;
        VkCommandPoolCreateFlags flags;
    };
    for (Case const c : {Case{false, VK_COMMAND_POOL_CREATE_TRANSIENT_BIT},
                         Case{true, VK_COMMAND_POOL_CREATE_TRANSIENT_BIT | VK_COMMAND_POOL_CREATE_RESET_COMMAND_BUFFER_BIT}}) {
        SCOPED_TRACE(c.resettable);
        std::unique_ptr<VulkanCommandPool> pool = VulkanCommandPool::CreateForQueueFamily(*logicalDevice, family, c.resettable);
        ASSERT_NE(pool, nullptr);
        EXPECT_EQ(recordedPoolFlags, c.flags);
        // Compares addresses: the pool refers to the very family object it was given, not to a
        // copy.
        EXPECT_EQ(&pool->family, &family);

        // Each allocation overwrites recordedLevel, so each check directly follows its Create. As
        // the two levels differ, a second allocation that never reached the driver would leave
        // SECONDARY behind and fail the check for PRIMARY.
        std::unique_ptr<VulkanCommandBuffer> secondary = VulkanCommandBuffer::Create(*pool, false);
        ASSERT_NE(secondary, nullptr);
        EXPECT_EQ(recordedLevel, VK_COMMAND_BUFFER_LEVEL_SECONDARY);
        std::unique_ptr<VulkanCommandBuffer> primary = VulkanCommandBuffer::Create(*pool, true);
        ASSERT_NE(primary, nullptr);
        EXPECT_EQ(recordedLevel, VK_COMMAND_BUFFER_LEVEL_PRIMARY);
        EXPECT_TRUE(primary->BeginRecording(vk::CommandBufferUsageFlagBits::eOneTimeSubmit));
        EXPECT_TRUE(primary->EndRecording());
    }
}

// Takes one PerThreadCommandPool through its states: no pool asked for, a failed creation, a pool
// for this thread, and one more for another thread. The number of driver resets that ResetAllPools
// causes tells how many pools it holds at each point.
TEST_F(CommandPoolTest, EachThreadGetsItsOwnPoolAndAFailedCreationIsTriedAgain) {
    ScopedDispatchEntry create(instance->dispatcher.vkCreateCommandPool, &RecordCreatePool);
    realCreatePool = create.original;
    ScopedDispatchEntry reset(instance->dispatcher.vkResetCommandPool, &CountReset);
    realReset = reset.original;
    PerThreadCommandPool pools(*logicalDevice, *logicalDevice->queueFamilies.front(), false);

    resetCalls = 0;
    pools.ResetAllPools();
    EXPECT_EQ(resetCalls, 0);

    test::LogCapture log;
    poolResult = VK_ERROR_OUT_OF_DEVICE_MEMORY;
    EXPECT_EQ(pools.GetPoolForThisThread(), nullptr);
    // Set back before an ASSERT can end the test early; otherwise pool creation through the hook
    // would go on failing in later tests.
    poolResult = VK_SUCCESS;
    EXPECT_EQ(log.texts, std::vector<std::string>{
                             "Failed creating VulkanCommandPool with creation flags { Transient }, error: ErrorOutOfDeviceMemory"});
    // The failed entry holds no pool: resetting skips it.
    pools.ResetAllPools();
    EXPECT_EQ(resetCalls, 0);

    // The same thread asks again after its failure: the creation must be tried anew, not the
    // remembered null returned. The request after it must return the same pool.
    VulkanCommandPool* mine = pools.GetPoolForThisThread();
    ASSERT_NE(mine, nullptr);
    EXPECT_EQ(pools.GetPoolForThisThread(), mine);
    VulkanCommandPool* other = nullptr;
    // Joined at once, so `other` is written before it is read and the two threads never ask at the
    // same time.
    std::thread([&] { other = pools.GetPoolForThisThread(); }).join();
    ASSERT_NE(other, nullptr);
    EXPECT_NE(other, mine);
    pools.ResetAllPools();
    // One reset for this thread's pool and one for the pool of the thread that has already ended:
    // a pool stays with the object, not with its thread.
    EXPECT_EQ(resetCalls, 2);
}

// Takes real work the whole way: reset the queries, record two timestamps, submit, wait, and read
// the values back from the query pool.
TEST_F(CommandPoolTest, ABufferFromTheThreadsPoolWritesTwoIncreasingTimestampsThroughTheSubmissionThread) {
    PerThreadCommandPool pools(*logicalDevice, *logicalDevice->queueFamilies.front(), false);
    VulkanCommandPool* pool = pools.GetPoolForThisThread();
    ASSERT_NE(pool, nullptr);
    std::unique_ptr<VulkanQueryPool> queries = VulkanQueryPool::Create(*logicalDevice, vk::QueryType::eTimestamp, 2, {});
    ASSERT_NE(queries, nullptr);
    vk::DispatchLoaderDynamic const& d = logicalDevice->GetDispatcher();
    // Vulkan wants queries reset before they are written. Resetting them from the host keeps the
    // reset out of the command buffer, but needs the device's host query reset feature.
    logicalDevice->device.resetQueryPool(queries->GetHandle(), 0, 2, d);

    std::unique_ptr<VulkanCommandBuffer> commands = VulkanCommandBuffer::Create(*pool, true);
    ASSERT_NE(commands, nullptr);
    ASSERT_TRUE(commands->BeginRecording(vk::CommandBufferUsageFlagBits::eOneTimeSubmit));
    commands->GetHandle().writeTimestamp(vk::PipelineStageFlagBits::eTopOfPipe, queries->GetHandle(), 0, d);
    commands->GetHandle().writeTimestamp(vk::PipelineStageFlagBits::eBottomOfPipe, queries->GetHandle(), 1, d);
    ASSERT_TRUE(commands->EndRecording());

    // Through the family's submission thread, as the transfer manager submits.
    std::unique_ptr<VulkanFence> fence = VulkanFence::Create(*logicalDevice, false);
    ASSERT_NE(fence, nullptr);
    // The submission refers to the command buffer and the fence, so both have to live until the
    // fence has triggered.
    SingleSubmit submit(*commands);
    submit.signalFence = fence.get();
    WaitableAsyncSubmit submitted = logicalDevice->queueFamilies.front()->asyncSubmitQueue.Queue(submit);
    // Two waits for two stages: first until the submission thread has submitted the work, then
    // until the device has finished it. The query values are read only after the second.
    submitted.WaitForSubmit();
    fence->WaitForTrigger();
    EXPECT_TRUE(fence->IsTriggered());

    std::array<uint64_t, 2> values{};
    ASSERT_TRUE(queries->FetchTimestampValues(0, values));
    // The array starts as zeros, so a value above 0 shows that the fetch wrote it.
    EXPECT_GT(values[0], 0u);
    // Equal values pass, because both writes may fall within one tick of the device's timer.
    EXPECT_LE(values[0], values[1]);
}

}  // namespace
}  // namespace kesh
