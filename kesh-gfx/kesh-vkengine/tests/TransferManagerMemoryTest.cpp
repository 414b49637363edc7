#include "kesh-gfx/kesh-vkengine/TransferManagerMemory.h"

#include "kesh-core/tests/LogCapture.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace kesh::test {
namespace {

bool Logged(LogCapture const& log, std::string const& text) {
    for (std::string const& line : log.texts) {
        if (line.find(text) != std::string::npos)
            return true;
    }
    return false;
}

TEST(TransferManagerMemoryTest, StagingBuffersComeInClassesAndAreReusedOnceReleased) {
    TransferManagerMemory transfers;
    struct Case {
        uint64_t request, size;
    };
    Case const cases[] = {{1, 64 << 10}, {(64 << 10) + 1, 1 << 20}, {(16 << 20) + 12, 64 << 20}, {(64 << 20) + 1, (64 << 20) + 1}};
    for (Case const& c : cases) {
        SCOPED_TRACE(c.request);
        StagingHandle const handle = transfers.CreateStagingBuffer(c.request);
        EXPECT_EQ(handle.size, c.size);
        EXPECT_NE(handle.mappedPointer, nullptr);
    }
    // Every buffer above was released: the same class is served from them.
    uint64_t const count = transfers.GetStagingBufferCount();
    StagingHandle held = transfers.CreateStagingBuffer(100);
    EXPECT_EQ(transfers.GetStagingBufferCount(), count);
    // A held buffer is not handed out twice.
    StagingHandle const other = transfers.CreateStagingBuffer(100);
    EXPECT_NE(other.GetID(), held.GetID());
}

TEST(TransferManagerMemoryTest, FailedAllocationsRetryAfterReclaimingMemory) {
    TransferManagerMemory transfers;
    transfers.SetStagingLimit(1 << 20);
    { StagingHandle const released = transfers.CreateStagingBuffer(100); }
    LogCapture log;
    // The 64 KiB buffer is reclaimed to make room for a 1 MiB one.
    StagingHandle const fits = transfers.CreateStagingBuffer(1 << 20);
    EXPECT_TRUE(fits.IsValid());
    EXPECT_TRUE(Logged(log, "Allocation failed, retrying after memory reclamation step."));
    EXPECT_FALSE(transfers.CreateStagingBuffer(1).IsValid());
}

TEST(TransferManagerMemoryTest, UploadsCopyTheRegionWhenFinished) {
    TransferManagerMemory transfers;
    StagingHandle const staging = transfers.CreateStagingBuffer(64);
    uint8_t* const bytes = static_cast<uint8_t*>(staging.mappedPointer);
    std::memcpy(bytes + 8, "vertices", 8);
    TransferHandle<VertexHandle> const transfer = transfers.UploadVertices({staging, 8, bytes + 8, 8, 0, 0});
    VertexHandle const vertices = transfers.FinishTransfer(transfer);
    std::span<uint8_t const> const data = transfers.GetVertexData(vertices);
    EXPECT_EQ(std::string(data.begin(), data.end()), "vertices");

    LogCapture log;
    EXPECT_EQ(transfers.FinishTransfer(transfer).GetID(), 0u);  // finished already
    EXPECT_TRUE(Logged(log, "Cannot finish vertex transfer, there's no in-progress transfer for the passed in handle."));
    transfers.SetUploadsFail(true);
    EXPECT_EQ(transfers.FinishTransfer(transfers.UploadVertices({staging, 8, bytes, 0, 4, 0})).GetID(), 0u);
    EXPECT_TRUE(Logged(log, "Strided uploads are not supported while uploading vertices, ignoring upload stride."));

    // The buffer lives while a handle refers to it.
    transfers.CollectGarbage();
    EXPECT_EQ(transfers.GetVertexBufferCount(), 1u);
}

}  // namespace
}  // namespace kesh::test
