// The managers used from two threads at once, as the render thread and the main thread's
// reclamation timer use them. Run under ThreadSanitizer by the test command.
#include "kesh-gfx/kesh-vkengine/BufferManager.h"
#include "kesh-gfx/kesh-vkengine/ImageManager.h"
#include "kesh-gfx/kesh-vkengine/SyncManager.h"

#include "kesh-gfx/kesh-vkengine/tests/ManagerTestDevice.h"
#include "kesh-gfx/kesh-vkll/Buffers/VulkanSoftwareBuffer.h"
#include "kesh-gfx/kesh-vkll/Images/VulkanImage.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>

namespace kesh {
namespace {

using ManagerThreadsTest = test::ManagerDeviceTest;

// One thread creates, looks up and drops resources while the other recycles and reclaims without
// pause. It checks that reclamation never takes a resource whose handle is held, and that nothing
// stays hot or cold once both are done.
TEST_F(ManagerThreadsTest, ReclamationBesideCreationLeavesNothingBehind) {
    SyncManager sync(*logicalDevice, groundsKeeper);
    std::unique_ptr<ImageManager> images = ImageManager::Create(*logicalDevice, groundsKeeper);
    ASSERT_NE(images, nullptr);
    {
        BufferManager buffers(*logicalDevice, groundsKeeper);
        ImageFormat format;
        format.width = 32;
        format.height = 32;
        format.format = vk::Format::eR8G8B8A8Unorm;

        std::atomic<bool> done{false};
        std::thread reclaimer([&] {
            while (!done.load()) {
                groundsKeeper.RecycleGarbage();
                groundsKeeper.ReclaimMemory();
                (void)buffers.GetStats();
                (void)images->GetStats();
            }
        });
        // Each round can add seven, one for each lookup. They are counted rather than asserted
        // because a fatal assertion would leave the test while the reclaimer is still joinable,
        // and destroying a joinable std::thread calls std::terminate.
        int resolved = 0;
        for (int round = 0; round < 150; ++round) {
            // The vertex sizes differ in every round, from 1000 to 1149, while the software sizes
            // cycle through 4096, 4097 and 4098 and the other requests stay the same. New sizes
            // and repeated ones thus both meet the reclaimer.
            VertexHandle const vertices = buffers.CreateVertexBuffer(1000 + round);
            SoftHandle const software = buffers.CreateSoftwareBuffer(4096 + round % 3);
            StagingHandle const staging = buffers.GetStagingBufferPool().CreateBuffer(1000);
            ImageHandle const image = images->CreateImage(format);
            StorageImageHandle const storage = images->CreateStorageImage(format);
            MSAAImageHandle const msaa = images->CreateMSAAImage(format, vk::SampleCountFlagBits::e4);
            // Whatever the other thread does, a held handle resolves.
            resolved += buffers.FindBufferForHandle(vertices) != nullptr ? 1 : 0;
            VulkanSoftwareBuffer* const mapped = buffers.FindBufferForHandle(software);
            resolved += mapped != nullptr ? 1 : 0;
            // Writing through the mapping touches the memory itself, so a buffer freed under a
            // held handle can show up as a bad access and not just as a failed lookup.
            if (mapped != nullptr)
                static_cast<unsigned char*>(mapped->GetMappedData())[0] = static_cast<unsigned char>(round);
            resolved += buffers.GetStagingBufferPool().FindBuffer(staging) != nullptr ? 1 : 0;
            resolved += images->FindImageForHandle(image) != nullptr ? 1 : 0;
            resolved += images->FindImageForHandle(storage) != nullptr ? 1 : 0;
            resolved += images->FindImageForHandle(msaa) != nullptr ? 1 : 0;
            // The reverse lookup must lead back to the same ID, as the held handle keeps the image
            // live.
            resolved += images->FindHandleForImage(*images->FindImageForHandle(image)).GetID() == image.GetID() ? 1 : 0;
        }
        // The flag must be set before the join, since the reclaimer loops until it sees it.
        done.store(true);
        reclaimer.join();
        EXPECT_EQ(resolved, 150 * 7);

        // The reclaimer may have made its last pass before the final round dropped its handles, so
        // one more step is needed here before the counts can be expected to be zero.
        groundsKeeper.ReclaimMemory();
        BufferManager::Stats const bufferStats = buffers.GetStats();
        for (BufferStats const* group : {&bufferStats.staging, &bufferStats.vertex, &bufferStats.index,
                                         &bufferStats.uniform, &bufferStats.buildInput, &bufferStats.storage,
                                         &bufferStats.software}) {
            EXPECT_EQ(group->hotCount, 0u);
            EXPECT_EQ(group->coldCount, 0u);
        }
        ImageManager::Stats const imageStats = images->GetStats();
        EXPECT_EQ(imageStats.numHotImages, 0u);
        EXPECT_EQ(imageStats.numColdImages, 0u);
        // The test creates no fences or semaphores, so the sum must be zero.
        EXPECT_EQ(sync.GetStats().numFences + sync.GetStats().numSemaphores, 0u);
    }
    images.reset();
    // The fixture checks that the allocator holds no live allocation.
}

}  // namespace
}  // namespace kesh
