// The transfer manager on lavapipe: vertex and image uploads read back, copied mip levels, the
// pending-bytes budget, abandoned uploads, statistics and uploads from several threads.
#include "kesh-gfx/kesh-vkengine/TransferManager.h"

#include "kesh-core/tests/LogCapture.h"
#include "kesh-core/tests/WaitUntil.h"
#include "kesh-gfx/kesh-vkengine/AsyncTransferCommand.h"
#include "kesh-gfx/kesh-vkengine/tests/TransferTestDevice.h"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace kesh {
namespace {

using test::Colour;
using test::Pattern;
using test::Rgba8;
using test::Texels;

using TransferManagerTest = test::TransferDeviceTest;

TEST_F(TransferManagerTest, VertexUploadsReadBackAndAreFinishedOnce) {
    std::vector<uint8_t> const megabyte = Pattern(1 << 20, 7);
    VulkanMemoryAllocator::FlushCounts const before = logicalDevice->allocator->GetFlushCounts();
    TransferHandle<VertexHandle> const first = transfers->UploadVertices(megabyte.data(), megabyte.size());
    EXPECT_EQ(first.GetID(), 1u);
    // Exactly the copied bytes were flushed, in one range.
    VulkanMemoryAllocator::FlushCounts const after = logicalDevice->allocator->GetFlushCounts();
    EXPECT_EQ(after.calls - before.calls, 1u);
    EXPECT_EQ(after.bytes - before.bytes, megabyte.size());

    VertexHandle const vertices = transfers->FinishTransfer(first);
    ASSERT_TRUE(vertices.IsValid());
    EXPECT_EQ(ReadVertices(vertices, megabyte.size()), megabyte);
    EXPECT_EQ(transfers->GetStats().ToString(), "Pending Transfers: 0 (0.0MB)\nTransfer Throughput: 1.0 MB/s");

    test::LogCapture log;
    EXPECT_FALSE(transfers->FinishTransfer(first).IsValid());
    EXPECT_EQ(log.texts, std::vector<std::string>{
                             "Cannot finish vertex transfer, there's no in-progress transfer for the passed in handle."});
    // The empty handle of a failed upload names no transfer either.
    EXPECT_FALSE(transfers->FinishTransfer(TransferHandle<VertexHandle>()).IsValid());

    // A strided region is uploaded as it lies, after a warning.
    StagingBufferRegion strided = Stage(Pattern(300, 3));
    strided.rowLength = 4;
    TransferHandle<VertexHandle> const second = transfers->UploadVertices(strided);
    EXPECT_EQ(second.GetID(), 2u);
    EXPECT_EQ(log.texts.back(), "Strided uploads are not supported while uploading vertices, ignoring upload stride.");
    EXPECT_EQ(ReadVertices(transfers->FinishTransfer(second), 300), Pattern(300, 3));
}

TEST_F(TransferManagerTest, ARegionPerLevelIsCopiedAndNothingIsBlitted) {
    ImageFormat const format = Rgba8(256, 64, true);
    std::vector<StagingBufferRegion> regions;
    for (uint32_t level = 0; level < 9; ++level) {
        vk::Extent3D const extent = AsyncTransferCommand::GetCopyExtent(format, level);
        regions.push_back(Stage(Texels(extent.width * extent.height, Colour{uint8_t(level * 20), 0, 0, 255})));
    }
    ImageHandle const image = transfers->FinishTransfer(transfers->UploadImage(regions, format));
    ASSERT_TRUE(image.IsValid());
    // A blit would have carried level 0's colour down.
    for (uint32_t level = 0; level < 9; ++level)
        EXPECT_EQ(ReadTexel(image, level), (Colour{uint8_t(level * 20), 0, 0, 255})) << "level " << level;

    // Without a mip chain only the first region is copied.
    TransferHandle<ImageHandle> const flat = transfers->UploadImage(regions, Rgba8(256, 64, false));
    EXPECT_EQ(transfers->GetStats().pendingBytes, regions[0].size);
    EXPECT_EQ(ReadTexel(transfers->FinishTransfer(flat), 0), (Colour{0, 0, 0, 255}));
}

TEST_F(TransferManagerTest, ImageUploadsThatCantWorkAreRefused) {
    test::LogCapture log;
    // Fewer bytes than level 0 holds: the device would read past them.
    std::vector<uint8_t> const texels = Texels(16 * 16, Colour{1, 2, 3, 4});
    EXPECT_EQ(transfers->UploadImage(texels.data(), texels.size() - 1, Rgba8(16, 16, false)).GetID(), 0u);
    EXPECT_EQ(log.texts, std::vector<std::string>{"Failed starting image transfer, 1023 bytes are fewer than the 1024 "
                                                  "bytes of level 0 of format 2D:16x16x0 [ 0 ] @ R8G8B8A8Unorm."});

    // Integer formats can't be filtered, so their chains can't be blitted; a region per level
    // still works.
    ImageFormat integer = Rgba8(2, 2, true);
    integer.format = vk::Format::eR32G32B32A32Sint;
    std::vector<uint8_t> const level0(2 * 2 * 16, 9);
    std::vector<uint8_t> const level1(16, 9);
    log.texts.clear();
    EXPECT_EQ(transfers->UploadImage(level0.data(), level0.size(), integer).GetID(), 0u);
    EXPECT_EQ(log.texts, std::vector<std::string>{
                             "Failed starting image transfer, device does not support generating the requested mipchain."});
    StagingBufferRegion const both[] = {Stage(level0), Stage(level1)};
    EXPECT_TRUE(transfers->FinishTransfer(transfers->UploadImage(both, integer)).IsValid());
    EXPECT_EQ(transfers->GetStats().liveTransfers, 0u);
}

TEST_F(TransferManagerTest, OverTheBudgetUploadsWaitForTheOldestAndReleaseItEarly) {
    OpenTransfers(3 << 19);  // 1.5 MiB
    std::vector<uint8_t> const megabyte = Pattern(1 << 20, 1);
    StagingBufferRegion region = Stage(megabyte);
    StagingHandle const oldestStaging = region.staging;
    TransferHandle<VertexHandle> const oldest = transfers->UploadVertices(region);
    region = StagingBufferRegion();
    // The pool's key, ours and the command's copy.
    EXPECT_EQ(oldestStaging.GetCount(), 3);

    TransferHandle<VertexHandle> const newer = transfers->UploadVertices(megabyte.data(), megabyte.size());
    // The oldest was waited for and its staging buffer let go, but it is not finished.
    EXPECT_EQ(oldestStaging.GetCount(), 2);
    TransferManager::Stats stats = transfers->GetStats();
    EXPECT_EQ(stats.liveTransfers, 2u);
    EXPECT_EQ(stats.pendingBytes, 2u << 20);
    EXPECT_EQ(ReadVertices(transfers->FinishTransfer(oldest), megabyte.size()), megabyte);
    EXPECT_EQ(ReadVertices(transfers->FinishTransfer(newer), megabyte.size()), megabyte);

    // One upload over the budget waits for itself.
    std::vector<uint8_t> const large = Pattern(2 << 20, 5);
    StagingBufferRegion alone = Stage(large);
    StagingHandle const aloneStaging = alone.staging;
    TransferHandle<VertexHandle> const own = transfers->UploadVertices(alone);
    alone = StagingBufferRegion();
    EXPECT_EQ(aloneStaging.GetCount(), 2);
    EXPECT_EQ(ReadVertices(transfers->FinishTransfer(own), large.size()), large);
}

TEST_F(TransferManagerTest, AbandonedUploadsAreCollectedOnceReadyAndDestructionWaits) {
    std::vector<uint8_t> const bytes = Pattern(64 << 10, 2);
    uint64_t const throughput = transfers->GetStats().throughputBytes;
    {
        TransferHandle<VertexHandle> const dropped = transfers->UploadVertices(bytes.data(), bytes.size());
        ASSERT_TRUE(dropped.IsValid());
    }
    EXPECT_EQ(transfers->GetStats().liveTransfers, 1u);
    EXPECT_TRUE(test::WaitUntil([&] {
        groundsKeeper.RecycleGarbage();
        return transfers->GetStats().liveTransfers == 0;
    }));
    EXPECT_EQ(transfers->GetStats().throughputBytes, throughput);  // collected, not finished

    // The manager waits for what is in flight; the upload is complete afterwards.
    TransferHandle<VertexHandle> const inFlight = transfers->UploadVertices(bytes.data(), bytes.size());
    ASSERT_TRUE(inFlight.IsValid());
    transfers.reset();
    EXPECT_EQ(ReadVertices(inFlight.GetResource(), bytes.size()), bytes);
}

TEST_F(TransferManagerTest, FinishingDropsSamplesOlderThanTheWindow) {
    std::vector<uint8_t> const bytes = Pattern(4096, 4);
    for (int i = 0; i < 3; ++i)
        transfers->FinishTransfer(transfers->UploadVertices(bytes.data(), bytes.size()));
    EXPECT_EQ(transfers->GetThroughputSampleCount(), 3u);
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    // Nobody read statistics meanwhile; the finish alone prunes what left the window.
    transfers->FinishTransfer(transfers->UploadVertices(bytes.data(), bytes.size()));
    EXPECT_EQ(transfers->GetThroughputSampleCount(), 1u);
}

TEST_F(TransferManagerTest, UploadsFromSeveralThreads) {
    // A budget of two uploads, so that trims run beside the finishes of the same commands.
    OpenTransfers(2 * 4096);
    constexpr int kThreads = 4;
    constexpr int kUploads = 100;
    std::vector<std::thread> threads;
    std::array<int, kThreads> failures{};
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            std::vector<uint8_t> const bytes = Pattern(4096, static_cast<uint32_t>(t));
            for (int i = 0; i < kUploads; ++i) {
                TransferHandle<VertexHandle> const transfer = transfers->UploadVertices(bytes.data(), bytes.size());
                if (!transfers->FinishTransfer(transfer).IsValid())
                    ++failures[t];
            }
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(failures, (std::array<int, kThreads>{}));
    groundsKeeper.RecycleGarbage();
    TransferManager::Stats const stats = transfers->GetStats();
    EXPECT_EQ(stats.liveTransfers, 0u);
    EXPECT_EQ(stats.pendingBytes, 0u);
    EXPECT_EQ(buffers->GetStats().staging.hotCount, 0u);
    EXPECT_GT(buffers->GetStats().staging.coldCount, 0u);
}

}  // namespace
}  // namespace kesh
