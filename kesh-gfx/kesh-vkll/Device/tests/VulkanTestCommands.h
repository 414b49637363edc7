#pragma once

#include "kesh-gfx/kesh-vkll/Device/VulkanLogicalDevice.h"

#include <vulkan/vulkan.hpp>

namespace kesh::test {

// One primary command buffer on the graphics family's first queue, recording from
// construction; Submit ends it, submits it with a fence and waits. Plain Vulkan calls, so
// tests of resources need no submission layer. Fails the test on a driver error.
class VulkanTestCommands {
public:
    explicit VulkanTestCommands(VulkanLogicalDevice const& device);
    ~VulkanTestCommands();
    VulkanTestCommands(VulkanTestCommands const&) = delete;
    VulkanTestCommands& operator=(VulkanTestCommands const&) = delete;

    vk::CommandBuffer Get() const { return commands; }
    // Ends, submits and waits; the buffer is recording again afterwards.
    void Submit();
    // Ends and resets without submitting, then records again.
    void Discard();

private:
    void Begin();

    VulkanLogicalDevice const& device;
    vk::CommandPool pool;
    vk::CommandBuffer commands;
};

}  // namespace kesh::test
