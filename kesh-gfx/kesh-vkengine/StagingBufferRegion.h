#pragma once

#include "kesh-gfx/kesh-vkengine/Handle.h"

#include <cstdint>

namespace kesh {

// A run of bytes in a mapped staging buffer that one upload copies from: the buffer (the
// region holds a reference), the region's size, its first byte in the host mapping and its
// byte offset inside the buffer. For image uploads the row length (texels) and image height
// (rows) of the layout in the buffer, 0 for tightly packed; vertex uploads copy the bytes as
// they lie and expect both to be 0. A whole buffer fresh from the pool makes the region
// {handle, handle.size, handle.mappedPointer, 0, 0, 0}. An empty region has an empty handle,
// size 0 and a null pointer.
struct StagingBufferRegion {
    StagingHandle staging;
    uint64_t size = 0;
    uint8_t* data = nullptr;
    uint64_t offset = 0;
    uint32_t rowLength = 0;
    uint32_t imageHeight = 0;

    bool IsEmpty() const { return !staging.IsValid() || size == 0 || data == nullptr; }
};

}  // namespace kesh
