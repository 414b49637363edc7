// Fences, semaphores and query pools on lavapipe; the driver failures come from replacing
// single entries of the instance's dispatcher.
#include "kesh-gfx/kesh-vkll/Device/VulkanFence.h"
#include "kesh-gfx/kesh-vkll/Device/VulkanQueryPool.h"
#include "kesh-gfx/kesh-vkll/Device/VulkanQueueFamily.h"
#include "kesh-gfx/kesh-vkll/Device/VulkanSemaphore.h"

#include "kesh-core/tests/LogCapture.h"
#include "kesh-gfx/kesh-vkll/Device/tests/VulkanTestInstance.h"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

namespace kesh {
namespace {

using test::ScopedDispatchEntry;

using SyncTest = test::VulkanDeviceTest;

// Has the signature of vkGetFenceStatus, which it replaces below.
VKAPI_ATTR VkResult VKAPI_CALL LoseDevice(VkDevice, VkFence) {
    return VK_ERROR_DEVICE_LOST;
}

VKAPI_ATTR VkResult VKAPI_CALL FailCreateFence(VkDevice, VkFenceCreateInfo const*, VkAllocationCallbacks const*, VkFence*) {
    return VK_ERROR_OUT_OF_HOST_MEMORY;
}

// Success has to be silent and each failure has to log one line. One capture runs through the
// whole test, so the final comparison also fixes the order of the lines and shows that nothing
// else was logged.
TEST_F(SyncTest, FencesStartAsAskedResetAndReportFailures) {
    std::unique_ptr<VulkanFence> signaled = VulkanFence::Create(*logicalDevice, true);
    std::unique_ptr<VulkanFence> unsignaled = VulkanFence::Create(*logicalDevice, false);
    ASSERT_NE(signaled, nullptr);
    ASSERT_NE(unsignaled, nullptr);
    test::LogCapture log;
    EXPECT_TRUE(signaled->IsTriggered());
    // Returns at once, because the fence was created signaled; on an unsignaled fence with no work
    // submitted the wait would not end.
    signaled->WaitForTrigger();
    signaled->Reset();
    EXPECT_FALSE(signaled->IsTriggered());
    EXPECT_FALSE(unsignaled->IsTriggered());
    EXPECT_TRUE(log.texts.empty());

    {
        ScopedDispatchEntry status(instance->dispatcher.vkGetFenceStatus, &LoseDevice);
        unsignaled->Reset();
        // A failed status query reads as not triggered, so a caller can tell a lost device from a
        // pending fence only by the log.
        EXPECT_FALSE(unsignaled->IsTriggered());
    }
    // Replaced only now, after the two fences above were created by the real driver.
    ScopedDispatchEntry create(instance->dispatcher.vkCreateFence, &FailCreateFence);
    EXPECT_EQ(VulkanFence::Create(*logicalDevice, true), nullptr);
    EXPECT_EQ(VulkanFence::Create(*logicalDevice, false), nullptr);
    EXPECT_EQ(log.texts, (std::vector<std::string>{
                             "Failed retreiving fence status, error: ErrorDeviceLost",
                             "Failed creating fence with creation flags { Signaled }, error: ErrorOutOfHostMemory",
                             "Failed creating fence with creation flags {}, error: ErrorOutOfHostMemory"}));
}

TEST_F(SyncTest, SemaphoresAreCreatedAndDestroyed) {
    std::unique_ptr<VulkanSemaphore> semaphore = VulkanSemaphore::Create(*logicalDevice);
    ASSERT_NE(semaphore, nullptr);
    EXPECT_TRUE(semaphore->GetHandle());
}

TEST(QueryPoolConversionTest, TicksBecomeTruncatedNanoseconds) {
    struct Case {
        uint64_t ticks;
        float period;
        uint64_t expected;
    };
    Case const cases[] = {{1000, 41.666668f, 41666}, {0, 41.666668f, 0}, {3, 1.0f, 3}, {7, 0.5f, 3},
                          {1ull << 40, 1.0f, 1ull << 40}};
    for (Case const& c : cases) {
        SCOPED_TRACE(c.ticks);
        EXPECT_EQ(VulkanQueryPool::ConvertTicksToNanoseconds(c.ticks, c.period), c.expected);
    }
}

// Writes a timestamp into every query of `pool` in order, submitted with a fence, and waits.
void WriteTimestamps(VulkanLogicalDevice const& device, VulkanQueryPool const& pool) {
    // The queries must have been reset before this call, as Vulkan forbids writing a timestamp
    // into a query that was not. The caller does that from the host.
    vk::DispatchLoaderDynamic const& d = device.GetDispatcher();
    vk::Device const handle = device.device;
    VulkanQueue& queue = *device.queueFamilies.front()->queues.front();
    vk::CommandPoolCreateInfo const poolInfo({}, 0);
    vk::CommandPool commandPool;
    ASSERT_EQ(handle.createCommandPool(&poolInfo, nullptr, &commandPool, d), vk::Result::eSuccess);
    vk::CommandBufferAllocateInfo const allocateInfo(commandPool, vk::CommandBufferLevel::ePrimary, 1);
    vk::CommandBuffer commands;
    ASSERT_EQ(handle.allocateCommandBuffers(&allocateInfo, &commands, d), vk::Result::eSuccess);
    vk::CommandBufferBeginInfo const begin(vk::CommandBufferUsageFlagBits::eOneTimeSubmit);
    ASSERT_EQ(commands.begin(&begin, d), vk::Result::eSuccess);
    // Bottom of pipe takes each timestamp once the commands before it have finished, so the values
    // should not fall from one query to the next.
    for (uint32_t query = 0; query < pool.GetQueryCount(); ++query)
        commands.writeTimestamp(vk::PipelineStageFlagBits::eBottomOfPipe, pool.GetHandle(), query, d);
    ASSERT_EQ(static_cast<vk::Result>(d.vkEndCommandBuffer(commands)), vk::Result::eSuccess);

    std::unique_ptr<VulkanFence> fence = VulkanFence::Create(device, false);
    ASSERT_NE(fence, nullptr);
    vk::SubmitInfo submit;
    submit.setCommandBuffers(commands);
    ASSERT_EQ(queue.queue.submit(1, &submit, fence->GetHandle(), d), vk::Result::eSuccess);
    // The pool may be destroyed only when its buffer is no longer pending, so the wait must stay
    // ahead of destroyCommandPool.
    fence->WaitForTrigger();
    EXPECT_TRUE(fence->IsTriggered());
    handle.destroyCommandPool(commandPool, nullptr, d);
}

// A read is allowed when first + count does not exceed activeQueries. The test reads real values
// first, then tries the edges of that range, and finally lowers the limit.
TEST_F(SyncTest, TimestampsAreReadWithinTheActiveQueriesOnly) {
    std::unique_ptr<VulkanQueryPool> pool = VulkanQueryPool::Create(*logicalDevice, vk::QueryType::eTimestamp, 8, {});
    ASSERT_NE(pool, nullptr);
    EXPECT_EQ(pool->activeQueries.load(), 8u);
    // Reset from the host, as the frame graph does.
    logicalDevice->device.resetQueryPool(pool->GetHandle(), 0, 8, logicalDevice->GetDispatcher());
    WriteTimestamps(*logicalDevice, *pool);

    std::array<uint64_t, 4> values{};
    test::LogCapture log;
    // Reads queries 4 to 7, the second half of the pool, so the first index has to be respected.
    ASSERT_TRUE(pool->FetchTimestampValues(4, values));
    for (size_t i = 1; i < values.size(); ++i)
        EXPECT_LE(values[i - 1], values[i]);
    // The array starts as zeros, so a value above zero shows that the read filled it.
    EXPECT_GT(values.back(), 0u);
    EXPECT_TRUE(log.texts.empty());

    struct Case {
        uint64_t first;
        size_t count;
        bool expected;
    };
    // With 8 active queries, 0 + 8 just fits and 5 + 4 = 9 does not. An empty read may start at 8
    // but not at 9. UINT64_MAX + 2 wraps round to 1, so a check that simply adds the two would let
    // it through.
    Case const cases[] = {{0, 8, true}, {5, 4, false}, {8, 0, true}, {9, 0, false}, {UINT64_MAX, 2, false}};
    for (Case const& c : cases) {
        SCOPED_TRACE(std::to_string(c.first) + " + " + std::to_string(c.count));
        std::vector<uint64_t> out(c.count, 0);
        EXPECT_EQ(pool->FetchTimestampValues(c.first, out), c.expected);
    }
    // One line for each of the three refused cases; the two accepted ones log nothing.
    EXPECT_EQ(log.texts, std::vector<std::string>(3, "Failed fetching timestamp values. Not enough active queries."));

    // The pool still has 8 queries, but 3 values are now more than the 2 active ones. The limit is
    // therefore the active count and not the size of the pool.
    pool->activeQueries = 2;
    std::array<uint64_t, 3> three{};
    EXPECT_FALSE(pool->FetchTimestampValues(0, three));
}

// Being called is itself the failure, whatever the caller then makes of the result.
VKAPI_ATTR VkResult VKAPI_CALL RefuseResults(VkDevice, VkQueryPool, uint32_t, uint32_t, size_t, void*, VkDeviceSize,
                                             VkQueryResultFlags) {
    ADD_FAILURE() << "the driver was asked";
    return VK_ERROR_DEVICE_LOST;
}

// Two reads must be settled before the driver: one from an occlusion pool, refused with a log
// line, and an empty one from a timestamp pool, which succeeds.
TEST_F(SyncTest, OnlyANonEmptyReadOfATimestampPoolAsksTheDriver) {
    std::unique_ptr<VulkanQueryPool> pool = VulkanQueryPool::Create(*logicalDevice, vk::QueryType::eOcclusion, 4, {});
    ASSERT_NE(pool, nullptr);
    ScopedDispatchEntry results(instance->dispatcher.vkGetQueryPoolResults, &RefuseResults);
    std::array<uint64_t, 2> values{};
    test::LogCapture log;
    EXPECT_FALSE(pool->FetchTimestampValues(0, values));
    pool.reset();
    // Nothing to read: the driver, which forbids an empty read, is not asked either.
    std::unique_ptr<VulkanQueryPool> timestamps = VulkanQueryPool::Create(*logicalDevice, vk::QueryType::eTimestamp, 8, {});
    ASSERT_NE(timestamps, nullptr);
    // 8 + 0 lies just within the 8 queries, so this is a success and adds no line to the log.
    EXPECT_TRUE(timestamps->FetchTimestampValues(8, {}));
    EXPECT_EQ(log.texts, std::vector<std::string>{
                             "Failed fetching timestamp values, VulkanQueryPool was not created for holding timestamps."});
}

}  // namespace
}  // namespace kesh
