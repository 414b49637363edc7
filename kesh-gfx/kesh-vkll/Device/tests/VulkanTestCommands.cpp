/*
 * Records, submits and waits for one command buffer that is reused throughout. Begin runs at
 * construction and again at the end of Submit and Discard, so between calls the buffer is always
 * meant to be recording and callers can add commands at once. Driver errors are reported with
 * EXPECT, so a failing call marks the test but the sequence goes on.
 */
#include "kesh-gfx/kesh-vkll/Device/tests/VulkanTestCommands.h"

#include "kesh-core/Threading/ScopedLock.h"
#include "kesh-gfx/kesh-vkll/Device/VulkanPhysicalDevice.h"
#include "kesh-gfx/kesh-vkll/Device/VulkanQueueFamily.h"

#include <gtest/gtest.h>

namespace kesh::test {

namespace {

// Used for the pool and for picking the queue, which must agree on the family. Without a known
// graphics family both fall back to family 0.
size_t GetGraphicsFamily(VulkanLogicalDevice const& device) {
    return device.physicalDevice->graphicsQueueFamily.value_or(0);
}

}  // namespace

VulkanTestCommands::VulkanTestCommands(VulkanLogicalDevice const& owner) : device(owner) {
    vk::DispatchLoaderDynamic const& d = device.GetDispatcher();
    // Without this flag the buffer could not be reset on its own, as Submit and Discard do.
    vk::CommandPoolCreateInfo const poolInfo(vk::CommandPoolCreateFlagBits::eResetCommandBuffer,
                                             static_cast<uint32_t>(GetGraphicsFamily(device)));
    EXPECT_EQ(device.device.createCommandPool(&poolInfo, nullptr, &pool, d), vk::Result::eSuccess);
    vk::CommandBufferAllocateInfo const allocateInfo(pool, vk::CommandBufferLevel::ePrimary, 1);
    EXPECT_EQ(device.device.allocateCommandBuffers(&allocateInfo, &commands, d), vk::Result::eSuccess);
    Begin();
}

VulkanTestCommands::~VulkanTestCommands() {
    vk::DispatchLoaderDynamic const& d = device.GetDispatcher();
    device.device.freeCommandBuffers(pool, 1, &commands, d);
    device.device.destroyCommandPool(pool, nullptr, d);
}

void VulkanTestCommands::Begin() {
    vk::CommandBufferBeginInfo const begin(vk::CommandBufferUsageFlagBits::eOneTimeSubmit);
    EXPECT_EQ(commands.begin(&begin, device.GetDispatcher()), vk::Result::eSuccess);
}

void VulkanTestCommands::Submit() {
    vk::DispatchLoaderDynamic const& d = device.GetDispatcher();
    EXPECT_EQ(static_cast<vk::Result>(d.vkEndCommandBuffer(commands)), vk::Result::eSuccess);
    vk::FenceCreateInfo const fenceInfo;
    vk::Fence fence;
    EXPECT_EQ(device.device.createFence(&fenceInfo, nullptr, &fence, d), vk::Result::eSuccess);
    vk::SubmitInfo submit;
    submit.setCommandBuffers(commands);
    VulkanQueue& queue = *device.queueFamilies[GetGraphicsFamily(device)]->queues.front();
    {
        // Vulkan allows one thread at a time on a queue. The lock covers only the submission, so
        // others can use the queue during the wait.
        ScopedLock const locked(queue.lock);
        EXPECT_EQ(queue.queue.submit(1, &submit, fence, d), vk::Result::eSuccess);
    }
    EXPECT_EQ(device.device.waitForFences(1, &fence, VK_TRUE, UINT64_MAX, d), vk::Result::eSuccess);
    device.device.destroyFence(fence, nullptr, d);
    EXPECT_EQ(static_cast<vk::Result>(d.vkResetCommandBuffer(commands, 0)), vk::Result::eSuccess);
    Begin();
}

void VulkanTestCommands::Discard() {
    vk::DispatchLoaderDynamic const& d = device.GetDispatcher();
    // Ending also reports errors made while recording, so discarded commands are still checked for
    // them.
    EXPECT_EQ(static_cast<vk::Result>(d.vkEndCommandBuffer(commands)), vk::Result::eSuccess);
    EXPECT_EQ(static_cast<vk::Result>(d.vkResetCommandBuffer(commands, 0)), vk::Result::eSuccess);
    Begin();
}

}  // namespace kesh::test
