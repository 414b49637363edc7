// Transfer commands and the pending-transfers tracker on lavapipe: waiting, kept handles,
// refused recordings and the budget's boundary.
#include "kesh-gfx/kesh-vkengine/AsyncTransferCommand.h"

#include "kesh-core/Threading/ScopedLock.h"
#include "kesh-core/tests/LogCapture.h"
#include "kesh-gfx/kesh-vkengine/PendingTransfersTracker.h"
#include "kesh-gfx/kesh-vkengine/tests/TransferTestDevice.h"
#include "kesh-gfx/kesh-vkll/Device/VulkanCommandPool.h"
#include "kesh-gfx/kesh-vkll/Device/VulkanPhysicalDevice.h"
#include "kesh-gfx/kesh-vkll/Device/VulkanQueueFamily.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

namespace kesh {
namespace {

using State = AsyncTransferCommand::State;

// Runs the commands on a single queue family: MakeCommand passes the same pool and family for the
// transfer side and the destination side.
class AsyncTransferCommandTest : public test::TransferDeviceTest {
protected:
    void SetUp() override {
        test::TransferDeviceTest::SetUp();
        // A failed ASSERT in the base SetUp returns only from that function, so without this check
        // the lines below would use a device that may not exist.
        if (HasFatalFailure())
            return;
        family = logicalDevice->queueFamilies[*logicalDevice->physicalDevice->graphicsQueueFamily].get();
        pool = VulkanCommandPool::CreateForQueueFamily(*logicalDevice, *family, true);
        ASSERT_NE(pool, nullptr);
    }
    void TearDown() override {
        // The pool was created from the logical device, so it goes before the base class tears its
        // objects down.
        pool.reset();
        test::TransferDeviceTest::TearDown();
    }

    // The caller holds the pool's lock, as the transfer manager does.
    std::unique_ptr<AsyncTransferCommand> MakeCommand() {
        return AsyncTransferCommand::Create(*logicalDevice, *images, *buffers, *pool, *pool, *family, *family);
    }

    // A submitted copy of `size` bytes.
    std::unique_ptr<AsyncTransferCommand> MakeCopy(uint64_t size) {
        // Held until the function returns, which covers creation, recording and submission. The
        // tests that use MakeCopy take the lock themselves only later, when they destroy the
        // commands.
        ScopedLock const locked(pool->lock);
        std::unique_ptr<AsyncTransferCommand> command = MakeCommand();
        // Both handles are locals that die on return, while the copy may still be running; the
        // handles kept by the command stand in for them.
        StagingHandle const staging = buffers->GetStagingBufferPool().CreateBuffer(size);
        VertexHandle const vertices = buffers->CreateVertexBuffer(size);
        EXPECT_TRUE(command->CopyBufferToBuffer(staging, vertices, 0, 0, size));
        EXPECT_TRUE(command->RecordBufferBarriers(vertices, 0, size));
        EXPECT_TRUE(command->Submit());
        return command;
    }

    VulkanQueueFamily* family = nullptr;
    std::unique_ptr<VulkanCommandPool> pool;
};

// Covers a command that never leaves Recording. The image is created but not prepared for
// transfers, so its copy is refused, and a refused copy must leave no trace: no staging handle is
// kept, and the barriers that follow find no copied data.
TEST_F(AsyncTransferCommandTest, UnsubmittedCommandsAreNeverWaitedFor) {
    ScopedLock const locked(pool->lock);
    std::unique_ptr<AsyncTransferCommand> command = MakeCommand();
    ASSERT_NE(command, nullptr);
    ImageFormat format;
    format.width = format.height = 4;
    format.format = vk::Format::eR8G8B8A8Unorm;
    ImageHandle const image = images->CreateImage(format);
    StagingHandle const staging = buffers->GetStagingBufferPool().CreateBuffer(64);

    test::LogCapture log;
    EXPECT_FALSE(command->CopyBufferToImage(staging, image, 0, 0, 0, 0));
    EXPECT_EQ(log.texts.back(), "Buffer to image copy failed, the image was not prepared to accept transfers.");
    EXPECT_TRUE(command->GetKeptHandles().stagingHandles.empty());
    EXPECT_FALSE(command->RecordImageBarriers(image, false));
    EXPECT_EQ(log.texts.back(), "Recording image barriers failed, no data was previously copied into the image.");

    // 0 is the result when there is nothing to wait for; the call must neither block nor change
    // the state.
    EXPECT_EQ(command->WaitForReady(), 0);
    EXPECT_EQ(command->GetState(), State::Recording);
    EXPECT_FALSE(command->IsReady());
    command.reset();  // nothing in flight: released at once
}

// Two regions of one staging buffer are kept as two handles, while the vertex buffer used by all
// three copies is kept once. The third copy repeats the first region, which adds no handle but
// does add its bytes: 3 * 128 = 384.
TEST_F(AsyncTransferCommandTest, KeptStagingHandlesAreRegionsOfBuffers) {
    ScopedLock const locked(pool->lock);
    std::unique_ptr<AsyncTransferCommand> command = MakeCommand();
    StagingHandle const staging = buffers->GetStagingBufferPool().CreateBuffer(256);
    VertexHandle const vertices = buffers->CreateVertexBuffer(384);
    StagingHandle first = staging;
    first.size = 128;
    StagingHandle second = staging;
    second.size = 128;
    // Both regions have the same ID and size, so the mapped pointer is what tells them apart.
    second.mappedPointer = static_cast<uint8_t*>(staging.mappedPointer) + 128;
    EXPECT_TRUE(command->CopyBufferToBuffer(first, vertices, 0, 0, 128));
    EXPECT_TRUE(command->CopyBufferToBuffer(second, vertices, 128, 128, 128));
    EXPECT_TRUE(command->CopyBufferToBuffer(first, vertices, 0, 256, 128));
    EXPECT_EQ(command->GetKeptHandles().stagingHandles.size(), 2u);
    EXPECT_EQ(command->GetKeptHandles().vertexHandles.size(), 1u);
    EXPECT_EQ(command->GetByteTotal(), 384u);
}

TEST_F(AsyncTransferCommandTest, OneWaiterWaitsForTheDeviceAndTheOthersForIt) {
    std::unique_ptr<AsyncTransferCommand> command = MakeCopy(4096);
    std::future<int> other = std::async(std::launch::async, [&] { return command->WaitForReady(); });
    int const mine = command->WaitForReady();
    int const theirs = other.get();
    // Either thread may get to the device first, so only the sum is fixed. The one that waits for
    // the device gets 2, the one that finds the work done or waits for the other gets 1.
    EXPECT_EQ(mine + theirs, 3);  // one 2 and one 1
    EXPECT_EQ(command->GetState(), State::Ready);
    EXPECT_TRUE(command->IsReady());
    EXPECT_EQ(command->WaitForReady(), 1);
    // Taken only now, after both waits, because destroying the command needs the pool's lock.
    ScopedLock const locked(pool->lock);
    command.reset();
}

TEST_F(AsyncTransferCommandTest, TheTrackerWaitsOnlyWhenOverItsBudget) {
    PendingTransfersTracker tracker(4096);
    std::unique_ptr<AsyncTransferCommand> atBudget = MakeCopy(4096);
    tracker.Track(*atBudget);
    // At the budget nothing is waited for (lavapipe may be done, but nobody has looked).
    EXPECT_EQ(atBudget->GetState(), State::Submitted);
    EXPECT_FALSE(atBudget->GetKeptHandles().stagingHandles.empty());

    // The pending total becomes 4096 + 1 = 4097 against a budget of 4096. Dropping the oldest
    // command leaves 1 byte, so the newer one isn't waited for.
    std::unique_ptr<AsyncTransferCommand> over = MakeCopy(1);
    tracker.Track(*over);
    // One byte over: the oldest was waited for, untracked and released.
    EXPECT_EQ(atBudget->GetState(), State::Ready);
    EXPECT_TRUE(atBudget->GetKeptHandles().stagingHandles.empty());
    EXPECT_EQ(atBudget->next, nullptr);
    EXPECT_EQ(tracker.GetCount(), 1u);
    EXPECT_EQ(tracker.GetPendingBytes(), 1u);
    // Releasing the handles leaves the command's own byte total as it was.
    EXPECT_EQ(atBudget->GetByteTotal(), 4096u);

    // A result of 2 shows that this is the first wait on the command, so the tracker had left it
    // alone.
    EXPECT_EQ(over->WaitForReady(), 2);
    // Waiting on a command directly doesn't take it off the tracker, so it is untracked before it
    // is destroyed.
    tracker.Untrack(*over);
    EXPECT_EQ(tracker.GetCount(), 0u);
    EXPECT_EQ(tracker.GetPendingBytes(), 0u);
    ScopedLock const locked(pool->lock);
    atBudget.reset();
    over.reset();
}

}  // namespace
}  // namespace kesh
