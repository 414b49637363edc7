#pragma once

#include "kesh-gfx/kesh-vkll/Utils/AnonymousStructureChain.h"

#include <boost/container/small_vector.hpp>
#include <vulkan/vulkan.hpp>

#include <cstdint>

namespace kesh {

class VulkanCommandBuffer;
class VulkanFence;
class VulkanSemaphore;

// One command buffer with the semaphores it waits on and signals and the fence it signals,
// as one submission to a queue. Everything is held inline (room for 4 semaphores of each
// kind), so building and copying one allocates nothing in the usual case. Callers fill the
// signal semaphores, their values and the fence directly. One thread at a time.
class SingleSubmit {
public:
    template <typename T>
    using InlineList = boost::container::small_vector<T, 4>;

    explicit SingleSubmit(VulkanCommandBuffer const& commandBuffer);

    // Waits on `semaphore` at `stages`, with the value 0 of a binary semaphore.
    void AddWaitSemaphore(VulkanSemaphore const& semaphore, vk::PipelineStageFlags const& stages);

    // Fills the root vk::SubmitInfo from the lists and links the chain; the result points
    // into this object and stays valid while it lives unchanged. Links the chain, so it is
    // called once per object: every submission path calls it on a copy made for that one
    // submission.
    vk::SubmitInfo const* BuildSubmitInfo();

    VulkanCommandBuffer const* commandBuffer;
    InlineList<vk::Semaphore> waitSemaphores;
    InlineList<vk::PipelineStageFlags> waitStageMasks;
    InlineList<uint64_t> waitValues;
    InlineList<vk::Semaphore> signalSemaphores;
    InlineList<uint64_t> signalValues;
    // Signalled when the work completes; not owned. A batched submission with a fence is
    // submitted at once instead.
    VulkanFence const* signalFence = nullptr;
    // Holds only the root until a caller adds a vk::TimelineSemaphoreSubmitInfo.
    AnonymousStructureChain<vk::SubmitInfo> submitChain;

private:
    // The command buffer's handle, which the built info points to.
    vk::CommandBuffer commandBufferHandle;
};

}  // namespace kesh
