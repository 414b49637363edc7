#pragma once

#include "kesh-gfx/kesh-vkengine/Handle.h"

#include <cstdint>

namespace kesh {

// A region of host-visible buffer memory that lives for one frame, cut by the frame's
// TransientAllocator: the buffer's handle (holding one reference), the region's byte offset
// in it, the size asked for and the host address of its first byte. Regions cut from one page
// share the page's handle. The empty region (a failed allocation) has the empty handle, offset
// and size 0 and no address. Valid until the frame's allocator is recycled.
template <typename Kind>
struct StreamedRegion {
    bool IsEmpty() const { return mappedData == nullptr; }

    SoftHandle handle;
    uint64_t offset = 0;
    uint64_t size = 0;
    void* mappedData = nullptr;
};

// Four distinct types, so a region for one use can't be bound as another.
using StreamedVertices = StreamedRegion<struct StreamedVerticesKind>;
using StreamedIndices = StreamedRegion<struct StreamedIndicesKind>;
using StreamedUniforms = StreamedRegion<struct StreamedUniformsKind>;
using StreamedStorage = StreamedRegion<struct StreamedStorageKind>;

}  // namespace kesh
