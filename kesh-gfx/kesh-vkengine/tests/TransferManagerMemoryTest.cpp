// What only the host-memory transfers do: uploads made to fail, and buffers counted while
// handles refer to them. The interface's own behaviour is checked against both
// implementations in TransferSeamTest.
#include "kesh-gfx/kesh-vkengine/TransferManagerMemory.h"

#include "kesh-core/tests/LogCapture.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace kesh::test {
namespace {

TEST(TransferManagerMemoryTest, FailedUploadsAreUnknownAndBuffersLiveWhileReferenced) {
    TransferManagerMemory transfers;
    StagingHandle const staging = transfers.CreateStagingBuffer(64);
    uint8_t* const bytes = static_cast<uint8_t*>(staging.mappedPointer);
    std::memcpy(bytes, "vertices", 8);
    VertexHandle const vertices = transfers.FinishTransfer(transfers.UploadVertices({staging, 8, bytes, 0, 0, 0}));
    EXPECT_EQ(transfers.GetFinishedUploadCount(), 1u);

    LogCapture log;
    transfers.SetUploadsFail(true);
    EXPECT_EQ(transfers.FinishTransfer(transfers.UploadVertices({staging, 8, bytes, 0, 0, 0})).GetID(), 0u);
    // A region outside its buffer uploads nothing either.
    transfers.SetUploadsFail(false);
    EXPECT_EQ(transfers.UploadVertices({staging, 8, bytes + staging.size - 4, staging.size - 4, 0, 0}).GetID(), 0u);
    EXPECT_EQ(log.texts, std::vector<std::string>{
                             "Cannot finish vertex transfer, there's no in-progress transfer for the passed in handle."});

    // The buffer lives while a handle refers to it.
    transfers.CollectGarbage();
    EXPECT_EQ(transfers.GetVertexBufferCount(), 1u);
    EXPECT_EQ(transfers.GetStagingBufferCount(), 1u);
}

}  // namespace
}  // namespace kesh::test
