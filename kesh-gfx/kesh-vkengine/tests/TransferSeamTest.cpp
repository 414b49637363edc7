// The data store's upload interface, checked against both of its implementations: the
// transfers in host memory and the transfer manager on lavapipe.
#include "kesh-gfx/kesh-vkengine/ITransferManager.h"

#include "kesh-core/tests/LogCapture.h"
#include "kesh-gfx/kesh-vkengine/TransferManagerMemory.h"
#include "kesh-gfx/kesh-vkengine/tests/TransferTestDevice.h"
#include "kesh-gfx/kesh-vkll/Buffers/VulkanHardwareBuffer.h"
#include "kesh-gfx/kesh-vkll/Device/tests/VulkanTestReadback.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

namespace kesh::test {
namespace {

// Matches on a substring of a captured line, so whatever the logger puts before or after the
// message does not matter.
bool Logged(LogCapture const& log, std::string const& text) {
    for (std::string const& line : log.texts) {
        if (line.find(text) != std::string::npos)
            return true;
    }
    return false;
}

// What a test needs of an implementation besides the interface.
struct MemoryTransfers {
    // Takes the fixture only so that both implementations are constructed the same way in SetUp;
    // the host-memory one has no use for the device.
    explicit MemoryTransfers(TransferDeviceTest&) {}
    ITransferManager& Get() { return transfers; }
    // The size is clamped to the stored data, so an upload that came out too short gives a shorter
    // string and fails the comparison instead of reading past the end.
    std::string Read(VertexHandle const& vertices, size_t size) {
        std::span<uint8_t const> const data = transfers.GetVertexData(vertices);
        return std::string(data.begin(), data.begin() + static_cast<ptrdiff_t>(std::min(size, data.size())));
    }
    // Released buffers are reused at once.
    void Recycle() {}
    // The next staging allocation fails; the retry after reclaiming memory fails as well
    // unless `retrySucceeds`.
    void FailNextStagingAllocation(bool retrySucceeds) {
        if (!retrySucceeds) {
            transfers.SetStagingLimit(0);
            return;
        }
        // Room for a 1 MiB buffer only once the released 64 KiB one is reclaimed.
        { StagingHandle const released = transfers.CreateStagingBuffer(100); }
        transfers.SetStagingLimit(1 << 20);
    }

    TransferManagerMemory transfers;
};

struct DeviceTransfers {
    explicit DeviceTransfers(TransferDeviceTest& test) : device(test) {}
    ITransferManager& Get() { return *device.transfers; }
    std::string Read(VertexHandle const& vertices, size_t size) {
        // An unknown handle gives an empty string, which fails the caller's comparison rather than
        // dereferencing null.
        VulkanHardwareBuffer const* const buffer = device.buffers->FindBufferForHandle(vertices);
        if (buffer == nullptr)
            return {};
        // The handle's offset is where its vertices begin inside the buffer, so the read has to
        // start there and not at 0.
        std::vector<uint8_t> const data = ReadBuffer(*device.logicalDevice, buffer->GetBuffer(), vertices.offset, size);
        return std::string(data.begin(), data.end());
    }
    // Released buffers go cold in the next garbage pass and are reused from there.
    void Recycle() { device.groundsKeeper.RecycleGarbage(); }
    void FailNextStagingAllocation(bool retrySucceeds) {
        // One refusal hits the first attempt and lets the retry through; two refuse the retry as
        // well.
        device.logicalDevice->allocator->RefuseNextAllocations(retrySucceeds ? 1 : 2);
    }

    // Refers to the fixture that owns this object, which is why TearDown drops the implementation
    // before the managers.
    TransferDeviceTest& device;
};

// Runs each test below once per implementation. The base fixture opens the device in both cases,
// the host-memory one included.
template <typename Implementation>
class TransferSeamTest : public TransferDeviceTest {
protected:
    void SetUp() override {
        TransferDeviceTest::SetUp();
        // A failed ASSERT in the base SetUp only returns from that function, so it has to be
        // checked here before an implementation is built on managers that may be null.
        if (HasFatalFailure())
            return;
        implementation = std::make_unique<Implementation>(*this);
    }
    // Reverse order of SetUp: the implementation goes while the managers it uses still exist, and
    // the base then compares the allocation count.
    void TearDown() override {
        implementation.reset();
        TransferDeviceTest::TearDown();
    }

    std::unique_ptr<Implementation> implementation;
};

using Implementations = ::testing::Types<MemoryTransfers, DeviceTransfers>;
TYPED_TEST_SUITE(TransferSeamTest, Implementations);

TYPED_TEST(TransferSeamTest, StagingBuffersComeInClassesAndAreReusedOnceReleased) {
    ITransferManager& seam = this->implementation->Get();
    struct Case {
        uint64_t request, size;
    };
    // One byte over 64 KiB moves up to the 1 MiB class, and 16 MiB + 12 up to 64 MiB. Above 64 MiB
    // there is no class, so 67108865 bytes are asked for and exactly 67108865 come back.
    Case const cases[] = {
        {1, 64 << 10}, {(64 << 10) + 1, 1 << 20}, {(16 << 20) + 12, 64 << 20}, {(64 << 20) + 1, (64 << 20) + 1}};
    for (Case const& c : cases) {
        SCOPED_TRACE(c.request);
        StagingHandle const handle = seam.CreateStagingBuffer(c.request);
        EXPECT_EQ(handle.size, c.size);
        EXPECT_NE(handle.mappedPointer, nullptr);
    }
    this->implementation->Recycle();
    void* released = nullptr;
    {
        // The handle releases its buffer at the end of this block; only the raw address is kept,
        // to be compared and never dereferenced.
        StagingHandle const first = seam.CreateStagingBuffer(100);
        released = first.mappedPointer;
    }
    this->implementation->Recycle();
    StagingHandle const held = seam.CreateStagingBuffer(200);
    // Requests of 100 and 200 bytes both fall into the 64 KiB class, so the released buffer fits,
    // and an equal address shows that it was reused.
    EXPECT_EQ(held.mappedPointer, released);
    // A held buffer is not handed out twice.
    StagingHandle const other = seam.CreateStagingBuffer(100);
    EXPECT_NE(other.mappedPointer, held.mappedPointer);
}

TYPED_TEST(TransferSeamTest, FailedAllocationsRetryAfterReclaimingMemory) {
    ITransferManager& seam = this->implementation->Get();
    this->implementation->FailNextStagingAllocation(true);
    {
        // Limited to this block so that the second half cannot find the message logged by the
        // first.
        LogCapture log;
        EXPECT_TRUE(seam.CreateStagingBuffer(1 << 20).IsValid());
        EXPECT_TRUE(Logged(log, "Allocation failed, retrying after memory reclamation step."));
    }
    this->implementation->FailNextStagingAllocation(false);
    LogCapture log;
    // Asks for 4 MiB because the 1 MiB buffer released above would be too small to serve it, which
    // forces a new allocation to be attempted.
    EXPECT_FALSE(seam.CreateStagingBuffer(4 << 20).IsValid());
    EXPECT_TRUE(Logged(log, "Allocation failed, retrying after memory reclamation step."));
}

TYPED_TEST(TransferSeamTest, UploadsCopyTheRegionWhenFinished) {
    ITransferManager& seam = this->implementation->Get();
    StagingHandle const staging = seam.CreateStagingBuffer(64);
    uint8_t* const bytes = static_cast<uint8_t*>(staging.mappedPointer);
    // Copies 15 bytes without the terminator: "strided" at offsets 0 to 6 and "vertices" at 7 to
    // 14.
    std::memcpy(bytes, "stridedvertices", 15);
    // The pointer and the offset name the same place, 7 bytes in, so the 8 bytes taken are
    // "vertices".
    TransferHandle<VertexHandle> const transfer = seam.UploadVertices({staging, 8, bytes + 7, 7, 0, 0});
    VertexHandle const vertices = seam.FinishTransfer(transfer);
    EXPECT_EQ(this->implementation->Read(vertices, 8), "vertices");

    LogCapture log;
    // Finishing consumes the transfer, so a second call with the same handle logs an error and
    // yields a handle with ID 0.
    EXPECT_EQ(seam.FinishTransfer(transfer).GetID(), 0u);  // finished already
    EXPECT_TRUE(Logged(log, "Cannot finish vertex transfer, there's no in-progress transfer for the passed in handle."));
    // Strides are ignored: the bytes are copied as they lie.
    TransferHandle<VertexHandle> const strided = seam.UploadVertices({staging, 7, bytes, 0, 4, 0});
    // The warning is due at upload time, before the transfer is finished. With the stride of 4
    // ignored, the 7 bytes come out contiguous.
    EXPECT_TRUE(Logged(log, "Strided uploads are not supported while uploading vertices, ignoring upload stride."));
    EXPECT_EQ(this->implementation->Read(seam.FinishTransfer(strided), 7), "strided");
}

}  // namespace
}  // namespace kesh::test
