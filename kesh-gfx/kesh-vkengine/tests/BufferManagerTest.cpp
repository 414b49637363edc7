// The buffer manager on lavapipe: handles, reuse windows, garbage passes and statistics.
#include "kesh-gfx/kesh-vkengine/BufferManager.h"

#include "kesh-gfx/kesh-vkengine/tests/ManagerTestDevice.h"
#include "kesh-gfx/kesh-vkll/Buffers/VulkanHardwareBuffer.h"
#include "kesh-gfx/kesh-vkll/Buffers/VulkanSoftwareBuffer.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace kesh {
namespace {

using BufferManagerTest = test::ManagerDeviceTest;

// Pins the statistics text to the character, since it is compared as a whole: every group prints
// hot and cold counts, then hot and cold sizes in units of 1048576 bytes with one decimal.
TEST(BufferManagerStatsTest, TextHasAHeaderAndSevenGroupsSoftwareLastWithoutNewline) {
    std::string const zeros = " 0 / 0 (0.0MB / 0.0MB)";
    EXPECT_EQ(BufferManager::Stats().ToString().GetStdString(),
              "Buffers Hot / Cold\nStaging:" + zeros + "\nVertex:" + zeros + "\nIndex:" + zeros + "\nUniform:" + zeros +
                  "\nASBI:" + zeros + "\nStorage:" + zeros + "\nSoftware:" + zeros);

    BufferManager::Stats stats;
    // The fields are hot count, hot bytes, cold count and cold bytes. 1572864 bytes are 1.5 *
    // 1048576, hence 1.5MB in the last line.
    stats.software = BufferStats{3, 1572864, 1, 0};
    stats.vertex = BufferStats{0, 0, 2, 104858};  // 0.1 MiB, rounded
    std::string const text = stats.ToString().GetStdString();
    EXPECT_NE(text.find("\nVertex: 0 / 2 (0.0MB / 0.1MB)\n"), std::string::npos) << text;
    EXPECT_TRUE(text.ends_with("\nSoftware: 3 / 1 (1.5MB / 0.0MB)")) << text;
}

// In each row the second value is the first plus 0x20000, the device address usage: 0x80 becomes
// 0x20080 and 0x800E0 becomes 0xA00E0. No other bit may change with the feature.
TEST(BufferManagerStatsTest, PoolsAddTheDeviceAddressOnlyWhenTheDeviceEnablesIt) {
    struct Case {
        BufferManager::PoolIndex pool;
        uint32_t without;
        uint32_t with;
    };
    Case const cases[] = {{BufferManager::kVertexPool, 0x80, 0x20080},
                          {BufferManager::kIndexPool, 0x40, 0x20040},
                          {BufferManager::kUniformPool, 0x10, 0x20010},
                          {BufferManager::kStorageAndBuildInputPool, 0x800E0, 0xA00E0}};
    for (Case const& c : cases) {
        SCOPED_TRACE(c.pool);
        EXPECT_EQ(static_cast<uint32_t>(BufferManager::GetPoolUsages(false)[c.pool]), c.without);
        EXPECT_EQ(static_cast<uint32_t>(BufferManager::GetPoolUsages(true)[c.pool]), c.with);
    }
}

TEST_F(BufferManagerTest, FreshManagerReadsZeroAndResolvesNothing) {
    BufferManager manager(*logicalDevice, groundsKeeper);
    EXPECT_EQ(manager.GetStats().ToString(), BufferManager::Stats().ToString());
    EXPECT_EQ(manager.FindBufferForHandle(VertexHandle()), nullptr);
    EXPECT_EQ(manager.FindBufferForHandle(SoftHandle()), nullptr);
    // The tables nothing fills resolve nothing, whatever the ID.
    EXPECT_EQ(manager.FindBufferForHandle(UniformHandle(1)), nullptr);
    EXPECT_EQ(manager.FindBufferForHandle(StorageBufferHandle(1)), nullptr);
    EXPECT_EQ(manager.FindBufferForHandle(TLASHandle(1)), nullptr);
    // The manager has added one bin to the grounds keeper by the time it is constructed, and that
    // bin is how the garbage passes in the other tests reach it.
    EXPECT_EQ(groundsKeeper.GetBins().size(), 1u);
}

// A released buffer serves a request that is no larger than itself and at most 4096 bytes smaller.
// For 100000 bytes the lowest request is 95904; 95903 leaves 4097 bytes unused and 100001 doesn't
// fit, so both get a new buffer.
TEST_F(BufferManagerTest, SoftwareBuffersAreReusedWithin4096BytesBelowTheirSize) {
    BufferManager manager(*logicalDevice, groundsKeeper);
    struct Case {
        uint64_t requested;
        bool reused;
    };
    Case const cases[] = {{100000, true}, {95904, true}, {95903, false}, {100001, false}};
    for (Case const& c : cases) {
        SCOPED_TRACE(c.requested);
        VulkanSoftwareBuffer* released = nullptr;
        {
            // The scope drops the only outside handle, so that the pass after it finds the buffer
            // released and makes it cold.
            SoftHandle const handle = manager.CreateSoftwareBuffer(100000);
            ASSERT_TRUE(handle.IsValid());
            released = manager.FindBufferForHandle(handle);
        }
        groundsKeeper.RecycleGarbage();
        {
            SoftHandle const handle = manager.CreateSoftwareBuffer(c.requested);
            ASSERT_TRUE(handle.IsValid());
            EXPECT_EQ(handle.size, c.requested);
            VulkanSoftwareBuffer* const buffer = manager.FindBufferForHandle(handle);
            ASSERT_NE(buffer, nullptr);
            // `released` is only compared, never read through. If it wasn't reused, the old buffer
            // is still held cold, so a new one can't turn up at the same address and pass for it.
            EXPECT_EQ(buffer == released, c.reused);
            EXPECT_EQ(handle.mappedPointer, buffer->GetMappedData());
            // Reuse takes the buffer off the cold list; otherwise it is still there beside the new
            // one.
            EXPECT_EQ(manager.GetStats().software.coldCount, c.reused ? 0u : 1u);
        }
        // Clears what this case left behind, so that the next one can't reuse it or count it as
        // cold.
        groundsKeeper.ReclaimMemory();
    }
}

// The second buffer is dropped first, and each drop gets a pass of its own, which fixes the order
// in which they go cold. Both fit a request for 49000 bytes, as 50000 - 49000 is within the 4096
// window, so only that order decides which is taken.
TEST_F(BufferManagerTest, TheEarliestReleasedSoftwareBufferIsTakenFirst) {
    BufferManager manager(*logicalDevice, groundsKeeper);
    SoftHandle first = manager.CreateSoftwareBuffer(50000);
    SoftHandle second = manager.CreateSoftwareBuffer(50000);
    VulkanSoftwareBuffer* const firstBuffer = manager.FindBufferForHandle(first);
    VulkanSoftwareBuffer* const secondBuffer = manager.FindBufferForHandle(second);
    second = SoftHandle();
    groundsKeeper.RecycleGarbage();
    first = SoftHandle();
    groundsKeeper.RecycleGarbage();
    SoftHandle const again = manager.CreateSoftwareBuffer(49000);
    EXPECT_EQ(manager.FindBufferForHandle(again), secondBuffer);
    SoftHandle const later = manager.CreateSoftwareBuffer(49000);
    EXPECT_EQ(manager.FindBufferForHandle(later), firstBuffer);
    // Reuse hands out a fresh ID: the first two buffers had 1 and 2, and the two reused ones get 3
    // and 4.
    EXPECT_EQ(later.GetID(), 4u);
}

TEST_F(BufferManagerTest, VertexBuffersGoColdInTheirPoolAndReturnUnderANewID) {
    BufferManager manager(*logicalDevice, groundsKeeper);
    VertexHandle handle = manager.CreateVertexBuffer(1000);
    ASSERT_TRUE(handle.IsValid());
    EXPECT_EQ(handle.GetID(), 1u);
    EXPECT_EQ(handle.offset, 0u);
    VulkanHardwareBuffer* const buffer = manager.FindBufferForHandle(handle);
    ASSERT_NE(buffer, nullptr);
    // The 1000 bytes asked for are rounded up to a 32768 byte buffer, which is why the request for
    // 32768 at the end can be met by the same one.
    EXPECT_EQ(buffer->GetSize(), 32768u);
    EXPECT_EQ(static_cast<uint32_t>(buffer->GetUsage()), 0x80u);
    BufferManager::Stats const live = manager.GetStats();
    EXPECT_EQ(live.vertex.hotCount, 1u);
    // Statistics count the memory behind the buffer, not the requested size.
    EXPECT_EQ(live.vertex.hotBytes, buffer->GetMemory().size);

    // A copy keeps it live through a pass.
    VertexHandle copy = handle;
    handle = VertexHandle();
    groundsKeeper.RecycleGarbage();
    EXPECT_EQ(manager.FindBufferForHandle(copy), buffer);
    // Built from the bare ID, so it doesn't count as a reference: the buffer still goes cold once
    // `copy` is dropped. It lets the test ask for the old ID afterwards, which must no longer
    // resolve even though the buffer itself lives on.
    VertexHandle const oldID = VertexHandle(copy.GetID());
    copy = VertexHandle();
    groundsKeeper.RecycleGarbage();
    EXPECT_EQ(manager.FindBufferForHandle(oldID), nullptr);
    EXPECT_EQ(manager.GetStats().vertex.hotCount, 0u);
    EXPECT_EQ(manager.GetStats().vertex.coldCount, 1u);

    VertexHandle const reheated = manager.CreateVertexBuffer(32768);
    EXPECT_EQ(reheated.GetID(), 2u);
    EXPECT_EQ(manager.FindBufferForHandle(reheated), buffer);
    EXPECT_EQ(manager.GetStats().vertex.coldCount, 0u);
}

// Mixes live and released buffers of several kinds. The pass turns the two dropped ones cold, and
// reclamation must then free exactly those, leaving one vertex, one software and one staging
// buffer hot, the 3 in the last check.
TEST_F(BufferManagerTest, ReclamationFreesWhatIsColdAndLeavesLiveEntriesResolvable) {
    BufferManager manager(*logicalDevice, groundsKeeper);
    VertexHandle const vertices = manager.CreateVertexBuffer(100000);
    SoftHandle const software = manager.CreateSoftwareBuffer(1572864);
    StagingHandle const staging = manager.GetStagingBufferPool().CreateBuffer(1000);
    {
        VertexHandle const dropped = manager.CreateVertexBuffer(100);
        SoftHandle const droppedSoftware = manager.CreateSoftwareBuffer(100);
    }
    groundsKeeper.RecycleGarbage();
    BufferManager::Stats const before = manager.GetStats();
    EXPECT_EQ(before.vertex.coldCount, 1u);
    EXPECT_EQ(before.software.coldCount, 1u);
    EXPECT_EQ(before.staging.hotCount, 1u);
    EXPECT_EQ(before.software.hotCount, 1u);
    // A lower bound, because the allocation may be larger than the request.
    EXPECT_GE(before.software.hotBytes, 1572864u);

    groundsKeeper.ReclaimMemory();
    EXPECT_NE(manager.FindBufferForHandle(vertices), nullptr);
    EXPECT_NE(manager.FindBufferForHandle(software), nullptr);
    EXPECT_NE(manager.GetStagingBufferPool().FindBuffer(staging), nullptr);
    BufferManager::Stats const after = manager.GetStats();
    EXPECT_EQ(after.vertex.coldCount + after.software.coldCount + after.staging.coldCount, 0u);
    EXPECT_EQ(after.vertex.hotCount + after.software.hotCount + after.staging.hotCount, 3u);
}

// The manager frees its buffers and takes its bin away when it is destroyed, even with a handle
// still out. The handle has to stay usable as an object afterwards, so its counter can't belong to
// the manager.
TEST_F(BufferManagerTest, LiveBuffersAreFreedWithTheManagerWhateverHandlesRemain) {
    VertexHandle survivor;
    {
        BufferManager manager(*logicalDevice, groundsKeeper);
        survivor = manager.CreateVertexBuffer(10);
        SoftHandle const software = manager.CreateSoftwareBuffer(10);
    }
    EXPECT_TRUE(groundsKeeper.GetBins().empty());
    EXPECT_EQ(survivor.GetCount(), 1);  // the manager's key is gone, the counter lives on
}

// Creation makes two attempts. One refusal is absorbed by the second attempt; two refusals use up
// both, and the caller gets a handle with ID 0, size 0 and a null pointer to check for.
TEST_F(BufferManagerTest, ASoftwareBufferFailingTwiceIsAnEmptyHandle) {
    BufferManager manager(*logicalDevice, groundsKeeper);
    logicalDevice->allocator->RefuseNextAllocations(1);
    EXPECT_TRUE(manager.CreateSoftwareBuffer(1000).IsValid());
    logicalDevice->allocator->RefuseNextAllocations(2);
    SoftHandle const failed = manager.CreateSoftwareBuffer(1000);
    EXPECT_EQ(failed.GetID(), 0u);
    EXPECT_EQ(failed.size, 0u);
    EXPECT_EQ(failed.mappedPointer, nullptr);
}

// Opens a second device with bufferDeviceAddress enabled, as a feature can only be chosen when a
// device is created.
TEST_F(BufferManagerTest, PooledBuffersCarryTheDeviceAddressWhenTheDeviceEnablesIt) {
    VulkanDeviceRequirements requirements;
    vk::PhysicalDeviceVulkan12Features addresses;
    addresses.bufferDeviceAddress = VK_TRUE;
    requirements.RequireFeatures(addresses);
    LogicalDeviceID const id = instance->OpenDevice(requirements, nullptr);
    VulkanLogicalDevice* const addressed = instance->devices.Find(id);
    ASSERT_NE(addressed, nullptr);
    {
        // The keeper is declared before the manager that uses it, so it is destroyed after it. The
        // scope ends both, and frees their buffers, before the device is closed.
        GroundsKeeper keeper;
        BufferManager manager(*addressed, keeper);
        VertexHandle const handle = manager.CreateVertexBuffer(64);
        VulkanHardwareBuffer* const buffer = manager.FindBufferForHandle(handle);
        ASSERT_NE(buffer, nullptr);
        EXPECT_EQ(static_cast<uint32_t>(buffer->GetUsage()), 0x20080u);
        EXPECT_NE(buffer->GetDeviceAddress(), 0u);
    }
    EXPECT_TRUE(instance->CloseDevice(id));
}

}  // namespace
}  // namespace kesh
