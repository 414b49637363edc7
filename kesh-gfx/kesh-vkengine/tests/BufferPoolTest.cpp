// The hardware and staging buffer pools on lavapipe, with the allocator's refusals standing
// in for a device that runs out of memory.
#include "kesh-gfx/kesh-vkengine/HardwareBufferPool.h"
#include "kesh-gfx/kesh-vkengine/StagingBufferPool.h"

#include "kesh-core/tests/LogCapture.h"
#include "kesh-gfx/kesh-vkengine/GarbageBin.h"
#include "kesh-gfx/kesh-vkengine/GroundsKeeper.h"
#include "kesh-gfx/kesh-vkll/Buffers/VulkanHardwareBuffer.h"
#include "kesh-gfx/kesh-vkll/Buffers/VulkanStagingBuffer.h"
#include "kesh-gfx/kesh-vkll/Device/tests/VulkanTestInstance.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace kesh {
namespace {

// Checks three behaviours: rounding requested sizes up to bucket sizes, reusing or freeing
// returned buffers over successive passes, and retrying a failed allocation. The fixture builds
// both pools around one GroundsKeeper and registers a bin with it, so an acquire that fails inside
// a pool can lead back to the garbage methods of both. Tests also call those methods directly to
// step through passes by hand. Teardown compares the allocator's totals with those taken before
// the pools existed, so a test that leaks memory fails there.
constexpr char const* kRetryWarning = "Allocation failed, retrying after memory reclamation step.";

// What the reclamation step reaches: the two pools, as the buffer manager would pass them on.
class PoolBin final : public GarbageBin {
public:
    PoolBin(HardwareBufferPool& hardwarePool, StagingBufferPool& stagingPool) : hardware(hardwarePool), staging(stagingPool) {}
    void RecycleGarbage() override {
        hardware.RecycleGarbage();
        staging.RecycleGarbage();
        ++recycles;
    }
    void CollectGarbage() override {
        hardware.CollectGarbage();
        staging.CollectGarbage();
        ++collects;
    }

    // References only: the pools must outlive the bin, so TearDown destroys the bin first.
    HardwareBufferPool& hardware;
    StagingBufferPool& staging;
    // Both counters let the retry test prove that one failed allocation runs each step exactly
    // once.
    int recycles = 0;
    int collects = 0;
};

class BufferPoolTest : public test::VulkanDeviceTest {
protected:
    void SetUp() override {
        test::VulkanDeviceTest::SetUp();
        // A fatal failure in the base SetUp only returns from that function, so it has to be
        // checked here before the device is used. Returning early leaves `bin` null, which
        // TearDown relies on.
        if (HasFatalFailure())
            return;
        // Taken before the pools exist, so whatever the device already holds is part of the
        // baseline.
        startStatistics = logicalDevice->allocator->CalculateStatistics().total;
        hardware = std::make_unique<HardwareBufferPool>(*logicalDevice, groundsKeeper, vk::BufferUsageFlagBits::eVertexBuffer);
        staging = std::make_unique<StagingBufferPool>(*logicalDevice, groundsKeeper);
        bin = std::make_unique<PoolBin>(*hardware, *staging);
        groundsKeeper.AddBin(*bin);
    }
    void TearDown() override {
        // Null when SetUp stopped early; there are then no pools to destroy and no baseline to
        // compare with.
        if (bin != nullptr) {
            // Unregistered before it is destroyed, so the keeper isn't left referring to a dead
            // bin. The pools follow, ahead of the base teardown, because they were built on its
            // device.
            groundsKeeper.RemoveBin(*bin);
            bin.reset();
            staging.reset();
            hardware.reset();
            // Everything the pools took is given back.
            MemoryBlockLayout::Statistics const end = logicalDevice->allocator->CalculateStatistics().total;
            EXPECT_EQ(end.allocationCount, startStatistics.allocationCount);
            EXPECT_EQ(end.allocationBytes, startStatistics.allocationBytes);
        }
        test::VulkanDeviceTest::TearDown();
    }

    // Declared ahead of the pools that are constructed with it, so it is also destroyed after
    // them.
    GroundsKeeper groundsKeeper;
    std::unique_ptr<HardwareBufferPool> hardware;
    std::unique_ptr<StagingBufferPool> staging;
    std::unique_ptr<PoolBin> bin;
    MemoryBlockLayout::Statistics startStatistics;
};

TEST_F(BufferPoolTest, BuffersAreCreatedAtTheirBucketsSize) {
    struct Case {
        uint64_t requested;
        uint64_t created;
    };
    // Zero takes the smallest bucket, an exact fit stays in its bucket and one byte more moves to
    // the next: 32769 gives 262144. Past the largest bucket, 67108864, a buffer gets exactly the
    // requested size.
    Case const hardwareCases[] = {{0, 32768}, {32768, 32768}, {32769, 262144}, {67108864, 67108864}, {67108865, 67108865}};
    for (Case const& c : hardwareCases) {
        SCOPED_TRACE("hardware " + std::to_string(c.requested));
        // Destroyed at the end of each iteration without being released to the pool, so every case
        // creates a new buffer.
        std::unique_ptr<VulkanHardwareBuffer> buffer = hardware->AcquireBuffer(c.requested);
        ASSERT_NE(buffer, nullptr);
        EXPECT_EQ(buffer->GetSize(), c.created);
        EXPECT_EQ(buffer->GetUsage(), vk::BufferUsageFlagBits::eVertexBuffer);
    }
    Case const stagingCases[] = {{0, 65536}, {65536, 65536}, {65537, 1048576}, {67108865, 67108865}};
    for (Case const& c : stagingCases) {
        SCOPED_TRACE("staging " + std::to_string(c.requested));
        StagingHandle const handle = staging->CreateBuffer(c.requested);
        EXPECT_NE(handle.GetID(), 0u);
        // The handle keeps the requested size while the buffer has its bucket's: for 65537 they
        // are 65537 and 1048576.
        EXPECT_EQ(handle.size, c.requested);
        VulkanStagingBuffer* buffer = staging->FindBuffer(handle);
        ASSERT_NE(buffer, nullptr);
        EXPECT_EQ(buffer->GetBufferSize(), c.created);
        EXPECT_EQ(handle.mappedPointer, buffer->GetMappedData());
    }
    EXPECT_EQ(staging->FindBuffer(StagingHandle()), nullptr);
}

TEST_F(BufferPoolTest, HardwareBuffersAreReheatedOldestFirstAndFreedByBucket) {
    // 100 and 200 both land in the 32768 bucket, so either buffer could serve a later small
    // request; 40 MiB rounds up to 64 MiB.
    std::unique_ptr<VulkanHardwareBuffer> first = hardware->AcquireBuffer(100);
    std::unique_ptr<VulkanHardwareBuffer> second = hardware->AcquireBuffer(200);
    std::unique_ptr<VulkanHardwareBuffer> huge = hardware->AcquireBuffer(40 << 20);
    std::unique_ptr<VulkanHardwareBuffer> unpooled = hardware->AcquireBuffer(67108865);
    ASSERT_TRUE(first && second && huge && unpooled);
    // Noted now because releasing moves the pointers away; the Vulkan handles later show which
    // buffer came back.
    vk::Buffer const firstHandle = first->GetBuffer();
    vk::Buffer const secondHandle = second->GetBuffer();
    hardware->ReleaseBuffer(std::move(first));
    hardware->ReleaseBuffer(std::move(second));
    hardware->ReleaseBuffer(std::move(huge));
    hardware->ReleaseBuffer(std::move(unpooled));
    // Four were released but three are kept: the one above the largest bucket is not pooled.
    EXPECT_EQ(hardware->GetStats().count, 3u);
    EXPECT_GE(hardware->GetStats().bytes, 2 * 32768u + 67108864u);

    // 32769 belongs to the empty 262144 bucket; the idle 64 MiB buffer is not offered in its
    // place.
    EXPECT_EQ(hardware->TryReheatBuffer(32769), nullptr);
    EXPECT_EQ(hardware->TryReheatBuffer(67108865), nullptr);
    std::unique_ptr<VulkanHardwareBuffer> reheated = hardware->AcquireBuffer(32768);
    ASSERT_NE(reheated, nullptr);
    EXPECT_EQ(reheated->GetBuffer(), firstHandle);
    // The returned temporary dies with this statement, so the second buffer leaves the pool for
    // good. Releasing `reheated` then makes two pooled buffers, and the recycle pass leaves one.
    EXPECT_EQ(hardware->TryReheatBuffer(1)->GetBuffer(), secondHandle);

    // The 64 MiB bucket goes with the next pass, the rest only with the reclamation step.
    hardware->ReleaseBuffer(std::move(reheated));
    hardware->RecycleGarbage();
    EXPECT_EQ(hardware->GetStats().count, 1u);
    hardware->CollectGarbage();
    EXPECT_EQ(hardware->GetStats().count, 0u);
    EXPECT_EQ(hardware->GetStats().bytes, 0u);
}

TEST_F(BufferPoolTest, StagingBuffersGoColdWhenTheirHandlesGoAndComeBackUnderNewIDs) {
    StagingHandle megabyte = staging->CreateBuffer(1000000);
    StagingHandle huge = staging->CreateBuffer(30 << 20);
    StagingHandle unpooled = staging->CreateBuffer(67108865);
    ASSERT_TRUE(megabyte.IsValid() && huge.IsValid() && unpooled.IsValid());
    VulkanStagingBuffer* const megabyteBuffer = staging->FindBuffer(megabyte);
    uint64_t const megabyteID = megabyte.GetID();

    // Handles still held keep their buffers live.
    StagingBufferRegion region{megabyte, megabyte.size, static_cast<uint8_t*>(megabyte.mappedPointer), 0, 0, 0};
    // The region holds its own copy of the handle, so dropping this one does not end the buffer's
    // use.
    megabyte = StagingHandle();
    staging->RecycleGarbage();
    EXPECT_EQ(staging->FindBuffer(region.staging), megabyteBuffer);

    region = StagingBufferRegion();
    huge = StagingHandle();
    unpooled = StagingHandle();
    staging->RecycleGarbage();
    BufferStats stats;
    staging->GetStats(stats);
    EXPECT_EQ(stats.hotCount, 0u);
    EXPECT_EQ(stats.coldCount, 2u);  // the megabyte and the bucket-4 buffer; the unpooled one is freed

    // 70000 is above 65536, so it rounds up to the 1048576 bucket, where the cold megabyte buffer
    // is waiting.
    StagingHandle const reheated = staging->CreateBuffer(70000);
    // An ID stands for one use of a buffer, so the same buffer returns under a different one.
    EXPECT_NE(reheated.GetID(), megabyteID);
    EXPECT_EQ(staging->FindBuffer(reheated), megabyteBuffer);
    EXPECT_EQ(reheated.size, 70000u);

    // The bucket-4 buffer made cold by the last pass is freed by this one.
    staging->RecycleGarbage();
    BufferStats after;
    staging->GetStats(after);
    EXPECT_EQ(after.hotCount, 1u);
    EXPECT_EQ(after.coldCount, 0u);
}

TEST_F(BufferPoolTest, OneFailedAllocationIsRetriedAfterReclamationTwoAreAFailure) {
    VulkanMemoryAllocator& allocator = *logicalDevice->allocator;
    {
        test::LogCapture log;
        allocator.RefuseNextAllocations(1);
        // Nothing was released to the pool, so this must really allocate: the first try is
        // refused, both garbage steps run and the second try succeeds.
        std::unique_ptr<VulkanHardwareBuffer> buffer = hardware->AcquireBuffer(1000);
        EXPECT_NE(buffer, nullptr);
        EXPECT_EQ(log.texts, (std::vector<std::string>{"Failed creating new hardware buffer, error: ErrorOutOfDeviceMemory",
                                                       kRetryWarning}));
        EXPECT_EQ(bin->recycles, 1);
        EXPECT_EQ(bin->collects, 1);
    }
    {
        test::LogCapture log;
        // Two refusals use up the first try and the only retry, hence two errors around one
        // warning.
        allocator.RefuseNextAllocations(2);
        EXPECT_EQ(hardware->AcquireBuffer(1000), nullptr);
        EXPECT_EQ(log.texts, (std::vector<std::string>{"Failed creating new hardware buffer, error: ErrorOutOfDeviceMemory",
                                                       kRetryWarning,
                                                       "Failed creating new hardware buffer, error: ErrorOutOfDeviceMemory"}));
    }
    {
        test::LogCapture log;
        allocator.RefuseNextAllocations(1);
        EXPECT_TRUE(staging->CreateBuffer(1000).IsValid());
        allocator.RefuseNextAllocations(2);
        // A different bucket from the 1000-byte buffer's, so that one can't satisfy it. The log
        // holds two texts from the recovered call and three from this one.
        StagingHandle const failed = staging->CreateBuffer(1000000);
        EXPECT_EQ(failed.GetID(), 0u);
        EXPECT_EQ(failed.size, 0u);
        EXPECT_EQ(failed.mappedPointer, nullptr);
        EXPECT_EQ(log.texts, (std::vector<std::string>{"Failed creating new staging buffer, error: ErrorOutOfDeviceMemory",
                                                       kRetryWarning,
                                                       "Failed creating new staging buffer, error: ErrorOutOfDeviceMemory",
                                                       kRetryWarning,
                                                       "Failed creating new staging buffer, error: ErrorOutOfDeviceMemory"}));
    }
}

}  // namespace
}  // namespace kesh
