#include "kesh-gfx/kesh-vkengine/Frame/TransientAllocator.h"

#include "kesh-core/tests/LogCapture.h"
#include "kesh-gfx/kesh-vkengine/Frame/tests/FrameTestDevice.h"

#include <gtest/gtest.h>

#include <cstring>

namespace kesh {
namespace {

constexpr uint64_t kPage = TransientAllocator::kPageSize;

using TransientAllocatorTest = test::TransientAllocatorDeviceTest;

TEST_F(TransientAllocatorTest, RegionsAreAlignedWithinOnePage) {
    StreamedVertices const first = allocator->AllocateVertexRegion(100);
    StreamedVertices const second = allocator->AllocateVertexRegion(100);
    StreamedUniforms const uniforms = allocator->AllocateUniformRegion(16);
    // Storage takes the larger of its own alignment (16) and the atom size (64).
    StreamedStorage const storage = allocator->AllocateStorageRegion(16);
    StreamedIndices const indices = allocator->AllocateIndexRegion(4);

    EXPECT_EQ(first.offset, 0u);
    EXPECT_EQ(second.offset, 128u);
    EXPECT_EQ(uniforms.offset, 256u);
    EXPECT_EQ(storage.offset, 320u);
    EXPECT_EQ(indices.offset, 384u);
    EXPECT_EQ(second.size, 100u);
    EXPECT_NE(first.handle.GetID(), 0u);
    EXPECT_EQ(second.handle.GetID(), first.handle.GetID());
    EXPECT_EQ(indices.handle.GetID(), first.handle.GetID());
    EXPECT_EQ(static_cast<char*>(second.mappedData) - static_cast<char*>(first.mappedData), 128);
    EXPECT_EQ(PageCount(), 1u);

    // The regions are the buffer's mapped memory: writing all of them stays inside it.
    std::memset(first.mappedData, 1, first.size);
    std::memset(second.mappedData, 2, second.size);
    std::memset(indices.mappedData, 3, indices.size);
    EXPECT_EQ(static_cast<uint8_t*>(first.mappedData)[99], 1);
}

TEST_F(TransientAllocatorTest, PagesAndDedicatedBuffers) {
    // 1. Exactly one page fills a page; a single byte more starts the next.
    StreamedVertices const full = allocator->AllocateVertexRegion(kPage);
    EXPECT_EQ(full.offset, 0u);
    StreamedVertices const next = allocator->AllocateVertexRegion(1);
    EXPECT_EQ(next.offset, 0u);
    EXPECT_NE(next.handle.GetID(), full.handle.GetID());
    EXPECT_EQ(PageCount(), 2u);

    // 2. One byte above a page gets a buffer of its own; the current page goes on.
    StreamedVertices const big = allocator->AllocateVertexRegion(kPage + 1);
    EXPECT_EQ(big.offset, 0u);
    EXPECT_EQ(big.size, kPage + 1);
    EXPECT_EQ(big.handle.size, kPage + 1);
    EXPECT_NE(big.handle.GetID(), next.handle.GetID());
    std::memset(big.mappedData, 4, big.size);
    StreamedVertices const after = allocator->AllocateVertexRegion(10);
    EXPECT_EQ(after.handle.GetID(), next.handle.GetID());
    EXPECT_EQ(after.offset, 64u);
    EXPECT_EQ(PageCount(), 3u);

    // 3. What doesn't fit the rest of the page starts a page at offset 0.
    StreamedVertices const most = allocator->AllocateVertexRegion(1'000'000);
    EXPECT_EQ(most.handle.GetID(), next.handle.GetID());
    StreamedVertices const spill = allocator->AllocateVertexRegion(100'000);
    EXPECT_EQ(spill.offset, 0u);
    EXPECT_NE(spill.handle.GetID(), next.handle.GetID());
    EXPECT_EQ(PageCount(), 4u);

    // 4. Recycle keeps the three pages and lets the dedicated buffer go; the next frame cuts
    // from the kept pages in their order, from offset 0, and makes a page only past them.
    uint64_t const pageIDs[] = {full.handle.GetID(), next.handle.GetID(), spill.handle.GetID()};
    allocator->Recycle();
    EXPECT_EQ(PageCount(), 0u);
    EXPECT_EQ(allocator->GetHeldObjects().sparePages, 3u);
    for (uint64_t const id : pageIDs) {
        StreamedVertices const reused = allocator->AllocateVertexRegion(kPage - 100);
        EXPECT_EQ(reused.offset, 0u);
        EXPECT_EQ(reused.handle.GetID(), id);
    }
    EXPECT_EQ(allocator->GetHeldObjects().sparePages, 0u);
    allocator->AllocateVertexRegion(kPage - 100);
    EXPECT_EQ(PageCount(), 4u);

    // 5. A frame that cuts from one page keeps only that one.
    allocator->Recycle();
    allocator->AllocateVertexRegion(100);
    allocator->Recycle();
    EXPECT_EQ(allocator->GetHeldObjects().sparePages, 1u);
    EXPECT_EQ(allocator->AllocateVertexRegion(100).handle.GetID(), full.handle.GetID());
}

TEST_F(TransientAllocatorTest, RefusedBufferGivesTheEmptyRegion) {
    test::LogCapture log;
    allocator->AllocateVertexRegion(kPage);
    EXPECT_EQ(PageCount(), 1u);

    struct Case {
        char const* name;
        uint64_t size;
    };
    Case const cases[] = {{"new page", 100}, {"dedicated buffer", kPage + 1}};
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        // The buffer manager tries twice, once after the memory reclamation step.
        logicalDevice->allocator->RefuseNextAllocations(2);
        StreamedUniforms const refused = allocator->AllocateUniformRegion(c.size);
        EXPECT_EQ(refused.handle.GetID(), 0u);
        EXPECT_EQ(refused.handle.size, 0u);
        EXPECT_EQ(refused.offset, 0u);
        EXPECT_EQ(refused.size, 0u);
        EXPECT_EQ(refused.mappedData, nullptr);
        EXPECT_EQ(PageCount(), 1u);
    }
    logicalDevice->allocator->RefuseNextAllocations(0);

    SoftHandle handle;
    uint64_t offset = 7;
    void* mapped = nullptr;
    EXPECT_TRUE(allocator->AllocateStreamingRegion(100, 256, handle, offset, mapped));
    EXPECT_EQ(offset, 0u);
    EXPECT_NE(mapped, nullptr);
    EXPECT_EQ(PageCount(), 2u);
}

}  // namespace
}  // namespace kesh
