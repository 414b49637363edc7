#pragma once

#include "kesh-gfx/kesh-vkengine/ITransferManager.h"

#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <span>
#include <unordered_map>

namespace kesh {

// The transfers in host memory: staging buffers and vertex buffers are byte arrays, and an
// upload is copied when it is finished. It keeps the handle reference counts as the
// renderer's managers do: each table holds its own key handle, and a buffer is released
// (free for reuse, or freed by CollectGarbage) once no other handle refers to it. For code
// that uploads without a GPU, and for its tests, which can read back what was uploaded and
// make staging memory run out. Any thread.
class TransferManagerMemory : public ITransferManager {
public:
    TransferManagerMemory();
    ~TransferManagerMemory() override;

    StagingHandle CreateStagingBuffer(uint64_t size) override;
    TransferHandle<VertexHandle> UploadVertices(StagingBufferRegion const& region) override;
    VertexHandle FinishTransfer(TransferHandle<VertexHandle> const& transfer) override;

    // Frees every staging and vertex buffer that only this manager still refers to.
    void CollectGarbage();

    // The most staging bytes that may be allocated at once (unlimited by default): a request
    // past it fails as an allocation of the GPU's memory fails.
    void SetStagingLimit(uint64_t bytes);
    // Makes every later upload fail to start (or start again).
    void SetUploadsFail(bool fail);

    // The bytes of the vertex buffer from the handle's offset to its end; empty for a handle
    // this manager does not know. Valid while the handle is held.
    std::span<uint8_t const> GetVertexData(VertexHandle const& handle) const;
    // Uploads finished since construction.
    uint64_t GetFinishedUploadCount() const;
    // Buffers allocated and not yet freed.
    uint64_t GetVertexBufferCount() const;
    uint64_t GetStagingBufferCount() const;

private:
    struct Buffer {
        std::unique_ptr<uint8_t[]> bytes;
        uint64_t size;
    };
    struct StagingBuffer {
        StagingHandle key;
        Buffer buffer;
    };
    struct VertexBuffer {
        VertexHandle key;
        Buffer buffer;
    };
    struct Transfer {
        StagingHandle source;
        uint64_t sourceOffset;
        uint64_t size;
        VertexHandle destination;
    };

    StagingHandle TryCreateStagingBuffer(uint64_t bufferSize);
    void CollectGarbageLocked();

    mutable std::mutex lock;
    std::unordered_map<uint64_t, StagingBuffer> stagingBuffers;
    std::unordered_map<uint64_t, VertexBuffer> vertexBuffers;
    std::unordered_map<uint64_t, Transfer> transfers;
    uint64_t nextID = 1;
    uint64_t stagingBytes = 0;
    uint64_t stagingLimit = std::numeric_limits<uint64_t>::max();
    uint64_t finishedUploads = 0;
    bool uploadsFail = false;
};

}  // namespace kesh
