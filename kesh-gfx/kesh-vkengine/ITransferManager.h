#pragma once

#include "kesh-gfx/kesh-vkengine/Handle.h"
#include "kesh-gfx/kesh-vkengine/StagingBufferRegion.h"

#include <cstdint>

namespace kesh {

// What code outside the renderer needs of the GPU transfers: staging memory from the staging
// pool, and uploads of vertex data into device-local buffers. The renderer's transfer manager
// implements it on the transfer queue; TransferManagerMemory implements it in host memory.
// Every operation may be called from any thread.
class ITransferManager {
public:
    virtual ~ITransferManager() = default;

    // A mapped staging buffer of at least `size` bytes. Sizes up to 64 KiB, 1 MiB, 4 MiB,
    // 16 MiB and 64 MiB take a buffer of that class (a released one is reused), larger sizes
    // a buffer of their own; the handle carries the buffer's size and host mapping. When the
    // allocation fails, warns "Allocation failed, retrying after memory reclamation step.",
    // reclaims memory and tries once more; on a second failure the handle is empty.
    virtual StagingHandle CreateStagingBuffer(uint64_t size) = 0;

    // Starts copying the region into a new device-local vertex buffer of the region's size,
    // keeping the staging buffer referenced until the copy has run. Non-zero strides are
    // ignored with a warning. When the buffer or the copy can't be made, the transfer handle
    // is one that FinishTransfer does not know.
    virtual TransferHandle<VertexHandle> UploadVertices(StagingBufferRegion const& region) = 0;

    // Waits until the upload has completed and returns the destination buffer, offset 0.
    // For a transfer that is not in progress it logs an error and returns an empty handle.
    virtual VertexHandle FinishTransfer(TransferHandle<VertexHandle> const& transfer) = 0;
};

}  // namespace kesh
